// The real jov_vevazo losing its server connection while thousands of results wait to go out,
// against the Python link peer: a server that stops reading, and a path that starts dropping
// every packet. Whatever the server's TCP never acknowledged goes out again on the next
// connection; whatever it acknowledged whole never does. Every wait is for an event with the
// generous deadline.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "base/cipher_helpers.h"
#include "support/agent_process.h"
#include "support/link_peer_process.h"
#include "support/linked_agent.h"
#include "support/netns.h"

namespace {

using jovtest::kEventDeadlineSeconds;
using jovtest::LinkedAgent;
using jovtest::PeerProcess;
using jovtest::WaitFor;

// The request id of a service reply is the key the peer counts by.
const std::string kReplyKey = "^GUISReply\\n(\\d+)\\n";
const std::string kSpecTimeouts =
    "[SpecTimeouts]\nIOErrorReconnect=1\nMarlErrorReconnect=1\nIdleCmdInterval=10\n";

long TallyField(const std::string& tally, const std::string& name) {
    const std::string value = PeerProcess::Field(tally, name);
    return value.empty() ? 0 : std::stol(value);
}

bool OutputHas(jovtest::AgentProcess& agent, const std::string& text, size_t from = 0) {
    return WaitFor([&] { return agent.Output().find(text, from) != std::string::npos; });
}

// A server link that gives up a send making no progress for 3 s, and logs in again 1 s later.
LinkedAgent::Options QuickToGiveUp(const std::string& prefix) {
    LinkedAgent::Options options;
    options.NamePrefix = prefix;
    options.TimeoutMs = 3000;
    options.ExtraIni = kSpecTimeouts;
    return options;
}

// A server that stops reading while 3,000 replies go out to it, as a loaded server may: the
// agent gives the connection up after its time limit and logs in again. A server that reads
// the old connection to its end gets each reply once; one that throws the old connection
// away loses only the replies its TCP had acknowledged, never gets those again, and gets
// everything else.
TEST(LostResultsE2E, AServerThatStopsReadingGetsEachReplyOnceAcrossTheReconnect) {
    for (const std::string mode : {"drain", "drop"}) {
        SCOPED_TRACE(mode);
        LinkedAgent agent(QuickToGiveUp("e2e-stall"));
        PeerProcess& server = agent.Server();
        ASSERT_EQ(server.Cmd("rate 0"), "OK");
        ASSERT_EQ(server.Cmd("services 1 3000 GetInfo"), "OK");
        ASSERT_TRUE(OutputHas(agent.Agent(), "Cannot send data")) << agent.Agent().Output();

        // The old connection is read on, or thrown away, only once the new one is there.
        ASSERT_EQ(server.Cmd("old " + mode), "OK");
        ASSERT_EQ(server.Cmd("login " + jovtest::kEventDeadlineText).rfind("OK", 0), 0u) << agent.Agent().Output();
        ASSERT_EQ(server.Cmd("rate -"), "OK");
        const std::string tally = server.Ok("tally " + jovtest::kEventDeadlineText + " 3000 " + kReplyKey);
        std::printf("[ %s ] %s\n", mode.c_str(), tally.c_str());
        EXPECT_EQ(TallyField(tally, "keys"), 3000) << tally;
        EXPECT_EQ(TallyField(tally, "twice"), 0) << tally;
        EXPECT_EQ(TallyField(tally, "again"), 0) << tally;
        EXPECT_GT(TallyField(tally, "conn2"), 0) << tally;
        if (mode == "drain") {
            EXPECT_EQ(TallyField(tally, "discarded"), 0) << tally;
        } else {
            // What the server's TCP had taken when it stopped reading: lost by the server.
            EXPECT_GT(TallyField(tally, "discarded"), 0) << tally;
        }
        EXPECT_EQ(server.Cmd("errors"), "OK");
    }
}

// A folder whose listing is one reply far larger than what the kernel buffers of both ends of
// a loopback connection hold while the server reads nothing.
std::string BigFolder(const jovtest::TempDir& dir) {
    const std::string folder = dir.File("many");
    ::mkdir(folder.c_str(), 0700);
    const std::string stem = folder + "/" + std::string(200, 'f');
    for (int i = 0; i < 60000; ++i) {
        const int fd = ::open((stem + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) return {};
        ::close(fd);
    }
    return folder;
}

// The server stops reading and asks for the folder's listing. Only the listing is that large:
// once the server holds 64 KiB of it unread, the agent is inside its send.
void StallInTheListingsSend(LinkedAgent& agent, const std::string& folder) {
    PeerProcess& server = agent.Server();
    ASSERT_EQ(server.Cmd("rate 0"), "OK");
    ASSERT_EQ(server.Cmd("service 1 0 GetFilesList " + folder + "\\n*\\n0\\n1\\n0\\n0\\n1\\n1\\n1"),
              "OK");
    ASSERT_EQ(server.Cmd("queued 65536 " + jovtest::kEventDeadlineText), "OK")
        << agent.Agent().Output();
}

// The server asks for a listing far larger than it can take unread, reads nothing, and then
// sends 500 more requests and the start of one more, which the agent's TCP acknowledges while
// the agent is stuck in the listing's send. The server then waits (the agent gives the link up after its time limit),
// or resets the connection itself. Either way the agent logs in again and every whole request,
// the listing's as well, is answered exactly once; the unfinished one is reported.
TEST(LostResultsE2E, RequestsTheAgentsTcpTookDuringAStalledSendAreAllAnswered) {
    jovtest::TempDir files;
    const std::string folder = BigFolder(files);
    ASSERT_FALSE(folder.empty());
    for (const std::string end : {"stall", "reset"}) {
        SCOPED_TRACE(end);
        LinkedAgent agent(QuickToGiveUp("e2e-taken"));
        PeerProcess& server = agent.Server();
        ASSERT_NO_FATAL_FAILURE(StallInTheListingsSend(agent, folder));
        ASSERT_EQ(server.Cmd("services 10000 500 GetInfo"), "OK");
        // And the start of one more, whose rest never comes: it cannot be run.
        ASSERT_EQ(server.Cmd("raw 64000000" + std::string(20, '0')), "OK");
        ASSERT_EQ(server.Cmd("acked " + jovtest::kEventDeadlineText), "OK");
        if (end == "reset") {
            ASSERT_EQ(server.Cmd("close"), "OK");
        }
        ASSERT_TRUE(OutputHas(agent.Agent(), "Cannot send data")) << agent.Agent().Output();

        ASSERT_EQ(server.Cmd("login " + jovtest::kEventDeadlineText).rfind("OK", 0), 0u)
            << agent.Agent().Output();
        ASSERT_EQ(server.Cmd("rate -"), "OK");
        const std::string tally =
            server.Ok("tally " + jovtest::kEventDeadlineText + " 501 " + kReplyKey);
        std::printf("[ %s ] %s\n", end.c_str(), tally.c_str());
        EXPECT_EQ(TallyField(tally, "keys"), 501) << tally << agent.Agent().Output();
        EXPECT_EQ(TallyField(tally, "twice"), 0) << tally;
        EXPECT_NE(agent.Agent().Output().find(
                      "Connection given up with 14 byte(s) of an unfinished request; they are "
                      "dropped"),
                  std::string::npos)
            << agent.Agent().Output();
        EXPECT_EQ(server.Cmd("errors"), "OK");
    }
}

// The server asks for the listing, reads nothing, and keeps sending GetInfo service requests
// at a steady rate until the agent gives the link up and resets the connection: requests go on
// arriving while the agent reads what its socket holds. Every request whose bytes the agent's
// TCP acknowledged (the server's tcpi_bytes_acked) is answered, once, on the next connection;
// the ones that came after the agent had ended the connection were never acknowledged.
TEST(LostResultsE2E, RequestsArrivingWhileTheLinkIsGivenUpAreAnsweredIfTheAgentsTcpTookThem) {
    jovtest::TempDir files;
    const std::string folder = BigFolder(files);
    ASSERT_FALSE(folder.empty());
    for (const int rate : {2000, 5000}) {
        SCOPED_TRACE(rate);
        LinkedAgent agent(QuickToGiveUp("e2e-flood"));
        PeerProcess& server = agent.Server();
        ASSERT_NO_FATAL_FAILURE(StallInTheListingsSend(agent, folder));
        ASSERT_EQ(server.Cmd("flood 100000 " + std::to_string(rate) + " GetInfo"), "OK");
        ASSERT_TRUE(OutputHas(agent.Agent(), "Cannot send data")) << agent.Agent().Output();
        const std::string flooded = server.Ok("flooded " + jovtest::kEventDeadlineText);

        ASSERT_EQ(server.Cmd("login " + jovtest::kEventDeadlineText).rfind("OK", 0), 0u)
            << agent.Agent().Output();
        ASSERT_EQ(server.Cmd("rate -"), "OK");
        const std::string answered =
            server.Ok("answered " + jovtest::kEventDeadlineText + " " + kReplyKey);
        std::printf("[ %d a second ] %s %s\n", rate, flooded.c_str(), answered.c_str());
        // The flood went on through the stall: far more than one receive buffer's worth.
        EXPECT_GE(TallyField(answered, "acked"), 1000) << flooded;
        EXPECT_EQ(TallyField(answered, "missing"), 0) << answered << agent.Agent().Output();
        EXPECT_EQ(TallyField(answered, "twice"), 0) << answered;
        EXPECT_EQ(server.Cmd("errors"), "OK");
    }
}

// Two namespaces joined by a veth pair: the agent in one, the server in the other.
struct SplitPath {
    jovtest::NetNamespace AgentSide{"la"}, ServerSide{"ls"};
    static constexpr const char* kServer = "10.79.0.2";

    SplitPath() {
        AgentSide.Must("ip link add v0 type veth peer name v1 netns " + ServerSide.Name());
        AgentSide.Must("ip link set v0 up && ip addr add 10.79.0.1/24 dev v0");
        ServerSide.Must("ip link set v1 up && ip addr add 10.79.0.2/24 dev v1");
    }
    // Every packet that reaches the side is lost from now on, on the wire as far as the
    // sender can tell.
    static void Cut(const jovtest::NetNamespace& side, const char* dev) {
        side.Must(std::string("nft add table netdev cut && nft add chain netdev cut in "
                              "\\{ type filter hook ingress device ") +
                  dev + " priority 0\\; policy drop\\; \\}");
    }
    void Restore() {
        AgentSide.Run("nft delete table netdev cut");
        ServerSide.Run("nft delete table netdev cut");
    }
};

// The path to the server dies while 2,000 results wait to go out, and comes back after the
// agent has given the link up. The server reads what its old connection holds, then replaces
// it with the new one when the agent logs in again: every result arrives, read on the old
// connection or sent again on the new one, and none twice. The agent's direction dies first
// and the server's only once the agent has given up: an acknowledgement lost on its way back
// makes any sender send again what did arrive, which no sender can tell.
// A server on the far side of the path that reads at most readRate bytes a second.
std::unique_ptr<PeerProcess> ServerAcross(SplitPath& path, const std::string& password,
                                          const char* readRate) {
    jovtest::NetnsScope in(path.ServerSide);
    return std::make_unique<PeerProcess>(
        "server", password,
        std::vector<std::string>{"--host", SplitPath::kServer, "--read-rate", readRate});
}

// Starts the agent on its side of the path, with a 3 s link time limit toward the server.
void StartAgentAcross(SplitPath& path, jovtest::TempDir& dir, jovtest::AgentProcess& agent,
                      const PeerProcess& server, const std::string& password) {
    std::ofstream(dir.File("jov.ini"))
        << "[Vevazo_Basic]\nmarlHost=" << SplitPath::kServer << "\nPort=" << server.Port()
        << "\nTimeout=3000\nagentName=" << agent.Name()
        << "\nData2=" << jov::EncodeStoredPassword(password)
        << "\nFullAccess=0\n[Vevazo_Logging]\nLogSuccess=0\nLogFails=0\n"
        << kSpecTimeouts;
    jovtest::NetnsScope in(path.AgentSide);
    agent.Start();
}

TEST(LostResultsE2E, APathThatDiesLosesNoResultAndDuplicatesNone) {
    SplitPath path;
    const std::string password = "lost path";
    // Reads slowly, so that most results still wait in the agent when the path dies.
    std::unique_ptr<PeerProcess> server = ServerAcross(path, password, "200000");
    jovtest::TempDir dir;
    jovtest::AgentProcess agent(JOV_AGENT_BIN, dir.File("jov.ini"), dir.File("stdout.txt"),
                                jovtest::UniqueAgentName("e2e-path"));
    StartAgentAcross(path, dir, agent, *server, password);
    ASSERT_EQ(server->Cmd("login " + jovtest::kEventDeadlineText).rfind("OK", 0), 0u) << agent.Output();
    ASSERT_EQ(server->Cmd("services 1 2000 GetInfo"), "OK");
    // Results are flowing.
    const std::string before = server->Ok("tally " + jovtest::kEventDeadlineText + " 50 " + kReplyKey);
    ASSERT_GE(TallyField(before, "keys"), 50) << before;

    SplitPath::Cut(path.ServerSide, "v1");
    ASSERT_TRUE(OutputHas(agent, "Cannot send data")) << agent.Output();
    SplitPath::Cut(path.AgentSide, "v0");
    // A login attempt fails on the dead path before it comes back.
    const size_t given = agent.Output().find("Cannot send data");
    ASSERT_TRUE(OutputHas(agent, "Connection error", given)) << agent.Output();
    ASSERT_EQ(server->Cmd("rate -"), "OK");
    ASSERT_EQ(server->Cmd("drained " + jovtest::kEventDeadlineText), "OK");
    path.Restore();

    ASSERT_EQ(server->Cmd("login " + jovtest::kEventDeadlineText).rfind("OK", 0), 0u) << agent.Output();
    const std::string tally = server->Ok("tally " + jovtest::kEventDeadlineText + " 2000 " + kReplyKey);
    std::printf("[ path ] %s\n", tally.c_str());
    EXPECT_EQ(TallyField(tally, "keys"), 2000) << tally;
    EXPECT_EQ(TallyField(tally, "twice"), 0) << tally;
    EXPECT_GT(TallyField(tally, "conn2"), 0) << tally;
    EXPECT_EQ(server->Cmd("errors"), "OK");
    server->Cmd("quit", 5000);
}

// The path to the server dies in the middle of a long reply to a server that reads slowly,
// after the server has sent 300 more requests that the agent's TCP took while the reply
// went out. The agent gives the link up once its send makes no progress and logs in again
// when the path is back: the reply and every request are answered, each once.
TEST(LostResultsE2E, RequestsTakenBeforeThePathDiedMidReplyAreAllAnswered) {
    jovtest::TempDir files;
    const std::string folder = BigFolder(files);
    ASSERT_FALSE(folder.empty());
    SplitPath path;
    const std::string password = "dead path";
    std::unique_ptr<PeerProcess> server = ServerAcross(path, password, "400000");
    jovtest::TempDir dir;
    jovtest::AgentProcess agent(JOV_AGENT_BIN, dir.File("jov.ini"), dir.File("stdout.txt"),
                                jovtest::UniqueAgentName("e2e-mid"));
    StartAgentAcross(path, dir, agent, *server, password);
    ASSERT_EQ(server->Cmd("login " + jovtest::kEventDeadlineText).rfind("OK", 0), 0u) << agent.Output();
    ASSERT_EQ(server->Cmd("service 1 0 GetFilesList " + folder + "\\n*\\n0\\n1\\n0\\n0\\n1\\n1\\n1"),
              "OK");
    // The reply is on its way, and far from its end.
    ASSERT_EQ(server->Cmd("partial 65536 " + jovtest::kEventDeadlineText), "OK") << agent.Output();
    ASSERT_EQ(server->Cmd("services 10000 300 GetInfo"), "OK");
    ASSERT_EQ(server->Cmd("acked " + jovtest::kEventDeadlineText), "OK");

    SplitPath::Cut(path.ServerSide, "v1");
    SplitPath::Cut(path.AgentSide, "v0");
    ASSERT_TRUE(OutputHas(agent, "Cannot send data")) << agent.Output();
    // A login attempt fails on the dead path before it comes back.
    const size_t given = agent.Output().find("Cannot send data");
    ASSERT_TRUE(OutputHas(agent, "Connection error", given)) << agent.Output();
    path.Restore();

    ASSERT_EQ(server->Cmd("login " + jovtest::kEventDeadlineText).rfind("OK", 0), 0u) << agent.Output();
    ASSERT_EQ(server->Cmd("rate -"), "OK");
    const std::string tally = server->Ok("tally " + jovtest::kEventDeadlineText + " 301 " + kReplyKey);
    std::printf("[ mid-reply ] %s\n", tally.c_str());
    EXPECT_EQ(TallyField(tally, "keys"), 301) << tally << agent.Output();
    EXPECT_EQ(TallyField(tally, "twice"), 0) << tally;
    EXPECT_EQ(server->Cmd("errors"), "OK");
    server->Cmd("quit", 5000);
}

}  // namespace

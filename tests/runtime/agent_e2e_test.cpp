// The real jov_vevazo against the Python link peer on loopback: logins, keep-alive,
// reconnects, frame handling, the dispatcher's replies and the management commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/agent_process.h"
#include "base/cipher_helpers.h"
#include "support/link_peer_process.h"

namespace {

using jovtest::PeerProcess;
using jovtest::ReadFile;
using jovtest::TempDir;
using jovtest::WaitFor;

const char* kPassword = "e2e secret";
// The peer's deadline for a login, a reply or a closed link.
const std::string kSeconds = std::to_string(jovtest::kEventDeadlineSeconds);

struct AgentOptions {
    int ServerPort = 0;
    int ManagerPort = 0;  // 0: remote management off
    int MarlErrorReconnect = 2;
    int IOErrorReconnect = 1;
    int IdleCmdInterval = 2;
    int TimeoutMs = jovtest::kLinkTimeoutMs;
};

// The agent with a configuration of its own in the test's scratch folder.
class Agent : public jovtest::AgentProcess {
public:
    Agent(const TempDir& dir, const AgentOptions& o)
        : AgentProcess(JOV_AGENT_BIN, dir.File("jov.ini"), dir.File("stdout.txt"),
                       jovtest::UniqueAgentName("e2e")),
          dir_(dir) {
        std::ofstream ini(dir.File("jov.ini"));
        ini << "[Vevazo_Basic]\nmarlHost=127.0.0.1\nPort=" << o.ServerPort
            << "\nTimeout=" << o.TimeoutMs << "\nagentName=" << Name()
            << "\nData2=" << jov::EncodeStoredPassword(kPassword)
            << "\nFullAccess=" << (o.ManagerPort ? 1 : 0)
            << "\nManagerHost=127.0.0.1\nManagerPort=" << o.ManagerPort
            << "\nComment=first\n[SpecTimeouts]\nMarlErrorReconnect=" << o.MarlErrorReconnect
            << "\nIOErrorReconnect=" << o.IOErrorReconnect
            << "\nClearResults=300\nIdleCmdInterval=" << o.IdleCmdInterval
            << "\n[Vevazo_Logging]\nLogSuccess=1\nLogFails=1\nOkLogFile=" << dir.File("log.txt")
            << "\nBadLogFile=" << dir.File("log.txt") << "\n";
    }

    std::string Log() const { return ReadFile(dir_.File("log.txt")); }
    std::string Ini() const { return ReadFile(dir_.File("jov.ini")); }
    bool WaitOutput(const std::string& text, int ms = jovtest::kEventDeadlineMs) const {
        return WaitFor([&] { return Output().find(text) != std::string::npos; }, ms);
    }
    bool WaitLog(const std::string& text, int ms = jovtest::kEventDeadlineMs) const {
        return WaitFor([&] { return Log().find(text) != std::string::npos; }, ms);
    }

private:
    const TempDir& dir_;
};

// The peer's answer to "expect": the message text, unescaped.
std::string Expect(PeerProcess& peer, const std::string& regex,
                   int seconds = jovtest::kEventDeadlineSeconds) {
    const std::string answer = peer.Cmd("expect " + std::to_string(seconds) + " " + regex);
    EXPECT_EQ(answer.rfind("OK ", 0), 0u) << regex << ": " << answer;
    return answer.size() > 3 ? jovtest::Unescape(answer.substr(3)) : std::string();
}

class AgentE2E : public ::testing::Test {
protected:
    // Starts both peers and the agent, which goes on to log in.
    void StartPeersAndAgent(const AgentOptions& options = {}) {
        server_ = std::make_unique<PeerProcess>("server", kPassword);
        console_ = std::make_unique<PeerProcess>("console", kPassword);
        AgentOptions o = options;
        o.ServerPort = server_->Port();
        o.ManagerPort = console_->Port();
        agent_ = std::make_unique<Agent>(dir_, o);
        agent_->Start();
    }
    // The same, and both links logged in.
    void StartBoth(const AgentOptions& options = {}) {
        StartPeersAndAgent(options);
        serverKey_ = PeerProcess::Field(server_->Ok("login " + kSeconds), "key");
        consoleKey_ = PeerProcess::Field(console_->Ok("login " + kSeconds), "key");
    }
    void TearDown() override {
        agent_.reset();
        server_.reset();
        console_.reset();
    }

    TempDir dir_;
    std::unique_ptr<PeerProcess> server_, console_;
    std::unique_ptr<Agent> agent_;
    std::string serverKey_, consoleKey_;
};

TEST_F(AgentE2E, GetInfoLineByLineAndIdleAfterSilence) {
    StartBoth();
    ASSERT_TRUE(agent_->WaitLog("\t" + agent_->Name() + "\tConnected to Marl\r\n"));
    ASSERT_TRUE(agent_->WaitLog("\t" + agent_->Name() + "\tConnected to Jov Manager\r\n"));
    ASSERT_EQ(server_->Cmd("message GetInfo"), "OK");
    const std::string info = Expect(*server_, "^200\\n");
    const char* keys[] = {
        "AgentName",         "AgentPlatform",   "AgentVersion",      "AgentDeveloper",
        "Service",           "Rizize",          "VevazoConnections", "OpenedConnections",
        "FailedConnections", "Available tests", "Enabled tests",     "Port",
        "Timeout",           "Comment",         "Available actions", "Enabled actions",
        "HostName",          "RunningOS",       "OSUpdates",         "LastUpdateTime"};
    std::istringstream lines(info);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "200");
    for (const char* key : keys) {
        ASSERT_TRUE(std::getline(lines, line)) << key;
        EXPECT_EQ(line.rfind(std::string(key) + " = ", 0), 0u) << line;
    }
    EXPECT_NE(info.find("\nAgentName = Rizize Tessaline\n"), std::string::npos);
    EXPECT_NE(info.find("\nOpenedConnections = 1\n"), std::string::npos);
    EXPECT_NE(info.find("\nComment = first\n"), std::string::npos);
    EXPECT_EQ(info.substr(info.size() - 2), "\n\r");
    // Silence for IdleCmdInterval (2 s) brings the keep-alive on both links.
    Expect(*server_, "^jovIdle2\\n\\r$");
    Expect(*console_, "^jovIdle2\\n\\r$");
}

TEST_F(AgentE2E, DispatcherRepliesAndLogs) {
    StartBoth();
    struct Step {
        std::string Command;  // peer command on the server link
        std::string Regex;    // expected reply, empty: none
    };
    const Step steps[] = {
        {"test 5 0 TEST-NoSuchTest", "^jovGenericTestError\\n5\\nJov: test not implemented\\n\\r$"},
        // A request id whose bytes hold LF.
        {"test 168430090 -1 TEST-NotAKnownTest 127.0.0.1",
         "^jovGenericTestError\\n168430090\\nJov: test not implemented\\n\\r$"},
        {"action 1 2 3 1 lbl ACT-NoSuch",
         "^jovcActionRes\\n1\\n1\\n2\\n3\\nlbl\\n501\\nAction not implemented\\n\\r$"},
        {"service 7 3 NoSuchWord", "^GUISReply\\n7\\n3\\n500\\nnot implemented\\n\\r$"},
        {"message guisrequest abc", "^GUISReply\\n\\n501\\ninvalid requestID\\n\\r$"},
        {"message QUIT", "^600\\nOperation is not allowed\\n\\r$"},
        {"message SetSettings Comment=x", "^600\\nOperation is not allowed\\n\\r$"},
        {"message jovTrapListenerParams 1\\n99\\nnot-a-stamp\\n1\\n30121899000100",
         "^501\\nInvalid trap listener parameter\\n\\r$"},
        {"message TEST-SNMPTraps 0\\n1\\n2\\n4\\n1\\n0\\n0\\n0\\n0\\n101",
         "^jovGenericTestError\\nJov: Invalid parameter\\n\\r$"},
        {"send TESTWrap1\\nshort\\n\\r", ""},
        {"message nmlansupdate", ""},
        {"message 200", ""},
        {"message jovTrapListenerParams 1\\n99\\n30121899000200\\n1\\n30121899000100", ""},
    };
    for (const Step& s : steps) {
        ASSERT_EQ(server_->Cmd(s.Command), "OK") << s.Command;
        if (!s.Regex.empty()) Expect(*server_, s.Regex);
    }
    // One good rule: no reply, and the coordinator reports the new rule count.
    ASSERT_EQ(server_->Cmd("message TEST-SNMPTraps 1\\n1\\n1\\n3\\n0\\n0"), "OK");
    EXPECT_TRUE(agent_->WaitOutput("SNMP Trap Receiver rules : 1"));
    EXPECT_EQ(server_->Cmd("nothing 1 ^(jovGenericTestError|501)"), "OK");
    const std::string prefix = "\t" + agent_->Name() + "\t";
    for (const std::string& text :
         {std::string("TESTWrap1.. test not implemented"),
          std::string("ACTWrap1.. action not implemented"), std::string("Invalid service request"),
          std::string("Not allowed management operation"),
          std::string("Unknown command received: \"TESTWrap1\""),
          std::string("Unknown command received: \"nmlansupdate\""),
          std::string("Marlvue`s response: Ok")}) {
        EXPECT_TRUE(agent_->WaitLog(prefix + text + "\r\n")) << text << "\n" << agent_->Log();
    }
    EXPECT_EQ(server_->Cmd("errors"), "OK");
}

TEST_F(AgentE2E, FramesInOneWriteSplitEmptyAndOversized) {
    StartBoth();
    const std::string a = server_->Frame(serverKey_, "guisrequest\n1\n0\nNoSuch\n\r");
    const std::string b = server_->Frame(serverKey_, "guisrequest\n2\n0\nNoSuch\n\r");
    ASSERT_EQ(server_->Cmd("raw " + jovtest::Hex(a + b)), "OK");
    Expect(*server_, "^GUISReply\\n1\\n");
    Expect(*server_, "^GUISReply\\n2\\n");

    const std::string c = server_->Frame(serverKey_, "guisrequest\n3\n0\nNoSuch\n\r");
    ASSERT_EQ(server_->Cmd("raw " + jovtest::Hex(c.substr(0, 7))), "OK");
    ASSERT_EQ(server_->Cmd("sleep 0.3"), "OK");
    ASSERT_EQ(server_->Cmd("raw " + jovtest::Hex(c.substr(7))), "OK");
    Expect(*server_, "^GUISReply\\n3\\n");

    const std::string d = server_->Frame(serverKey_, "guisrequest\n4\n0\nNoSuch\n\r");
    ASSERT_EQ(server_->Cmd("raw 00000000" + jovtest::Hex(d)), "OK");
    Expect(*server_, "^GUISReply\\n4\\n");
    EXPECT_TRUE(agent_->WaitLog("\t0-request\r\n"));

    // A length beyond 64 MiB is never waited for: the link drops and logs in again.
    ASSERT_EQ(server_->Cmd("raw FFFFFF7F00"), "OK");
    EXPECT_TRUE(
        agent_->WaitLog("Decode error: frame length 2147483647 is beyond the limit  retry in 1s"))
        << agent_->Log();
    EXPECT_EQ(server_->Cmd("closed " + kSeconds), "OK");
    serverKey_ = PeerProcess::Field(server_->Ok("login " + kSeconds), "key");
    ASSERT_EQ(server_->Cmd("message GetInfo"), "OK");
    Expect(*server_, "^200\\nAgentName");
}

TEST_F(AgentE2E, ResultsQueuedWhileTheServerIsGoneArriveAfterReconnect) {
    const int port = jovtest::FreeLoopbackPort(jovtest::PeerProto::Tcp);
    server_ = std::make_unique<PeerProcess>(
        "server", kPassword, std::vector<std::string>{"--port", std::to_string(port)});
    console_ = std::make_unique<PeerProcess>("console", kPassword);
    AgentOptions o;
    o.ServerPort = port;
    o.ManagerPort = console_->Port();
    agent_ = std::make_unique<Agent>(dir_, o);
    agent_->Start();
    serverKey_ = PeerProcess::Field(server_->Ok("login " + kSeconds), "key");
    console_->Ok("login " + kSeconds);

    server_.reset();  // the server goes away
    ASSERT_TRUE(agent_->WaitLog("retry in 1s"));
    // A service request on the console link: its result belongs to the server link.
    ASSERT_EQ(console_->Cmd("service 11 4 NoSuchWord"), "OK");
    ASSERT_EQ(console_->Cmd("test 12 0 TEST-NoSuch"), "OK");
    Expect(*console_, "^jovGenericTestError\\n12\\n");
    EXPECT_EQ(console_->Cmd("nothing 1 ^GUISReply"), "OK");

    server_ = std::make_unique<PeerProcess>(
        "server", kPassword, std::vector<std::string>{"--port", std::to_string(port)});
    const std::string login = server_->Ok("login " + kSeconds);
    EXPECT_EQ(PeerProcess::Field(login, "key"), serverKey_);  // unsent results keep the key
    Expect(*server_, "^GUISReply\\n11\\n4\\n500\\nnot implemented\\n\\r$");
    EXPECT_EQ(server_->Cmd("errors"), "OK");
}

TEST_F(AgentE2E, ManagementCommandsOnTheConsoleLink) {
    StartBoth();
    ASSERT_EQ(console_->Cmd("message GetSettings"), "OK");
    const std::string settings = Expect(*console_, "^200\\nAgentName");
    EXPECT_NE(settings.find("\nmarlhost=127.0.0.1\n"), std::string::npos) << settings;
    EXPECT_NE(settings.find("\nfullaccess=1\n"), std::string::npos) << settings;

    ASSERT_EQ(console_->Cmd("message SetSettings Comment=changed\\n"), "OK");
    Expect(*console_, "^200\\n\\n\\r$");
    EXPECT_NE(agent_->Ini().find("Comment=changed"), std::string::npos);

    // ReloadCfg picks up a hand-edited file.
    std::string ini = agent_->Ini();
    ini.replace(ini.find("Comment=changed"), 15, "Comment=edited");
    std::ofstream(dir_.File("jov.ini"), std::ios::trunc) << ini;
    ASSERT_EQ(console_->Cmd("message ReloadCfg"), "OK");
    Expect(*console_, "^200\\nOk\\n\\r$");
    ASSERT_EQ(console_->Cmd("message GetInfo"), "OK");
    EXPECT_NE(Expect(*console_, "^200\\nAgentName").find("\nComment = edited\n"),
              std::string::npos);

    // No password, community or secret reaches the console or the logs.
    EXPECT_EQ(agent_->Output().find(kPassword), std::string::npos);
    EXPECT_EQ(agent_->Log().find(kPassword), std::string::npos);

    ASSERT_TRUE(WaitFor([&] { return ::access(agent_->LockPath().c_str(), F_OK) == 0; }));
    // The delay before the notice is a timing rule of the coordinator's unit tests.
    ASSERT_EQ(console_->Cmd("message QUIT"), "OK");
    Expect(*server_, "^jovTerminated\\n\\r$");
    EXPECT_EQ(agent_->WaitExit(jovtest::kEventDeadlineMs), 0);
    EXPECT_NE(::access(agent_->LockPath().c_str(), F_OK), 0);
}

// A console that stops reading while it keeps asking, as a console hung on its screen may:
// the agent gives its session up once a send makes no progress for its time limit, and runs
// the requests its TCP took meanwhile. The console link's replies carry no request id, so the
// console's next session cannot tell the old session's replies from its own: it gets only the
// reply to what it asks itself. Asked with the agent information and with a management command.
TEST_F(AgentE2E, ANewConsoleSessionGetsOnlyTheRepliesToItsOwnRequests) {
    StartBoth({.IOErrorReconnect = 1, .TimeoutMs = 3000});
    size_t seen = 0;
    int connection = 1;
    for (const std::string word : {"GetInfo", "GetSettings"}) {
        SCOPED_TRACE(word);
        ASSERT_EQ(console_->Cmd("rate 0"), "OK");
        ASSERT_EQ(console_->Cmd("flood - 2000 " + word), "OK");
        ASSERT_TRUE(WaitFor([&] { return agent_->Output().find("Cannot send data", seen) != std::string::npos; }))
            << agent_->Output();
        seen = agent_->Output().rfind("Cannot send data") + 1;
        // The flood went on through the stall, and the agent's TCP took far more than it
        // had read when the send began to wait.
        const std::string flooded = console_->Ok("flooded " + kSeconds);
        std::printf("[ %s ] %s\n", word.c_str(), flooded.c_str());

        console_->Ok("login " + kSeconds);
        ++connection;
        ASSERT_EQ(console_->Cmd("rate -"), "OK");
        ASSERT_EQ(console_->Cmd("message " + word), "OK");
        // A marker answered at once on the console link; the replies go out in order.
        const std::string id = std::to_string(100 + connection);
        ASSERT_EQ(console_->Cmd("test " + id + " 0 TEST-NoSuch"), "OK");
        Expect(*console_, "^jovGenericTestError\\n" + id + "\\n");
        const std::string tally = console_->Ok("tally 1 1 ^(200)\\nAgentName");
        EXPECT_EQ(PeerProcess::Field(tally, "conn" + std::to_string(connection)), "1") << tally;
    }
    // The server link kept its session throughout.
    ASSERT_EQ(server_->Cmd("message GetInfo"), "OK");
    Expect(*server_, "^200\\nAgentName");
    EXPECT_EQ(console_->Cmd("errors"), "OK");
    EXPECT_EQ(server_->Cmd("errors"), "OK");
}

TEST_F(AgentE2E, ReloadAppKeepsTheProcessAndLogsInAgain) {
    StartBoth();
    ASSERT_EQ(console_->Cmd("message ReloadApp"), "OK");
    Expect(*console_, "^200\\nOk\\n\\r$");
    EXPECT_EQ(server_->Cmd("closed " + kSeconds), "OK");
    server_->Ok("login " + kSeconds);
    console_->Ok("login " + kSeconds);
    EXPECT_EQ(::kill(agent_->Pid(), 0), 0);
    EXPECT_TRUE(WaitFor([&] {
        return ReadFile(agent_->LockPath()).find(std::to_string(agent_->Pid())) !=
               std::string::npos;
    }));
    // The new image started from the top: its banner shows twice in the output.
    const std::string out = agent_->Output();
    EXPECT_NE(out.find("Command line check"), out.rfind("Command line check"));
}

TEST_F(AgentE2E, LoginRefusalsAreLoggedAndRetried) {
    // The shortest wait before a new attempt: six refusals each wait it out.
    StartPeersAndAgent({.MarlErrorReconnect = 1});
    const std::string prefix = "\t" + agent_->Name() + "\t";
    struct Refusal {
        std::string Reply;
        std::string Log;
    };
    const Refusal refusals[] = {
        {"602\\nWrong\\x20Password\\n\\r", "Wrong Password  retry in 1s"},
        {"602\\n\\r", "Connection error: 602  retry in 1s"},
        {"\\n\\r", "Connection error: Invalid password(?)  retry in 1s"},
        {"abc\\n\\r", "Connection error: Wrong reply packet received  retry in 1s"},
        {"jovManIdle\\n\\r",
         "Unexpected connection to Jov Manager instead of Marl (config error). Please verify Jov "
         "settings.  retry in 1s"},
    };
    // The console link refuses a server's word, then logs in at its next attempt.
    console_->Ok("login " + kSeconds + " jovIdle\\n01012026000000\\n\\r");
    EXPECT_TRUE(agent_->WaitLog(
        prefix +
        "Unexpected connection to Marl instead of Jov Manager (config error). Please verify Jov "
        "settings.  retry in 1s (Jov Manager)\r\n"));
    console_->Ok("login " + kSeconds);
    EXPECT_TRUE(agent_->WaitLog(prefix + "Connected to Jov Manager\r\n"));
    // Each refusal is logged and followed by a new attempt; when that attempt comes (after
    // MarlErrorReconnect) is a timing rule of the link's unit tests with the injected clock.
    for (const Refusal& r : refusals) {
        server_->Ok("login " + kSeconds + " " + r.Reply);
        EXPECT_TRUE(agent_->WaitLog(prefix + r.Log + "\r\n")) << r.Log << "\n" << agent_->Log();
    }
    server_->Ok("login " + kSeconds);
    EXPECT_TRUE(agent_->WaitLog(prefix + "Connected to Marl\r\n"));
}

// The time stamp of the server's keep-alive, in its first reply or later, goes back as
// "LastUpdateTime" in the init text of the next login.
TEST_F(AgentE2E, IdleStampReturnsAsLastUpdateTimeInTheNextLogin) {
    StartPeersAndAgent();
    std::string login = server_->Ok("login " + kSeconds + " jovIdle\\n02032026040506\\n\\r");
    const auto stampSent = [&](const std::string& stamp) {
        return PeerProcess::Field(login, "init").find("\\nLastUpdateTime = " + stamp + "\\n") !=
               std::string::npos;
    };
    EXPECT_TRUE(stampSent("30121899000000")) << login;
    for (const std::string stamp : {"02032026040506", "03042026050607"}) {
        if (stamp != "02032026040506") {  // the first came in the login reply
            ASSERT_EQ(server_->Cmd("message jovIdle " + stamp), "OK");
        }
        // Every message is handled in turn: once GetInfo is answered, the stamp was too.
        ASSERT_EQ(server_->Cmd("message GetInfo"), "OK");
        Expect(*server_, "^200\\nAgentName");
        ASSERT_EQ(server_->Cmd("close"), "OK");
        login = server_->Ok("login " + kSeconds);
        EXPECT_TRUE(stampSent(stamp)) << login;
    }
}

// Remote management asked for without a console port: the console link stays off for the
// run and the file keeps what it says.
TEST_F(AgentE2E, FullAccessWithManagerPort0LeavesTheConsoleLinkOff) {
    server_ = std::make_unique<PeerProcess>("server", kPassword);
    AgentOptions o;
    o.ServerPort = server_->Port();
    agent_ = std::make_unique<Agent>(dir_, o);
    std::string ini = agent_->Ini();
    ini.replace(ini.find("FullAccess=0"), 12, "FullAccess=1");
    std::ofstream(dir_.File("jov.ini"), std::ios::trunc) << ini;
    agent_->Start();
    server_->Ok("login " + kSeconds);
    // A console link to port 0 would fail at once and again every second (IOErrorReconnect
    // and MarlErrorReconnect 1 and 2); two keep-alives of the server link take over 2 s.
    Expect(*server_, "^jovIdle2\\n\\r$");
    Expect(*server_, "^jovIdle2\\n\\r$");
    const std::string out = agent_->Output();
    EXPECT_NE(out.find("Settings checking .. Ok (first)\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Jov Manager"), std::string::npos) << out;
    EXPECT_EQ(agent_->Log().find("Jov Manager"), std::string::npos) << agent_->Log();
    EXPECT_EQ(agent_->Ini(), ini);
}

TEST_F(AgentE2E, ConnectJovManager0StartsTheConsoleLinkAtOnce) {
    server_ = std::make_unique<PeerProcess>("server", kPassword);
    const int consolePort = jovtest::FreeLoopbackPort(jovtest::PeerProto::Tcp);
    AgentOptions o;
    o.ServerPort = server_->Port();
    o.ManagerPort = consolePort;
    o.MarlErrorReconnect = 300;  // the console link would wait five minutes by itself
    o.IOErrorReconnect = 300;
    agent_ = std::make_unique<Agent>(dir_, o);
    agent_->Start();
    server_->Ok("login " + kSeconds);
    ASSERT_TRUE(agent_->WaitOutput("retry in 300s"));
    console_ = std::make_unique<PeerProcess>(
        "console", kPassword, std::vector<std::string>{"--port", std::to_string(consolePort)});
    ASSERT_EQ(server_->Cmd("message ConnectJovManager0"), "OK");
    console_->Ok("login " + kSeconds);
    EXPECT_TRUE(agent_->WaitLog("\tConnected to Jov Manager\r\n"));
}

}  // namespace

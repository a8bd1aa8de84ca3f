// The host-information pages end to end: the console agent logs in to the independent
// Python link peer on loopback and answers "getsysinfo1" and "getsysinfo2" about net-snmp's
// snmpd (this machine's own MIBs) and an snmpsim Cisco device.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/cipher_helpers.h"
#include "base/message_codec.h"
#include "support/agent_process.h"
#include "support/file_test_util.h"
#include "support/link_peer_process.h"
#include "support/snmp_peers.h"

namespace {

using jov::test_support::SnmpdPeer;
using jov::test_support::SnmpsimPeer;
using jovtest::AgentProcess;
using jovtest::PeerProcess;
using jovtest::ScratchDir;

class AgentSession {
public:
    AgentSession(const ScratchDir& dir, const std::string& name, const std::string& extraIni) {
        const std::string agentName = jovtest::UniqueAgentName(name);
        peer_ = std::make_unique<PeerProcess>("server", "pw");
        ini_ = dir.Write(
            name + ".ini",
            "[Vevazo_Basic]\nmarlHost=127.0.0.1\nPort=" + std::to_string(peer_->Port()) +
                "\nagentName=" + agentName + "\nData2=" + jov::EncodeStoredPassword("pw") +
                "\nFullAccess=0\n[Vevazo_Logging]\nLogSuccess=0\nLogFails=0\n" + extraIni);
        output_ = dir.Path(name + ".out");
        agent_ = std::make_unique<AgentProcess>(JOV_AGENT_BIN, ini_, output_, agentName);
        agent_->Start(true);
        login_ = peer_->Cmd("login 20", 30000);
    }
    ~AgentSession() {
        if (peer_) peer_->Cmd("quit", 5000);
    }
    bool LoggedIn() const { return login_.rfind("OK", 0) == 0; }
    std::string Diagnostics() const { return login_ + "\n" + jovtest::ReadFile(output_); }

    std::string Service(const std::string& word, const std::string& params) {
        const int id = ++lastId_;
        const std::string sent = peer_->Cmd("service " + std::to_string(id) + " 3 " + word + " " +
                                            jovtest::Escape(params));
        if (sent != "OK") return "send failed: " + sent;
        const std::string answer =
            peer_->Cmd("expect 60 ^GUISReply\\n" + std::to_string(id) + "\\n", 70000);
        if (answer.rfind("OK ", 0) != 0) return "no reply: " + answer;
        std::string message = jovtest::Unescape(answer.substr(3));
        jov::DropLines(message, 3);  // word, request id, number
        if (message.ends_with("\n\r")) message.resize(message.size() - 2);
        return message;
    }

private:
    std::unique_ptr<PeerProcess> peer_;
    std::unique_ptr<AgentProcess> agent_;
    std::string ini_, output_, login_;
    int lastId_ = 100;
};

std::string Request(uint16_t port, const std::string& community, const std::string& collect,
                    int version) {
    return "1\n127.0.0.1\n" + std::to_string(port) + "\n3000\n2\n" + std::to_string(version) +
           "\n" + community + "\n\n\n\n\n" + collect + "\n";
}

std::string Line(const std::string& text, int n) {
    return jov::GetLine(text, n, false);
}

class HostInfoEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new ScratchDir();
        session_ = new AgentSession(*dir_, "sysinfo-e2e", "");
        snmpd_ = new SnmpdPeer;
        snmpdUp_ = snmpd_->Start();
        sim_ = new SnmpsimPeer;
        simUp_ = sim_->Start(
            {{"cisco",
              "1.3.6.1.2.1.1.1.0|4|Cisco IOS Software, C2960 Software, Version 15.0(2)SE\n"
              "1.3.6.1.2.1.1.3.0|67|4200\n"
              "1.3.6.1.4.1.9.9.48.1.1.1.5.1|66|3000\n1.3.6.1.4.1.9.9.48.1.1.1.5.2|66|200\n"
              "1.3.6.1.4.1.9.9.48.1.1.1.6.1|66|1000\n1.3.6.1.4.1.9.9.48.1.1.1.6.2|66|800\n"
              "1.3.6.1.4.1.9.9.109.1.1.1.1.6.1|66|5\n1.3.6.1.4.1.9.9.109.1.1.1.1.7.1|66|7\n"
              "1.3.6.1.4.1.9.9.109.1.1.1.1.8.1|66|9\n"}});
    }
    static void TearDownTestSuite() {
        delete session_;
        delete snmpd_;
        delete sim_;
        delete dir_;
    }
    void SetUp() override {
        ASSERT_TRUE(session_->LoggedIn()) << session_->Diagnostics();
        ASSERT_TRUE(snmpdUp_) << "snmpd did not start: " << snmpd_->Error();
        ASSERT_TRUE(simUp_) << "snmpsim did not start: " << sim_->Error();
    }
    static ScratchDir* dir_;
    static AgentSession* session_;
    static SnmpdPeer* snmpd_;
    static SnmpsimPeer* sim_;
    static bool snmpdUp_, simUp_;
};
ScratchDir* HostInfoEndToEnd::dir_ = nullptr;
AgentSession* HostInfoEndToEnd::session_ = nullptr;
SnmpdPeer* HostInfoEndToEnd::snmpd_ = nullptr;
SnmpsimPeer* HostInfoEndToEnd::sim_ = nullptr;
bool HostInfoEndToEnd::snmpdUp_ = false;
bool HostInfoEndToEnd::simUp_ = false;

// Result flags of every collect combination: each section's flag when (and only when) it is
// asked for and the system section succeeded; the description line whenever it is asked.
TEST_F(HostInfoEndToEnd, EveryCollectCombination) {
    struct Peer {
        uint16_t Port;
        const char* Community;
        int Version;
        std::string All;  // flags of the run that asks for everything
    } peers[] = {{snmpd_->Port(), "public", 1, "1111111000000000"},
                 {sim_->Port(), "cisco", 0, "1011101"}};
    for (const Peer& p : peers) {
        const std::string full = session_->Service("getsysinfo1", Request(p.Port, p.Community, "111111", p.Version));
        ASSERT_EQ(Line(full, 1), "200") << full;
        const std::string all = Line(full, 4);
        ASSERT_EQ(all.substr(0, p.All.size()), p.All) << full;
        const std::string descr = Line(full, 6);
        for (int mask = 0; mask < 64; ++mask) {
            std::string collect;
            for (int bit = 0; bit < 6; ++bit) collect += (mask >> bit & 1) ? '1' : '0';
            SCOPED_TRACE(std::string(p.Community) + " " + collect);
            const std::string reply =
                session_->Service("getsysinfo1", Request(p.Port, p.Community, collect, p.Version));
            ASSERT_EQ(reply.rfind("200\n1\nnot supported\n", 0), 0u) << reply;
            const bool c1 = collect[0] == '1', c56 = collect[4] == '1' || collect[5] == '1';
            std::string flags(16, '0');
            if (c1) {
                for (size_t pos : {0u, 9u}) flags[pos] = all[pos];
                for (size_t pos : {1u, 2u, 3u})
                    if (collect[pos] == '1') flags[pos] = all[pos];
                if (c56) flags[4] = all[4], flags[5] = all[5], flags[8] = all[8];
                if (collect[4] == '1') flags[6] = all[6];
            }
            EXPECT_EQ(Line(reply, 4), flags);
            if (c1) {
                EXPECT_EQ(Line(reply, 6), descr);
            } else {
                // No system section: every other one is a single empty line.
                EXPECT_EQ(reply, "200\n1\nnot supported\n0000000000000000\n\n\n\n\n\n\n\n");
            }
        }
    }
}

TEST_F(HostInfoEndToEnd, SecondPageAndBadLines) {
    EXPECT_EQ(session_->Service("getsysinfo2", "whatever\n1"),
              "200\n1\nnot supported\n0000000000000000\n");
    const std::string bad = session_->Service("getsysinfo1", "1\n127.0.0.1\n161\nsoon\n1\n1\npublic\n\n\n\n\n1");
    EXPECT_EQ(bad.rfind("501\n", 0), 0u) << bad;
    EXPECT_EQ(session_->Service("getsysinfo1", "0\nhost\n\n\n\n\n1"),
              "200\n1\nnot supported\n0000000000000000\n\n\n\n\n\n\n\n\n");
}

TEST(HostInfoSwitches, SnmpAndWmiBothNeeded) {
    ScratchDir dir;
    AgentSession noWmi(dir, "sysinfo-nowmi", "[Vevazo_EnabledTests]\nSNMP=1\nWMI=0\n");
    AgentSession noSnmp(dir, "sysinfo-nosnmp", "[Vevazo_EnabledTests]\nSNMP=0\nWMI=1\n");
    ASSERT_TRUE(noWmi.LoggedIn()) << noWmi.Diagnostics();
    ASSERT_TRUE(noSnmp.LoggedIn()) << noSnmp.Diagnostics();
    for (AgentSession* s : {&noWmi, &noSnmp}) {
        EXPECT_EQ(s->Service("getsysinfo1", "0\nhost\n\n\n\n\n1"), "600\noperation is not allowed");
        EXPECT_EQ(s->Service("getsysinfo2", ""), "600\noperation is not allowed");
    }
}

}  // namespace

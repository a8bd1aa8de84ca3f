// The host-information pages end to end: the console agent logs in to the independent
// Python link peer on loopback and answers "getsysinfo1" and "getsysinfo2" about net-snmp's
// snmpd (this machine's own MIBs) and an snmpsim Cisco device.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/message_codec.h"
#include "support/file_test_util.h"
#include "support/linked_agent.h"
#include "support/snmp_peers.h"

namespace {

using jov::test_support::SnmpdPeer;
using jov::test_support::SnmpsimPeer;
using jovtest::AgentSession;

// Builds getsysinfo1 parameters: switch on, the loopback host, the port, a 3000 timeout, 2
// retries, the version (0 for v1, 1 for v2c), the community, four empty lines and the six collect
// flags.
std::string Request(uint16_t port, const std::string& community, const std::string& collect,
                    int version) {
    return "1\n127.0.0.1\n" + std::to_string(port) + "\n3000\n2\n" + std::to_string(version) +
           "\n" + community + "\n\n\n\n\n" + collect + "\n";
}

std::string NthLine(const std::string& text, int n) {
    return jov::GetLine(text, n, false);
}

class HostInfoEndToEnd : public ::testing::Test {
protected:
    // One agent session and two SNMP peers are shared by every test in the suite. A start failure
    // is kept in a flag and reported by SetUp, with the peer's error, in each test rather than
    // here.
    static void SetUpTestSuite() {
        session_ = new AgentSession("sysinfo-e2e", "");
        snmpd_ = new SnmpdPeer;
        snmpdUp_ = snmpd_->Start();
        sim_ = new SnmpsimPeer;
        // The "cisco" community serves a system group, two memory pools (used in column 5, free in
        // column 6) and three CPU load columns for processor 1.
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
    }
    // A failed login or peer start stops each test before any request is sent.
    void SetUp() override {
        ASSERT_TRUE(session_->LoggedIn()) << session_->Diagnostics();
        ASSERT_TRUE(snmpdUp_) << "snmpd did not start: " << snmpd_->Error();
        ASSERT_TRUE(simUp_) << "snmpsim did not start: " << sim_->Error();
    }
    static AgentSession* session_;
    static SnmpdPeer* snmpd_;
    static SnmpsimPeer* sim_;
    static bool snmpdUp_, simUp_;
};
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
        ASSERT_EQ(NthLine(full, 1), "200") << full;
        const std::string all = NthLine(full, 4);
        ASSERT_EQ(all.substr(0, p.All.size()), p.All) << full;
        const std::string descr = NthLine(full, 6);
        for (int mask = 0; mask < 64; ++mask) {
            std::string collect;
            // Bit b of mask becomes collect[b], so masks 0 to 63 cover all 64 six-flag strings;
            // mask 5 gives "101000".
            for (int bit = 0; bit < 6; ++bit) collect += (mask >> bit & 1) ? '1' : '0';
            SCOPED_TRACE(std::string(p.Community) + " " + collect);
            const std::string reply =
                session_->Service("getsysinfo1", Request(p.Port, p.Community, collect, p.Version));
            // Every combination starts with the same three head lines, whatever is asked.
            ASSERT_EQ(reply.rfind("200\n1\nnot supported\n", 0), 0u) << reply;
            const bool c1 = collect[0] == '1', c56 = collect[4] == '1' || collect[5] == '1';
            std::string flags(16, '0');
            if (c1) {
                // Flags 1 and 10 (positions 0 and 9) follow the system section. Positions 1–3
                // follow collect flags 2–4. Positions 4, 5 and 8 follow collect flag 5 or 6, and
                // position 6 follows collect flag 5 alone.
                for (size_t pos : {0u, 9u}) flags[pos] = all[pos];
                for (size_t pos : {1u, 2u, 3u})
                    if (collect[pos] == '1') flags[pos] = all[pos];
                if (c56) flags[4] = all[4], flags[5] = all[5], flags[8] = all[8];
                if (collect[4] == '1') flags[6] = all[6];
            }
            EXPECT_EQ(NthLine(reply, 4), flags);
            if (c1) {
                EXPECT_EQ(NthLine(reply, 6), descr);
            } else {
                // No system section: every other one is a single empty line.
                EXPECT_EQ(reply, "200\n1\nnot supported\n0000000000000000\n\n\n\n\n\n\n\n");
            }
        }
    }
}

// getsysinfo2 ignores its parameters and answers with the head and zero flags. A timeout line that
// is not a number gives 501. Switch 0 gives zero flags and empty sections.
TEST_F(HostInfoEndToEnd, SecondPageAndBadLines) {
    EXPECT_EQ(session_->Service("getsysinfo2", "whatever\n1"),
              "200\n1\nnot supported\n0000000000000000\n");
    const std::string bad = session_->Service("getsysinfo1", "1\n127.0.0.1\n161\nsoon\n1\n1\npublic\n\n\n\n\n1");
    EXPECT_EQ(bad.rfind("501\n", 0), 0u) << bad;
    EXPECT_EQ(session_->Service("getsysinfo1", "0\nhost\n\n\n\n\n1"),
              "200\n1\nnot supported\n0000000000000000\n\n\n\n\n\n\n\n\n");
}

// Each session turns off one of the two switches. Both pages are refused in both sessions, so both
// switches are needed.
TEST(HostInfoSwitches, SnmpAndWmiBothNeeded) {
    AgentSession noWmi("sysinfo-nowmi", "[Vevazo_EnabledTests]\nSNMP=1\nWMI=0\n");
    AgentSession noSnmp("sysinfo-nosnmp", "[Vevazo_EnabledTests]\nSNMP=0\nWMI=1\n");
    ASSERT_TRUE(noWmi.LoggedIn()) << noWmi.Diagnostics();
    ASSERT_TRUE(noSnmp.LoggedIn()) << noSnmp.Diagnostics();
    for (AgentSession* s : {&noWmi, &noSnmp}) {
        EXPECT_EQ(s->Service("getsysinfo1", "0\nhost\n\n\n\n\n1"), "600\noperation is not allowed");
        EXPECT_EQ(s->Service("getsysinfo2", ""), "600\noperation is not allowed");
    }
}

}  // namespace

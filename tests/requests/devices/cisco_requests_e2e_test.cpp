// The real jov_vevazo answering "TEST_CISCO" and the Cisco family (6) of "TEST-CPUs",
// "TEST-Memory" and "TEST-DiskSpaceS" of the Python link peer against snmpsim
// (scenarios of cisco_scenarios.h).
//
// | scenario (community) | reply rule covered                                                |
// |----------------------|-------------------------------------------------------------------|
// | cs_ok                | every mode's reply line by line (v1, v2c); busy 1 min as CPU load  |
// |                      | in both modes; pools: total = used + free, pool 2 as swap, other  |
// |                      | kinds "not implemented"; disk space from the storage table        |
// | cs_bad               | environment lines gravest first, fan texts, sensor lists with     |
// |                      | left-out sensors; no storage table: "no disk"                     |
// | cs_limits            | busy 100; pools of 2^32-1 bytes each; only pool 1 (v1 included):  |
// |                      | physical answers, swap "Memory counters not found"                |
// | cs_nodesc            | no processor pool and no busy value: the reason is in the reply   |
// | (unserved)           | silent device: "301\nTimeout" for every request                   |
// | any                  | "501\nWrong test mode", "501\nUnknown test mode", "600" per mode  |
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "requests/devices/cisco_scenarios.h"
#include "support/linked_agent.h"
#include "support/snmp_peers.h"

namespace {

using jov::test_support::SnmpsimPeer;
using jovtest::LinkedAgent;
using ::testing::MatchesRegex;

const std::string kHere = "201\n2130706433\n";  // host results name 127.0.0.1

class CiscoRequestsE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sim_ = new SnmpsimPeer;
        started_ = sim_->Start(cisco_scenarios::Scenarios());
    }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    void StartAgent(const std::string& extraIni) {
        ASSERT_TRUE(started_) << sim_->Error() << sim_->Log();
        agent_ = std::make_unique<LinkedAgent>(LinkedAgent::Options{.NamePrefix = "e2e-cisco", .ExtraIni = extraIni});
    }
    // A community the simulator does not serve is a silent device: a short time limit
    // keeps its four table walks brief.
    static std::string Target(const std::string& community, int version) {
        if (community == "unserved")
            return "127.0.0.1\n" + std::to_string(sim_->Port()) + "\n300\n1\n1\nunserved\n0\n\n0\n\n\n0\n";
        return jov::test_support::SnmpTargetLines(sim_->Port(), community, version);
    }
    std::string Cisco(const std::string& mode, const std::string& community, int version = 1,
                      const std::string& args = "") {
        return agent_->Test("TEST_CISCO", mode + "\n" + Target(community, version) + args, 60);
    }

    static SnmpsimPeer* sim_;
    static bool started_;
    std::unique_ptr<LinkedAgent> agent_;
};
SnmpsimPeer* CiscoRequestsE2E::sim_ = nullptr;
bool CiscoRequestsE2E::started_ = false;

TEST_F(CiscoRequestsE2E, EveryModeLineByLine) {
    StartAgent("");
    for (int version : {0, 1}) {
        SCOPED_TRACE(version);
        EXPECT_THAT(Cisco("0", "cs_ok", version, "10\n0\n"), MatchesRegex("200\n[0-9]+\n"));
        EXPECT_EQ(Cisco("0", "cs_ok", version, "11\n0\n"), "301\nno UCS data");
        EXPECT_EQ(Cisco("1", "cs_ok", version), "200\n3\nInlet\n25\n45\n0\n1\nCPU\n40\n80\n0\n1\nOutlet\n31\n60\n0\n1\n");
        EXPECT_THAT(Cisco("2", "cs_ok", version), MatchesRegex("200\n[0-9]+\n"));
        EXPECT_EQ(Cisco("3", "cs_ok", version), "200\n2\n+3.3V\n3300\n3500\n3100\n1\n+12V\n12000\n12500\n11500\n1\n");
    }
    EXPECT_THAT(Cisco("0", "cs_bad", 1, "11\n4\n"),
                MatchesRegex("200\n[0-9]+\nFan 3: shutdown fan %0ACPU: critical temperature %0AFan 2: critical fan %0A"
                             "Fabric down%0Asys/chassis-1/blade-2: major%0AMinor issue%0A"
                             "PS1: not functioning p.supply %0A\\+3.3V: warning voltage %0AFan 4: state\\(7\\) fan %0A"
                             "PS2: state\\(9\\) p.supply %0A"));
    EXPECT_EQ(Cisco("1", "cs_bad"), "200\n2\nInlet\n30\n45\n0\n1\nCPU\n95\n80\n0\n3\n");
    EXPECT_THAT(Cisco("2", "cs_bad"), MatchesRegex("200\n[0-9]+\nFan 2: critical, Fan 3: shutdown, Fan 4: Unknown state"));
    EXPECT_EQ(Cisco("3", "cs_bad"), "200\n2\n+5V\n5100\n5\n4750\n1\n+3.3V\n3000\n3500\n3100\n2\n");
    EXPECT_EQ(Cisco("4", "cs_ok"), "501\nUnknown test mode");
    EXPECT_EQ(Cisco("x", "cs_ok"), "501\nWrong test mode");
    EXPECT_EQ(Cisco("0", "unserved", 1, "11\n0\n"), "301\nTimeout");
    EXPECT_EQ(Cisco("3", "unserved"), "301\nTimeout");
}

TEST_F(CiscoRequestsE2E, HostResourcesOfACiscoDevice) {
    StartAgent("");
    for (int version : {0, 1}) {
        SCOPED_TRACE(version);
        const std::string ok = Target("cs_ok", version);
        EXPECT_EQ(agent_->Test("TEST-CPUs", ok + "6\n0\n"), kHere + "200\n17");
        EXPECT_EQ(agent_->Test("TEST-CPUs", ok + "262\n1\n"), kHere + "200\n17");
        EXPECT_EQ(agent_->Test("TEST-Memory", "6\n0\n" + ok), kHere + "200\n4000000\n3000000");
        EXPECT_EQ(agent_->Test("TEST-Memory", "6\n1\n" + ok), kHere + "200\n1000\n800");
        EXPECT_EQ(agent_->Test("TEST-Memory", "6\n2\n" + ok), kHere + "301\nnot implemented");
        EXPECT_EQ(agent_->Test("TEST-Memory", "6\n3\n" + ok), kHere + "301\nnot implemented");
        EXPECT_EQ(agent_->Test("TEST-DiskSpaceS", "6\n" + ok + "1\n1\n0\n0\n0\n\n"),
                  kHere + "200\n75000\n1\nflash\n Cisco flash\n750\n75");
        EXPECT_EQ(agent_->Test("TEST-DiskSpaceS", "6\n" + ok + "0\n1\n0\n0\n0\n\n"),
                  kHere + "200\n750\n0\nflash\n Cisco flash\n750\n75");
        const std::string limits = Target("cs_limits", version);
        EXPECT_EQ(agent_->Test("TEST-CPUs", limits + "6\n0\n"), kHere + "200\n100");
        // Only the processor pool: an SNMPv1 agent refuses the four-object request whole.
        EXPECT_EQ(agent_->Test("TEST-Memory", "6\n0\n" + limits), kHere + "200\n8589934590\n4294967295");
        EXPECT_EQ(agent_->Test("TEST-Memory", "6\n1\n" + limits), kHere + "301\nMemory counters not found");
    }
    // A device without the processor pool or the busy value says which object it lacks.
    EXPECT_EQ(agent_->Test("TEST-Memory", "6\n0\n" + Target("cs_nodesc", 0)), kHere + "301\nSNMP error: No such name");
    const std::string nodesc = Target("cs_nodesc", 1);
    EXPECT_EQ(agent_->Test("TEST-Memory", "6\n0\n" + nodesc), kHere + "301\nSNMP error: No such instance");
    EXPECT_EQ(agent_->Test("TEST-CPUs", nodesc + "6\n0\n"), kHere + "301\nSNMP error: No such instance");
    EXPECT_EQ(agent_->Test("TEST-DiskSpaceS", "6\n" + Target("cs_bad", 1) + "1\n1\n0\n0\n0\n\n"),
              kHere + "301\nno disk");
    const std::string silent = Target("unserved", 1);
    EXPECT_EQ(agent_->Test("TEST-CPUs", silent + "6\n0\n"), kHere + "301\nTimeout");
    EXPECT_EQ(agent_->Test("TEST-Memory", "6\n0\n" + silent), kHere + "301\nTimeout");
    EXPECT_EQ(agent_->Test("TEST-DiskSpaceS", "6\n" + silent + "1\n1\n0\n0\n0\n\n"), kHere + "301\nTimeout");
}

TEST_F(CiscoRequestsE2E, EachModeHasItsSwitch) {
    StartAgent("[Vevazo_EnabledTests]\nCiscoTemp=0\nCiscoPower=0\n");
    EXPECT_EQ(Cisco("1", "cs_ok"), "600\ntest is not allowed");
    EXPECT_EQ(Cisco("3", "cs_ok"), "600\ntest is not allowed");
    EXPECT_THAT(Cisco("2", "cs_ok"), MatchesRegex("200\n[0-9]+\n"));
    EXPECT_THAT(Cisco("0", "cs_ok", 1, "00\n0\n"), MatchesRegex("200\n[0-9]+\n"));
}

}  // namespace

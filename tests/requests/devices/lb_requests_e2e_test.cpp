// The real jov_vevazo answering "TEST-BigIP", "TEST-NScaler" and the BIG-IP and NetScaler
// families of "TEST-CPUs" and "TEST-Memory" of the Python link peer, against the snmpsim
// devices of lb_scenarios.h (one snmpsim for the suite).
//
// | scenario (community) | reply rule covered                                              |
// |----------------------|-----------------------------------------------------------------|
// | f5_ok                | temperatures; metric sample lines k=1 (v2c); CPU windows; memory |
// |                      | kinds; an unknown CPU window "invalid parameter"                 |
// | f5_bad               | health message lines escaped (v1, v2c); failover text of metric 0 |
// | ns_ok                | temperatures (v1, v2c); metric sample lines k=1, uptime beyond   |
// |                      | 2^31; packet engine and management CPU; memory                  |
// | ns_internal          | "N3 chip not installed"; a missing kind "no CPU temperature sensors" |
// | (unserved)           | silent device: "301\nTimeout" for every request                 |
// | any                  | "501\nUnknown test mode", "501\nWrong parameter", "600" per mode  |
// |                      | and per request ("operation is not allowed" for memory)         |
//
// The second sample (k=2) waits 3 s in the agent; it is covered by the handler tests, where
// the wait is replaced, and not here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "requests/devices/lb_scenarios.h"
#include "support/linked_agent.h"
#include "support/snmp_peers.h"

namespace {

using jov::lb_test::TargetLines;
using jov::test_support::SnmpsimPeer;
using jovtest::LinkedAgent;
using ::testing::MatchesRegex;

class LbRequestsE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sim_ = new SnmpsimPeer;
        auto data = jov::lb_test::BigIPScenarios();
        data.merge(jov::lb_test::NetScalerScenarios());
        started_ = sim_->Start(data);
    }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    void StartAgent(const std::string& extraIni) {
        ASSERT_TRUE(started_) << sim_->Error() << sim_->Log();
        agent_ = std::make_unique<LinkedAgent>(LinkedAgent::Options{.NamePrefix = "e2e-lb", .ExtraIni = extraIni});
    }
    std::string Vendor(const std::string& name, const std::string& community, const std::string& rest,
                       int version = 1) {
        return agent_->Test(name, TargetLines(sim_->Port(), community, version) + rest, 30);
    }
    std::string Cpus(int family, int mode, const std::string& community) {
        // The handler resolves the target: its address comes first.
        const std::string reply = agent_->Test(
            "TEST-CPUs", TargetLines(sim_->Port(), community) + std::to_string(family) + "\n" + std::to_string(mode) + "\n",
            30);
        return StripTarget(reply);
    }
    std::string Memory(int family, int kind, const std::string& community) {
        return StripTarget(agent_->Test("TEST-Memory",
                                        std::to_string(family) + "\n" + std::to_string(kind) + "\n" +
                                            TargetLines(sim_->Port(), community),
                                        30));
    }
    // "201\n<127.0.0.1 as a number>\n" ahead of the reply.
    static std::string StripTarget(const std::string& reply) {
        const std::string head = "201\n2130706433\n";
        EXPECT_EQ(reply.substr(0, head.size()), head) << reply;
        return reply.substr(0, head.size()) == head ? reply.substr(head.size()) : reply;
    }

    static SnmpsimPeer* sim_;
    static bool started_;
    std::unique_ptr<LinkedAgent> agent_;
};
SnmpsimPeer* LbRequestsE2E::sim_ = nullptr;
bool LbRequestsE2E::started_ = false;

TEST_F(LbRequestsE2E, EveryModeLineByLine) {
    StartAgent("");
    const std::string bad =
        "Power supply failure (#1,#2)%0D%0AFan failure (#3)%0D%0ADisk failure (#2,#5,#7)%0D%0A"
        "Disk in slot HD1 failed%0D%0ADisk in slot 5 missed%0D%0ADisk in slot HD7  status#9%0D%0A"
        "Failover status: yellow (Standby)%0D%0ASync status: yellow (Changes pending)";
    for (int version : {0, 1}) {
        SCOPED_TRACE(version);
        const std::string health = Vendor("TEST-BigIP", "f5_bad", "0\n1\n0\n0\n", version);
        EXPECT_THAT(health, MatchesRegex("200\n[0-9]+\n.*"));
        EXPECT_EQ(health.substr(health.find('\n', 4) + 1), bad);
        EXPECT_EQ(Vendor("TEST-BigIP", "f5_ok", "1\n1\n1\n1\n", version), "200\n45\n61\n38");
        EXPECT_EQ(Vendor("TEST-BigIP", "f5_bad", "2\n0\n0\n", version), "200\n1");
        EXPECT_EQ(Vendor("TEST-NScaler", "ns_ok", "0\n1\n1\n1\n", version), "200\n41\n57\n33");
    }
    EXPECT_EQ(Vendor("TEST-BigIP", "f5_ok", "2\n13\n0\n"), "200\n1\n500056\n5\n100");
    EXPECT_EQ(Vendor("TEST-BigIP", "f5_ok", "2\n26\n500056\n"), "200\n1\n500056\n90\n-10");
    EXPECT_EQ(Vendor("TEST-NScaler", "ns_ok", "1\n15\n0\n"), "200\n1\n3000000000\n4947\n4947");
    EXPECT_EQ(Vendor("TEST-NScaler", "ns_internal", "0\n1\n1\n0\n"), "301\nno CPU temperature sensors");

    EXPECT_EQ(Vendor("TEST-BigIP", "f5_ok", "3\n0\n0\n0\n"), "501\nUnknown test mode");
    EXPECT_EQ(Vendor("TEST-BigIP", "f5_ok", "2\nx\n0\n"), "501\nWrong parameter");
    EXPECT_EQ(Vendor("TEST-NScaler", "ns_ok", "2\n0\n0\n0\n"), "501\nUnknown test mode");
    EXPECT_EQ(Vendor("TEST-NScaler", "ns_ok", "1\n18\n0\n"), "301\nunsupported metric");
    EXPECT_EQ(Vendor("TEST-BigIP", "unserved", "0\n0\n0\n0\n"), "301\nTimeout");
    EXPECT_EQ(Vendor("TEST-NScaler", "unserved", "1\n0\n0\n"), "301\nTimeout");
}

TEST_F(LbRequestsE2E, CpuAndMemory) {
    StartAgent("");
    EXPECT_EQ(Cpus(11, 0, "f5_ok"), "200\n11");
    EXPECT_EQ(Cpus(11, 3, "f5_ok"), "200\n37");
    EXPECT_EQ(Cpus(11, 4, "f5_ok"), "301\ninvalid parameter");
    EXPECT_EQ(Cpus(12, 0, "ns_ok"), "200\n23");
    EXPECT_EQ(Cpus(12, 1, "ns_ok"), "200\n61");
    EXPECT_EQ(Cpus(12, 1, "ns_internal"), "301\nN3 chip not installed");
    EXPECT_EQ(Cpus(11, 0, "unserved"), "301\nTimeout");
    EXPECT_EQ(Memory(11, 0, "f5_ok"), "200\n4294967296\n3221225472");
    EXPECT_EQ(Memory(11, 1, "f5_ok"), "200\n2097152\n1048576");
    EXPECT_EQ(Memory(11, 7, "f5_ok"), "301\nunsupported metric");
    EXPECT_EQ(Memory(12, 0, "ns_ok"), "200\n8589934592\n6442450944");
    EXPECT_EQ(Memory(12, 0, "unserved"), "301\nTimeout");
}

TEST_F(LbRequestsE2E, EachModeHasItsSwitch) {
    StartAgent("[Vevazo_EnabledTests]\nBigIPStats=0\nNScalTemp=0\nCPUUsage=0\nMemory=0\n");
    EXPECT_EQ(Vendor("TEST-BigIP", "f5_ok", "2\n1\n0\n"), "600\ntest is not allowed");
    EXPECT_EQ(Vendor("TEST-BigIP", "f5_ok", "1\n0\n0\n0\n"), "200\n45\n-1\n-1");
    EXPECT_EQ(Vendor("TEST-NScaler", "ns_ok", "0\n1\n0\n0\n"), "600\ntest is not allowed");
    EXPECT_EQ(Vendor("TEST-NScaler", "ns_ok", "1\n1\n0\n"), "200\n1\n3000000000\n462\n0");
    EXPECT_EQ(agent_->Test("TEST-CPUs", TargetLines(sim_->Port(), "f5_ok") + "11\n0\n", 30), "600\ntest is not allowed");
    EXPECT_EQ(agent_->Test("TEST-Memory", "11\n0\n" + TargetLines(sim_->Port(), "f5_ok"), 30),
              "600\noperation is not allowed");
}

}  // namespace

// The real jov_vevazo answering RMCP ping and IPMI requests of the Python link peer, against
// the scripted BMC and OpenIPMI's ipmi_sim on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "probes/ipmi_peers.h"
#include "support/linked_agent.h"

namespace {

using jovtest::LinkedAgent;
using ::testing::MatchesRegex;


// Holds at most one running agent at a time; each test starts its own agent through StartAgent
// after its peers are up, so the peers' ports can go into the request lines.
class IpmiE2E : public ::testing::Test {
protected:
    // Builds a fresh LinkedAgent from the extra ini text; assigning to agent_ drops any agent
    // already held, which is how BadLinesAndSwitches restarts with its switches off.
    void StartAgent(const std::string& extraIni) {
        agent_ = std::make_unique<LinkedAgent>(
            LinkedAgent::Options{.NamePrefix = "e2e-ipmi", .ExtraIni = extraIni});
    }
    // Sends one named request with its parameter lines to the running agent and returns the raw
    // reply; StartAgent must have been called first, or agent_ is null.
    std::string Test(const std::string& name, const std::string& params, int seconds = 30) {
        return agent_->Test(name, params, seconds);
    }
    static std::string Ipmi(int mode, uint16_t port, const std::string& password, const std::string& algs,
                            const std::string& sensorLines, int timeout = 1500) {
        return std::to_string(mode) + "\n127.0.0.1\n" + std::to_string(port) + "\nadmin\n" + password +
               "\n" + std::to_string(timeout) + "\n2\n4\n" + algs + "\n" + sensorLines;
    }
    std::unique_ptr<LinkedAgent> agent_;
};

// A repository that no other test's BMC reports, so a cache file of another run never fits.
std::string UniqueRepository() {
    // Mixes the process id with the clock, so each run gives a different add_time; the text is
    // spliced in as the first member of the BMC's JSON, ahead of the chassis and sensors.
    return "\"add_time\": " + std::to_string(::getpid() * 7 + ::time(nullptr) % 100000);
}

// Three scripted peers: one with a chassis and three sensors, one that never answers, and one
// whose offered algorithm set is [1, 2, 0].
TEST_F(IpmiE2E, AgainstTheScriptedBmc) {
    jovtest::PythonBmcPeer bmc, silent, md5;
    ASSERT_TRUE(bmc.Start(UniqueRepository() + R"(, "chassis": [1, 0, 0, 0], "sensors": [
        {"num": 1, "type": 1, "name": "CPU Temp", "raw": 91, "m": 5, "rexp": -1},
        {"num": 2, "type": 1, "name": "Board Temp", "raw": 95, "readable": 63, "thresholds": {"uc": 90, "unr": 120}},
        {"num": 3, "type": 5, "name": "Chassis Lid", "compact": true, "state": 32769}])"))
        << bmc.Error();
    ASSERT_TRUE(silent.Start(R"("faults": ["silent"])")) << silent.Error();
    ASSERT_TRUE(md5.Start(R"("offer": [1, 2, 0])")) << md5.Error();
    StartAgent("");

    // Two pings with stop mode 1 both come back; the four round-trip figures vary from run to run,
    // so only their shape is checked.
    EXPECT_THAT(Test("TEST-ipmiPing", "1\n127.0.0.1\n" + std::to_string(bmc.Port()) + "\n1000\n2\n10"),
                MatchesRegex(jovtest::kLoopbackResolvedReply + "200\n2\n2\n[0-9]+\n[0-9]+\n[0-9]+\n[0-9]+"));
    // The single ping to the silent peer is lost, so every figure is 0 and the last line is -1.
    EXPECT_EQ(Test("TEST-ipmiPing", "1\n127.0.0.1\n" + std::to_string(silent.Port()) + "\n500\n1\n10"),
              jovtest::kLoopbackResolvedReply + "200\n1\n0\n0\n0\n0\n-1");
    // Mode 0 reports the chassis as nine flags; with chassis [1, 0, 0, 0] only the first one is
    // set.
    EXPECT_THAT(Test("TEST-ipmi", Ipmi(0, bmc.Port(), "secret", "3\n4\n1", "0\n\n0\n0\n0")),
                MatchesRegex(jovtest::kLoopbackResolvedReply + "200\n[0-9]+\n100000000"));
    // The name part "CPU" picks CPU Temp; its raw 91 with m 5 and rexp -1 gives 91 * 5 / 10 =
    // 45.5, which the reply shows as 46.
    EXPECT_THAT(Test("TEST-ipmi", Ipmi(1, bmc.Port(), "secret", "3\n4\n1", "1\nCPU\n1\n1\n0")),
                MatchesRegex(jovtest::kLoopbackResolvedReply + "200\n[0-9]+\n7\n46:CPU Temp"));
    // With an empty name part the reply names Board Temp, whose raw 95 is above its uc threshold
    // of 90, and carries 8 where CPU Temp got 7.
    EXPECT_THAT(Test("TEST-ipmi", Ipmi(1, bmc.Port(), "secret", "1\n1\n1", "1\n\n1\n1\n0")),
                MatchesRegex(jovtest::kLoopbackResolvedReply + "200\n[0-9]+\n8\n95:Board Temp"));
    // Mode 2 with sensor type 5 reads the compact lid sensor's state as text.
    EXPECT_THAT(Test("TEST-ipmi", Ipmi(2, bmc.Port(), "secret", "3\n4\n1", "5\n\n0\n0\n1")),
                MatchesRegex(jovtest::kLoopbackResolvedReply + "200\n[0-9]+\n8\nChassis Lid General Chassis intrusion"));
    // A wrong password ends in a key exchange failure and a 301 reply.
    EXPECT_EQ(Test("TEST-ipmi", Ipmi(0, bmc.Port(), "wrong", "3\n4\n1", "0\n\n0\n0\n0")),
              jovtest::kLoopbackResolvedReply + "301\nInvalid key exchange code(4)");
    // This peer offers only 1/2/0, so the requested 1/1/0 is refused, and the reply names the set
    // the peer offered.
    EXPECT_EQ(Test("TEST-ipmi", Ipmi(0, md5.Port(), "secret", "1\n1\n0", "0\n\n0\n0\n0")),
              jovtest::kLoopbackResolvedReply + "301\nSuch auth/integrity/confideality mode not implemented (1/2/0)");
    // Here the refusal names the requested triple 1/2/0.
    EXPECT_EQ(Test("TEST-ipmi", Ipmi(0, bmc.Port(), "secret", "1\n2\n0", "0\n\n0\n0\n0")),
              jovtest::kLoopbackResolvedReply + "301\nSuch ciphermode mode not implemented (1/2/0)");
    // Against the silent peer, mode 0 fails with 301 once its 500 ms timeout is up.
    EXPECT_EQ(Test("TEST-ipmi", Ipmi(0, silent.Port(), "secret", "3\n4\n1", "0\n\n0\n0\n0", 500)),
              jovtest::kLoopbackResolvedReply + "301\nCannot read data");
    // The same failure in mode 1 still comes as a 200 reply: code 3 and the message marked
    // "(session)" go in the body.
    EXPECT_THAT(Test("TEST-ipmi", Ipmi(1, silent.Port(), "secret", "3\n4\n1", "1\n\n1\n1\n0", 500)),
                MatchesRegex(jovtest::kLoopbackResolvedReply + "200\n[0-9]+\n3\nCannot read data \\(session\\)"));
}

// Parameter errors come first with both switches on: a ping without its sixth line, a mode that is
// not a number, an unknown mode and a port that is not a number.
TEST_F(IpmiE2E, BadLinesAndSwitches) {
    StartAgent("");
    EXPECT_EQ(Test("TEST-ipmiPing", "1\n127.0.0.1\n623\n1000\n2"), "501\nWrong parameter");
    EXPECT_EQ(Test("TEST-ipmi", "x"), "501\nWrong test mode");
    EXPECT_EQ(Test("TEST-ipmi", "5"), "501\nUnknown test mode");
    EXPECT_EQ(Test("TEST-ipmi", "0\n127.0.0.1\nport"), "501\nWrong parameter");
    agent_.reset();
    // Restarts the agent with the ini section that turns off both the ping and the IPMI test.
    StartAgent("[Vevazo_EnabledTests]\nRmcpPing=0\nIPMIHealth=0\n");
    // A gated-off ping replies with "operation is not allowed", while the gated-off IPMI test
    // replies with "test is not allowed".
    EXPECT_EQ(Test("TEST-ipmiPing", "1\n127.0.0.1\n623\n1000\n2\n10"), "600\noperation is not allowed");
    EXPECT_EQ(Test("TEST-ipmi", Ipmi(0, 623, "secret", "3\n4\n1", "0\n\n0\n0\n0")),
              "600\ntest is not allowed");
    // An unknown mode still gives 501 with the switch off, so the mode is checked before the gate.
    EXPECT_EQ(Test("TEST-ipmi", "3"), "501\nUnknown test mode");
}

// The same sensor queries are run against ipmi_sim, with one temperature sensor at raw 46 and six
// threshold bytes.
TEST_F(IpmiE2E, AgainstIpmiSim) {
    jovtest::IpmiSimPeer sim;
    jovtest::SimSensor temp;
    temp.Number = 1;
    temp.Type = 1;
    temp.Name = "CPU Temp";
    temp.Raw = 46;
    // Copied into SimSensor::Thresholds in the order that type defines.
    const uint8_t th[6] = {100, 90, 80, 5, 8, 10};
    std::copy(std::begin(th), std::end(th), temp.Thresholds);
    ASSERT_TRUE(sim.Start({temp})) << sim.Error();
    StartAgent("");
    EXPECT_THAT(Test("TEST-ipmi", Ipmi(1, sim.Port(), "secret", "1\n1\n1", "1\n\n1\n1\n0")),
                MatchesRegex(jovtest::kLoopbackResolvedReply + "200\n[0-9]+\n7\n46:CPU Temp"));
    // A bad password against ipmi_sim gives a session failure in the body of a 200 reply; the
    // message text is left open.
    EXPECT_THAT(Test("TEST-ipmi", Ipmi(1, sim.Port(), "bad", "1\n1\n1", "1\n\n1\n1\n0")),
                MatchesRegex(jovtest::kLoopbackResolvedReply + "200\n[0-9]+\n3\n.+ \\(session\\)"));
}

}  // namespace

// The real jov_vevazo answering RMCP ping and IPMI requests of the Python link peer, against
// the scripted BMC and OpenIPMI's ipmi_sim on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "base/cipher_helpers.h"
#include "probes/ipmi_peers.h"
#include "support/agent_process.h"
#include "support/link_peer_process.h"

namespace {

using jovtest::AgentProcess;
using jovtest::PeerProcess;
using jovtest::TempDir;
using ::testing::MatchesRegex;

const char* kPassword = "ipmi requests";
const std::string kLoopback = "201\n2130706433\n";

class IpmiE2E : public ::testing::Test {
protected:
    void StartAgent(const std::string& extraIni) {
        server_ = std::make_unique<PeerProcess>("server", kPassword);
        agent_ = std::make_unique<AgentProcess>(JOV_AGENT_BIN, dir_.File("jov.ini"),
                                                dir_.File("stdout.txt"),
                                                jovtest::UniqueAgentName("e2e-ipmi"));
        std::ofstream(dir_.File("jov.ini"))
            << "[Vevazo_Basic]\nmarlHost=127.0.0.1\nPort=" << server_->Port()
            << "\nTimeout=" << jovtest::kLinkTimeoutMs << "\nagentName=" << agent_->Name()
            << "\nData2=" << jov::EncodeStoredPassword(kPassword)
            << "\nFullAccess=0\n[Vevazo_Logging]\nLogSuccess=0\nLogFails=0\n" << extraIni;
        agent_->Start();
        server_->Ok("login " + std::to_string(jovtest::kEventDeadlineSeconds));
    }
    void TearDown() override {
        agent_.reset();
        if (server_) server_->Cmd("quit", 5000);
        server_.reset();
    }
    std::string Test(int id, const std::string& name, const std::string& params, int seconds = 30) {
        EXPECT_EQ(server_->Cmd("test " + std::to_string(id) + " 0 " + name + " " +
                               jovtest::Escape(params)),
                  "OK")
            << name;
        const std::string answer = server_->Cmd("result " + std::to_string(id) + " " + std::to_string(seconds));
        EXPECT_THAT(answer, ::testing::StartsWith("OK ")) << name;
        return answer.size() > 3 ? jovtest::Unescape(answer.substr(3)) : std::string();
    }
    static std::string Ipmi(int mode, uint16_t port, const std::string& password, const std::string& algs,
                            const std::string& sensorLines, int timeout = 1500) {
        return std::to_string(mode) + "\n127.0.0.1\n" + std::to_string(port) + "\nadmin\n" + password +
               "\n" + std::to_string(timeout) + "\n2\n4\n" + algs + "\n" + sensorLines;
    }
    TempDir dir_;
    std::unique_ptr<PeerProcess> server_;
    std::unique_ptr<AgentProcess> agent_;
};

// A repository that no other test's BMC reports, so a cache file of another run never fits.
std::string UniqueRepository() {
    return "\"add_time\": " + std::to_string(::getpid() * 7 + ::time(nullptr) % 100000);
}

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

    EXPECT_THAT(Test(1, "TEST-ipmiPing", "1\n127.0.0.1\n" + std::to_string(bmc.Port()) + "\n1000\n2\n10"),
                MatchesRegex(kLoopback + "200\n2\n2\n[0-9]+\n[0-9]+\n[0-9]+\n[0-9]+"));
    EXPECT_EQ(Test(2, "TEST-ipmiPing", "1\n127.0.0.1\n" + std::to_string(silent.Port()) + "\n500\n1\n10"),
              kLoopback + "200\n1\n0\n0\n0\n0\n-1");
    EXPECT_THAT(Test(3, "TEST-ipmi", Ipmi(0, bmc.Port(), "secret", "3\n4\n1", "0\n\n0\n0\n0")),
                MatchesRegex(kLoopback + "200\n[0-9]+\n100000000"));
    EXPECT_THAT(Test(4, "TEST-ipmi", Ipmi(1, bmc.Port(), "secret", "3\n4\n1", "1\nCPU\n1\n1\n0")),
                MatchesRegex(kLoopback + "200\n[0-9]+\n7\n46:CPU Temp"));
    EXPECT_THAT(Test(5, "TEST-ipmi", Ipmi(1, bmc.Port(), "secret", "1\n1\n1", "1\n\n1\n1\n0")),
                MatchesRegex(kLoopback + "200\n[0-9]+\n8\n95:Board Temp"));
    EXPECT_THAT(Test(6, "TEST-ipmi", Ipmi(2, bmc.Port(), "secret", "3\n4\n1", "5\n\n0\n0\n1")),
                MatchesRegex(kLoopback + "200\n[0-9]+\n8\nChassis Lid General Chassis intrusion"));
    EXPECT_EQ(Test(7, "TEST-ipmi", Ipmi(0, bmc.Port(), "wrong", "3\n4\n1", "0\n\n0\n0\n0")),
              kLoopback + "301\nInvalid key exchange code(4)");
    EXPECT_EQ(Test(8, "TEST-ipmi", Ipmi(0, md5.Port(), "secret", "1\n1\n0", "0\n\n0\n0\n0")),
              kLoopback + "301\nSuch auth/integrity/confideality mode not implemented (1/2/0)");
    EXPECT_EQ(Test(9, "TEST-ipmi", Ipmi(0, bmc.Port(), "secret", "1\n2\n0", "0\n\n0\n0\n0")),
              kLoopback + "301\nSuch ciphermode mode not implemented (1/2/0)");
    EXPECT_EQ(Test(10, "TEST-ipmi", Ipmi(0, silent.Port(), "secret", "3\n4\n1", "0\n\n0\n0\n0", 500)),
              kLoopback + "301\nCannot read data");
    EXPECT_THAT(Test(11, "TEST-ipmi", Ipmi(1, silent.Port(), "secret", "3\n4\n1", "1\n\n1\n1\n0", 500)),
                MatchesRegex(kLoopback + "200\n[0-9]+\n3\nCannot read data \\(session\\)"));
}

TEST_F(IpmiE2E, BadLinesAndSwitches) {
    StartAgent("");
    EXPECT_EQ(Test(1, "TEST-ipmiPing", "1\n127.0.0.1\n623\n1000\n2"), "501\nWrong parameter");
    EXPECT_EQ(Test(2, "TEST-ipmi", "x"), "501\nWrong test mode");
    EXPECT_EQ(Test(3, "TEST-ipmi", "5"), "501\nUnknown test mode");
    EXPECT_EQ(Test(4, "TEST-ipmi", "0\n127.0.0.1\nport"), "501\nWrong parameter");
    agent_.reset();
    server_->Cmd("quit", 5000);
    server_.reset();
    StartAgent("[Vevazo_EnabledTests]\nRmcpPing=0\nIPMIHealth=0\n");
    EXPECT_EQ(Test(5, "TEST-ipmiPing", "1\n127.0.0.1\n623\n1000\n2\n10"), "600\noperation is not allowed");
    EXPECT_EQ(Test(6, "TEST-ipmi", Ipmi(0, 623, "secret", "3\n4\n1", "0\n\n0\n0\n0")),
              "600\ntest is not allowed");
    EXPECT_EQ(Test(7, "TEST-ipmi", "3"), "501\nUnknown test mode");
}

TEST_F(IpmiE2E, AgainstIpmiSim) {
    jovtest::IpmiSimPeer sim;
    jovtest::SimSensor temp;
    temp.Number = 1;
    temp.Type = 1;
    temp.Name = "CPU Temp";
    temp.Raw = 46;
    const uint8_t th[6] = {100, 90, 80, 5, 8, 10};
    std::copy(std::begin(th), std::end(th), temp.Thresholds);
    ASSERT_TRUE(sim.Start({temp})) << sim.Error();
    StartAgent("");
    EXPECT_THAT(Test(1, "TEST-ipmi", Ipmi(1, sim.Port(), "secret", "1\n1\n1", "1\n\n1\n1\n0")),
                MatchesRegex(kLoopback + "200\n[0-9]+\n7\n46:CPU Temp"));
    EXPECT_THAT(Test(2, "TEST-ipmi", Ipmi(1, sim.Port(), "bad", "1\n1\n1", "1\n\n1\n1\n0")),
                MatchesRegex(kLoopback + "200\n[0-9]+\n3\n.+ \\(session\\)"));
}

}  // namespace

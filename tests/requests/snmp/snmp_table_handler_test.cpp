// The SNMP table test's request lines and reply texts, run directly against snmpd.
#include <gtest/gtest.h>

#include "base/message_codec.h"
#include "config/config.h"
#include "requests/registry.h"
#include "support/snmp_peers.h"

namespace jov {
namespace {

using test_support::SnmpdPeer;

class SnmpTableHandlerTest : public ::testing::Test {
protected:
    // Starts one snmpd for the whole suite with four integers 10, 20, 30 and 40 under .5.1 and a
    // string under .5.2. The string lies outside the walked base .5.1., so walks stop after four
    // rows. A failed start is stored in started_ rather than asserted, so each test's SetUp fails
    // with the peer's error.
    static void SetUpTestSuite() {
        peer_ = new SnmpdPeer;
        std::vector<std::string> o;
        for (int i = 1; i <= 4; ++i)
            o.push_back(".1.3.6.1.4.1.99999.5.1." + std::to_string(i) + " integer " + std::to_string(i * 10));
        o.push_back(".1.3.6.1.4.1.99999.5.2.1 octet_str \"two\"");
        started_ = peer_->Start(o);
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    // Every test switch is turned on here, and TearDown puts back a default config so the switch
    // state cannot leak into other suites.
    void SetUp() override {
        ASSERT_TRUE(started_) << peer_->Error();
        TAgentConfig config;
        config.EnabledTests.fill(true);
        SetConfig(config);
    }
    void TearDown() override { SetConfig(TAgentConfig{}); }

    // Target lines for v2c (version 1) or a v3 user, then the table lines.
    static std::string Params(const std::string& version, const std::string& user, const std::string& oid,
                              const std::string& maxRows, const std::string& skipOp = "-1",
                              const std::string& skipValue = "", const std::string& retries = "1") {
        // The target lines are address, port, a 1000 ms time limit, retries, version and user or
        // community. For v3 the auth and privacy codes are both 1, the MD5 and DES codes used by
        // the end-to-end Params. After the target lines come a filler line, the base OID, max
        // rows, the skip operation and the skip value.
        std::string p = "127.0.0.1\n" + std::to_string(peer_->Port()) + "\n1000\n" + retries + "\n" + version +
                        "\n" + user + "\n";
        if (version == "3")
            p += "1\nmd5authpass\n1\nmd5privpass\n\n0\n\n\n";
        else
            p += "0\n\n0\n\n\n0\n";
        return p + "unused\n" + oid + "\n" + maxRows + "\n" + skipOp + "\n" + skipValue;
    }
    static std::string Run(const std::string& params, TTestHostRec& rec) {
        std::string reply;
        EXPECT_TRUE(RunTestHandler("TEST-SNMPTable", reply, params, rec));
        return reply;
    }

    static SnmpdPeer* peer_;
    static bool started_;
};
SnmpdPeer* SnmpTableHandlerTest::peer_ = nullptr;
bool SnmpTableHandlerTest::started_ = false;

TEST_F(SnmpTableHandlerTest, AnswersEveryOutputLine) {
    for (const auto& [version, user] : {std::pair<std::string, std::string>{"1", "public"}, {"3", "md5des"}}) {
        TTestHostRec rec;
        // Skip operation 2 with value 20 keeps the row equal to 20 out of the statistics. The
        // remaining three rows give count 3, min 10, max 40 and sum 80. Their average, 80/3,
        // prints with 15 significant digits as 26.6666666666667. All four rows still appear in the
        // row text.
        const std::string reply = Run(Params(version, user, "1.3.6.1.4.1.99999.5.1.", "10", "2", "20"), rec);
        const auto lines = jovtest::SplitLines(reply);
        ASSERT_EQ(lines.size(), 12u) << reply;
        EXPECT_EQ(lines[0], "200");
        EXPECT_EQ(lines[2], "");
        EXPECT_EQ(lines[3], "3");
        EXPECT_EQ(lines[4], "10");
        EXPECT_EQ(lines[5], "40");
        EXPECT_EQ(lines[6], "26.6666666666667");
        EXPECT_EQ(lines[7], "80");
        EXPECT_EQ(UnescapeLineBreaks(lines[8]),
                  "1.3.6.1.4.1.99999.5.1.1 = 10\r\n1.3.6.1.4.1.99999.5.1.2 = 20\r\n"
                  "1.3.6.1.4.1.99999.5.1.3 = 30\r\n1.3.6.1.4.1.99999.5.1.4 = 40\r\n");
        EXPECT_EQ(lines[10], "1011");
        EXPECT_EQ(lines[11], "0002000200020002");
        EXPECT_TRUE(rec.Alive);
        EXPECT_EQ(rec.HostIP, 0x7F000001u);
        // ConnUser is the version line joined to the user line. ConnPassword is the auth code
        // joined to the auth password for v3, and it is empty for v2c.
        EXPECT_EQ(rec.ConnUser, version + user);
        EXPECT_EQ(rec.ConnPassword, version == "3" ? "1md5authpass" : "");
    }
}

TEST_F(SnmpTableHandlerTest, FailuresAndBadRequests) {
    TTestHostRec rec;
    // Max rows of 0, a non-number max rows, zero retries and a request cut short after the port
    // all fail parsing with 501. Skip operation 6 parses but is refused later with 301.
    EXPECT_EQ(Run(Params("1", "public", "1.3.6.1.4.1.99999.5.1.", "0"), rec), "501\nWrong parameter");
    EXPECT_EQ(Run(Params("1", "public", "1.3.6.1.4.1.99999.5.1.", "x"), rec), "501\nWrong parameter");
    EXPECT_EQ(Run(Params("1", "public", "1.3.6.1.4.1.99999.5.1.", "5", "-1", "", "0"), rec), "501\nWrong parameter");
    EXPECT_EQ(Run("127.0.0.1\nport", rec), "501\nWrong parameter");
    EXPECT_EQ(Run(Params("1", "public", "1.3.6.1.4.1.99999.5.1.", "5", "6"), rec),
              "301\nInvalid parameter specified\n0");
    // A wrong community draws no answer, so the request ends on the 1000 ms limit and the host is
    // marked not alive.
    EXPECT_EQ(Run(Params("1", "wrong", "1.3.6.1.4.1.99999.5.1.", "5"), rec), "301\nTimeout\n0");
    EXPECT_FALSE(rec.Alive);
    EXPECT_EQ(Run(Params("3", "nobody", "1.3.6.1.4.1.99999.5.1.", "5"), rec),
              "301\nSNMP error: Unknown user name\n0");

    TAgentConfig config = GetConfig();
    config.EnabledTests[static_cast<size_t>(TestSwitch::SNMPTable)] = false;
    SetConfig(config);
    // A fresh record is used because rec was already filled above; its HostIP of 0 shows the
    // switched-off handler never touched the record.
    TTestHostRec untouched;
    EXPECT_EQ(Run(Params("1", "public", "1.3.6.1.4.1.99999.5.1.", "5"), untouched),
              "600\noperation is not allowed");
    EXPECT_EQ(untouched.HostIP, 0u);
}

// A device's text never adds lines to a reply: a value with line feeds whose numeric
// conversion fails is quoted in the error, escaped.
TEST(SnmpTableHandlerPeerText, DeviceTextStaysOnItsLine) {
    test_support::ScriptedSnmpAgent agent;
    ASSERT_TRUE(agent.Start("lfvalue")) << agent.Error();
    TAgentConfig config;
    config.EnabledTests.fill(true);
    SetConfig(config);
    TTestHostRec rec;
    std::string reply;
    ASSERT_TRUE(RunTestHandler("TEST-SNMPTable", reply,
                               test_support::SnmpTargetLines(agent.Port(), "public") +
                                   "unused\n1.3.6.1.4.1.99999.1\n10\n-1\n",
                               rec));
    // The config is reset before the checks, so a failing expectation does not leave every test
    // switch on.
    SetConfig(TAgentConfig{});
    const auto lines = jovtest::SplitLines(reply);
    ASSERT_EQ(lines.size(), 3u) << reply;
    EXPECT_EQ(lines[0], "301");
    // %0A is the escaped line feed, so the device value stays inside the error line and the reply
    // keeps exactly three lines.
    EXPECT_NE(lines[1].find("5%0A601%0Ax"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2], "0");
}

}  // namespace
}  // namespace jov

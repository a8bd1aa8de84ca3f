// The real jov_vevazo receiving SNMP traps from net-snmp's snmptrap for the Python link peer:
// the peer sends trap rules and listener parameters as the server does, and exactly the
// matching traps come back as "jovcSNMPTrap" frames holding the datagram unchanged; the
// rate limit pauses and reopens the port; the settings switch opens and closes it; and
// snmptrapd receives what the SNMP Trap action sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/cipher_helpers.h"
#include "support/agent_process.h"
#include "support/link_peer_process.h"
#include "support/run_program.h"
#include "support/snmp_peers.h"
#include "support/udp_socket.h"

namespace {

using jovtest::UdpSocket;

using jovtest::AgentProcess;
using jovtest::PeerProcess;
using jovtest::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const char* kPassword = "trap listener";

// True when nobody holds the UDP port on loopback (binding it succeeds).
bool UdpPortFree(uint16_t port) {
    UdpSocket probe(port);
    return probe.Bound();
}

// The fields of a forwarded trap message.
struct Forwarded {
    std::string sender, length, datagram;
};

Forwarded ParseForwarded(const std::string& m) {
    Forwarded f;
    const size_t a = m.find('\n'), b = m.find('\n', a + 1), c = m.find('\n', b + 1);
    if (c == std::string::npos || m.size() < c + 3) return f;
    f.sender = m.substr(a + 1, b - a - 1);
    f.length = m.substr(b + 1, c - b - 1);
    f.datagram = m.substr(c + 1, m.size() - c - 3);
    return f;
}

size_t BerLength(const std::string& d, size_t& pos) {
    const auto b = static_cast<uint8_t>(d.at(pos++));
    if (b < 0x80) return b;
    size_t len = 0;
    for (int n = b & 0x7F; n > 0; --n) len = (len << 8) | static_cast<uint8_t>(d.at(pos++));
    return len;
}

// An SNMPv2c message without its request id (snmptrap draws a new one for every trap) and
// without the lengths that depend on it: version, community, PDU tag, then every byte after
// the request id.
std::string WithoutRequestId(const std::string& d) {
    size_t pos = 1;
    BerLength(d, pos);
    const size_t start = pos;
    for (int i = 0; i < 2; ++i) {  // version, community
        ++pos;
        pos += BerLength(d, pos);
    }
    const size_t pduTag = pos++;
    BerLength(d, pos);
    ++pos;
    pos += BerLength(d, pos);  // the request id
    return d.substr(start, pduTag + 1 - start) + d.substr(pos);
}

// One condition block of a rule as the server writes it: the enabled line and 16 fields.
struct Block {
    std::string hostMode = "0", useTypes = "0", specificMode = "0", enterpriseMode = "0";
    std::string types = "0000000", hosts, specifics, enterprises;
    std::string checkVarbind = "0", varbindOid, conditionMode = "0", conditionValue;
    std::string prevValue, prevTicks = "0", checkCommunity = "0", community;
    std::string Lines() const {
        return "1\n" + hostMode + "\n" + useTypes + "\n" + specificMode + "\n" + enterpriseMode + "\n" + types +
               "\n" + hosts + "\n" + specifics + "\n" + enterprises + "\n" + checkVarbind + "\n" + varbindOid +
               "\n" + conditionMode + "\n" + conditionValue + "\n" + prevValue + "\n" + prevTicks + "\n" +
               checkCommunity + "\n" + community;
    }
};

std::string Rule(int id, const Block& block) {
    return "1\n" + std::to_string(id) + "\n" + block.Lines() + "\n0";
}

// A time span as the server sends it: a stamp whose date-time value is the span in days.
std::string SpanStamp(int seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "30121899%02d%02d%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
}

class TrapsE2E : public ::testing::Test {
protected:
    void SetUp() override {
        trapPort_ = jovtest::FreeLoopbackPort(jovtest::PeerProto::Udp);
        ASSERT_NE(trapPort_, 0);
    }

    void StartAgent(bool console = false) {
        server_ = std::make_unique<PeerProcess>("server", kPassword);
        if (console) console_ = std::make_unique<PeerProcess>("console", kPassword);
        agent_ = std::make_unique<AgentProcess>(JOV_AGENT_BIN, dir_.File("jov.ini"), dir_.File("stdout.txt"),
                                                jovtest::UniqueAgentName("e2e-traps"));
        std::ofstream(dir_.File("jov.ini"))
            << "[Vevazo_Basic]\nmarlHost=127.0.0.1\nPort=" << server_->Port() << "\nTimeout=" << jovtest::kLinkTimeoutMs << "\nagentName="
            << agent_->Name() << "\nData2=" << jov::EncodeStoredPassword(kPassword)
            << "\nFullAccess=" << (console ? 1 : 0) << "\nManagerHost=127.0.0.1\nManagerPort="
            << (console ? console_->Port() : 1) << "\nTrapListener_Port=" << trapPort_
            << "\nTrapListener_Interface=127.0.0.1\n[Vevazo_Logging]\nLogSuccess=0\nLogFails=0\nOkLogFile="
            << dir_.File("ok.log") << "\nBadLogFile=" << dir_.File("bad.log") << "\n";
        agent_->Start();
        server_->Ok("login " + std::to_string(jovtest::kEventDeadlineSeconds));
        if (console) console_->Ok("login " + std::to_string(jovtest::kEventDeadlineSeconds));
    }

    void TearDown() override {
        agent_.reset();
        if (server_) server_->Cmd("quit", 5000);
        if (console_) console_->Cmd("quit", 5000);
    }

    // Sends a message of the server; `lines` joined by LF.
    void Send(PeerProcess& peer, const std::string& word, const std::string& lines) {
        ASSERT_EQ(peer.Cmd("message " + word + " " + jovtest::Escape(lines)), "OK");
    }
    // The next message matching the regex, unescaped; empty when none came in time.
    std::string Expect(PeerProcess& peer, const std::string& regex, int seconds = 20) {
        const std::string answer = peer.Cmd("expect " + std::to_string(seconds) + " " + regex, (seconds + 10) * 1000);
        return answer.rfind("OK ", 0) == 0 ? jovtest::Unescape(answer.substr(3)) : std::string();
    }
    // Waits for the listener to tell the server that the port is open.
    bool ExpectOpened() { return Expect(*server_, "^jovcSNMPTrapAppEvent\\n0\\n\\n\\r$") == "jovcSNMPTrapAppEvent\n0\n\n\r"; }

    // snmptrap with the given version arguments to a port; the run's output on failure.
    std::string SnmpTrap(uint16_t port, std::vector<std::string> args) {
        std::vector<std::string> all{"-M", dir_.File("nomibs"), args[0], args[1], "-c", args[2],
                                     "127.0.0.1:" + std::to_string(port)};
        all.insert(all.end(), args.begin() + 3, args.end());
        jov::testing::RunOptions opt;
        opt.Env = {"MIBS=", "SNMP_PERSISTENT_DIR=" + dir_.File("snmp"), "HOME=" + dir_.Path().string()};
        const auto r = jov::testing::RunProgram("/usr/bin/snmptrap", all, opt);
        return r.ExitCode == 0 ? std::string() : "snmptrap failed (is package snmp installed?): " + r.Out;
    }
    // The datagram snmptrap makes for these arguments, caught on a socket of the test.
    std::string Capture(const std::vector<std::string>& args) {
        UdpSocket catcher;
        const std::string error = SnmpTrap(catcher.Port(), args);
        EXPECT_EQ(error, "");
        return catcher.Receive(10000);
    }

    std::string Log(const std::string& name) { return jovtest::ReadFile(dir_.File(name)); }

    TempDir dir_;
    uint16_t trapPort_ = 0;
    std::unique_ptr<PeerProcess> server_, console_;
    std::unique_ptr<AgentProcess> agent_;
};

// v1: agent address, enterprise, generic, specific, uptime, one varbind.
std::vector<std::string> V1(const std::string& agentAddress, const std::string& specific,
                            const std::string& community = "public") {
    return {"-v", "1", community, "1.3.6.1.4.1.8072", agentAddress, "6", specific, "4242",
            "1.3.6.1.4.1.8072.1.0", "s", "fan failed"};
}
// v2c: uptime of more than 2^31 hundredths, the trap OID and one varbind.
std::vector<std::string> V2(const std::string& trapOid, const std::string& community = "public",
                            const std::string& varOid = "1.3.6.1.4.1.2021.1.0", const std::string& value = "5") {
    return {"-v", "2c", community, "3000000000", trapOid, varOid, "i", value};
}

TEST_F(TrapsE2E, ExactlyTheMatchingTrapsReachTheServerUnchanged) {
    StartAgent();
    Block byRange;  // v1 agents in a range
    byRange.hostMode = "1";
    byRange.hosts = "10.0.0.1-10.0.0.50%0D%0A10.9.9.9";
    Block bySpecific;  // enterprise-specific trap 5 of enterprise 9
    bySpecific.useTypes = "1";
    bySpecific.types = "0000001";
    bySpecific.specificMode = "1";
    bySpecific.specifics = "5";
    bySpecific.enterpriseMode = "1";
    bySpecific.enterprises = "1.3.6.1.4.1.9";
    Block linkDown;  // linkDown with the community "public"
    linkDown.useTypes = "1";
    linkDown.types = "0010000";
    linkDown.checkCommunity = "1";
    linkDown.community = "public";
    Block varbind;  // a varbind under enterprise 2021 above 80
    varbind.checkVarbind = "1";
    varbind.varbindOid = "1.3.6.1.4.1.2021*";
    varbind.conditionMode = "1";
    varbind.conditionValue = "80";
    Send(*server_, "TEST-SNMPTraps",
         "1\n4\n" + Rule(10, byRange) + "\n" + Rule(11, bySpecific) + "\n" + Rule(12, linkDown) + "\n" +
             Rule(13, varbind));
    ASSERT_TRUE(ExpectOpened()) << agent_->Output();

    struct Trap {
        std::vector<std::string> args;
        bool matches;
    } traps[] = {
        {V1("10.0.0.7", "1"), true},                                       // in the range
        {V1("10.0.0.99", "1"), false},                                     // outside it
        {V2("1.3.6.1.4.1.9.0.5"), true},                                   // specific 5 of enterprise 9
        {V2("1.3.6.1.4.1.9.0.6"), false},                                  // specific 6
        {V2("1.3.6.1.6.3.1.1.5.3"), true},                                 // linkDown, public
        {V2("1.3.6.1.6.3.1.1.5.3", "other"), false},                       // linkDown, other community
        {V2("1.3.6.1.6.3.1.1.5.4"), false},                                // linkUp
        {V2("1.3.6.1.4.1.2021.0.1", "public", "1.3.6.1.4.1.2021.1.0", "95"), true},  // above 80
        {V2("1.3.6.1.4.1.2021.0.1", "public", "1.3.6.1.4.1.2021.1.0", "50"), false},
        {V1("10.9.9.9", "2"), true},                                       // the last trap, matching
    };
    std::vector<std::string> expected;  // the datagrams snmptrap makes, v2c without request id
    for (const auto& t : traps) {
        if (!t.matches) continue;
        const std::string d = Capture(t.args);
        ASSERT_FALSE(d.empty());
        expected.push_back(t.args[1] == "1" ? d : WithoutRequestId(d));
    }
    for (const auto& t : traps) ASSERT_EQ(SnmpTrap(trapPort_, t.args), "");

    // The traps arrive in the order sent: a non-matching one forwarded would show up before
    // the last one.
    for (size_t i = 0; i < expected.size(); ++i) {
        const std::string m = Expect(*server_, "^jovcSNMPTrap\\n");
        ASSERT_THAT(m, StartsWith("jovcSNMPTrap\n127.0.0.1\n")) << i << agent_->Output();
        const Forwarded f = ParseForwarded(m);
        EXPECT_EQ(f.length, std::to_string(f.datagram.size()));
        EXPECT_EQ(m, "jovcSNMPTrap\n127.0.0.1\n" + f.length + "\n" + f.datagram + "\n\r");
        const bool v1 = static_cast<uint8_t>(f.datagram.at(4)) == 0;  // the version INTEGER's value
        EXPECT_EQ(v1 ? f.datagram : WithoutRequestId(f.datagram), expected[i]) << "trap " << i;
    }
    EXPECT_EQ(server_->Cmd("nothing 1 ^jovcSNMPTrap\\n"), "OK");
    EXPECT_EQ(server_->Cmd("errors"), "OK");
    EXPECT_TRUE(jovtest::WaitFor([&] { return agent_->Output().find("SNMP Trap Receiver rules : 4") != std::string::npos; },
                                 20000))
        << agent_->Output();
    EXPECT_THAT(agent_->Output(), HasSubstr("SNMP Trap Receiver status: Listening"));
    EXPECT_THAT(Log("ok.log"), HasSubstr("SNMP Trap Listener: UDP port #" + std::to_string(trapPort_) +
                                         " opened for listening"));

    // An empty list closes the port for good.
    Send(*server_, "TEST-SNMPTraps", "1\n0");
    EXPECT_TRUE(jovtest::WaitFor([&] { return UdpPortFree(trapPort_); }, 20000));
    EXPECT_TRUE(jovtest::WaitFor([&] { return Log("ok.log").find("UDP port closed") != std::string::npos; }, 20000));
}

TEST_F(TrapsE2E, AnExpressionOverAVarbindTheTrapLacksForwardsNothing) {
    StartAgent();
    Block below100, not5;
    below100.checkVarbind = not5.checkVarbind = "1";
    below100.varbindOid = not5.varbindOid = "trexprmode";
    below100.conditionValue = "%1.3.6.1.4.1.99999.1% < 100";
    not5.conditionValue = "%1.3.6.1.4.1.99999.1% <> 5";
    Send(*server_, "TEST-SNMPTraps", "1\n2\n" + Rule(1, below100) + "\n" + Rule(2, not5));
    ASSERT_TRUE(ExpectOpened()) << agent_->Output();

    // Without the varbind, v1 and v2c; then one that carries it, the only one to arrive.
    const auto with = V2("1.3.6.1.4.1.99999.0.1", "public", "1.3.6.1.4.1.99999.1", "50");
    const std::string expected = WithoutRequestId(Capture(with));
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(SnmpTrap(trapPort_, V1("10.0.0.7", "1")), "");
    ASSERT_EQ(SnmpTrap(trapPort_, V2("1.3.6.1.4.1.99999.0.1")), "");
    ASSERT_EQ(SnmpTrap(trapPort_, with), "");
    const Forwarded f = ParseForwarded(Expect(*server_, "^jovcSNMPTrap\\n"));
    EXPECT_EQ(WithoutRequestId(f.datagram), expected) << agent_->Output();
    EXPECT_EQ(server_->Cmd("nothing 1 ^jovcSNMPTrap\\n"), "OK");
}

// An SNMPv1 trap of the given size in bytes: one OCTET STRING varbind fills it.
std::string BigV1Trap(size_t size) {
    auto tlv = [](uint8_t tag, const std::string& content) {
        std::string len;
        for (size_t n = content.size(); n > 0; n >>= 8) len.insert(len.begin(), static_cast<char>(n & 0xFF));
        if (content.size() < 0x80) len = std::string(1, static_cast<char>(content.size()));
        else len.insert(len.begin(), static_cast<char>(0x80 | len.size()));
        return static_cast<char>(tag) + len + content;
    };
    auto build = [&](size_t fill) {
        const std::string varbind =
            tlv(0x30, tlv(0x06, std::string("\x2b\x06\x01\x04\x01\x09\x01", 7)) + tlv(0x04, std::string(fill, 'x')));
        const std::string pdu = tlv(0x06, std::string("\x2b\x06\x01\x04\x01\x09", 6)) +
                                tlv(0x40, std::string("\x0a\x00\x00\x07", 4)) + tlv(0x02, std::string(1, 6)) +
                                tlv(0x02, std::string(1, 5)) + tlv(0x43, std::string(1, 100)) + tlv(0x30, varbind);
        return tlv(0x30, tlv(0x02, std::string(1, 0)) + tlv(0x04, "public") + tlv(0xA4, pdu));
    };
    return build(size - (build(size).size() - size));
}

TEST_F(TrapsE2E, ADatagramAbove8191BytesIsForwardedCutTo8191) {
    StartAgent();
    Block any;
    Send(*server_, "TEST-SNMPTraps", "1\n1\n" + Rule(1, any));
    ASSERT_TRUE(ExpectOpened()) << agent_->Output();
    const std::string big = BigV1Trap(9000);
    ASSERT_EQ(big.size(), 9000u);
    UdpSocket sender;
    ASSERT_TRUE(sender.SendTo(trapPort_, big));
    const std::string m = Expect(*server_, "^jovcSNMPTrap\\n");
    EXPECT_EQ(m, "jovcSNMPTrap\n127.0.0.1\n8191\n" + big.substr(0, 8191) + "\n\r") << agent_->Output();
}

TEST_F(TrapsE2E, RateLimitPausesAndReopensTheListener) {
    StartAgent();
    // At most 3 traps a minute; a pause of 2 seconds.
    Send(*server_, "jovTrapListenerParams", "1\n3\n" + SpanStamp(60) + "\n1\n" + SpanStamp(2));
    Block any;
    Send(*server_, "TEST-SNMPTraps", "1\n1\n" + Rule(1, any));
    ASSERT_TRUE(ExpectOpened()) << agent_->Output();

    for (int i = 0; i < 4; ++i) ASSERT_EQ(SnmpTrap(trapPort_, V1("10.0.0.7", std::to_string(i))), "");
    EXPECT_EQ(Expect(*server_, "^jovcSNMPTrapAppEvent\\n1\\n"), "jovcSNMPTrapAppEvent\n1\nToo many traps received\n\r")
        << agent_->Output();
    // Three forwarded, the fourth dropped with the pause.
    for (int i = 0; i < 3; ++i) EXPECT_THAT(Expect(*server_, "^jovcSNMPTrap\\n", 5), StartsWith("jovcSNMPTrap\n"));
    EXPECT_EQ(server_->Cmd("nothing 0.5 ^jovcSNMPTrap\\n"), "OK");
    const std::string bad = Log("bad.log");
    EXPECT_THAT(bad, HasSubstr("Too many traps received ("));
    EXPECT_THAT(bad, HasSubstr("Trap listener will be disabled for the next 2 sec"));

    // The pause ends: the port opens again and traps are forwarded.
    ASSERT_TRUE(ExpectOpened()) << agent_->Output();
    ASSERT_EQ(SnmpTrap(trapPort_, V1("10.0.0.7", "9")), "");
    EXPECT_THAT(Expect(*server_, "^jovcSNMPTrap\\n"), StartsWith("jovcSNMPTrap\n127.0.0.1\n"));
}

TEST_F(TrapsE2E, SettingsSwitchOpensAndClosesThePort) {
    StartAgent(true);
    Block any;
    Send(*server_, "TEST-SNMPTraps", "1\n1\n" + Rule(1, any));
    ASSERT_TRUE(ExpectOpened()) << agent_->Output();
    EXPECT_FALSE(UdpPortFree(trapPort_));

    Send(*console_, "SetSettings", "SNMP Trap test=0\n");
    EXPECT_EQ(Expect(*console_, "^200"), "200\n\n\r");
    EXPECT_EQ(Expect(*server_, "^jovcSNMPTrapAppEvent\\n1\\n"),
              "jovcSNMPTrapAppEvent\n1\n600 - operation is not allowed\n\r");
    EXPECT_TRUE(jovtest::WaitFor([&] { return UdpPortFree(trapPort_); }, 20000));
    // Rules that arrive while the switch is off do not open the port.
    Send(*server_, "TEST-SNMPTraps", "0\n1\n" + Rule(2, any));
    EXPECT_EQ(Expect(*server_, "^jovcSNMPTrapAppEvent\\n1\\n"),
              "jovcSNMPTrapAppEvent\n1\n600 - operation is not allowed\n\r");
    EXPECT_TRUE(UdpPortFree(trapPort_));

    Send(*console_, "SetSettings", "SNMP Trap test=1\n");
    EXPECT_EQ(Expect(*console_, "^200"), "200\n\n\r");
    ASSERT_TRUE(ExpectOpened()) << agent_->Output();
    EXPECT_FALSE(UdpPortFree(trapPort_));
    ASSERT_EQ(SnmpTrap(trapPort_, V2("1.3.6.1.6.3.1.1.5.1")), "");
    EXPECT_THAT(Expect(*server_, "^jovcSNMPTrap\\n"), StartsWith("jovcSNMPTrap\n127.0.0.1\n"));
}

TEST_F(TrapsE2E, APortInUseIsReportedUntilTheNextRules) {
    StartAgent();
    Block any;
    {
        UdpSocket holder(trapPort_);
        ASSERT_TRUE(holder.Bound());
        Send(*server_, "TEST-SNMPTraps", "1\n1\n" + Rule(1, any));
        EXPECT_EQ(Expect(*server_, "^jovcSNMPTrapAppEvent\\n1\\n"),
                  "jovcSNMPTrapAppEvent\n1\nCannot open server socket\n\r");
        EXPECT_TRUE(jovtest::WaitFor([&] { return Log("bad.log").find("SNMP Trap Listener. Listen error: ") != std::string::npos; },
                                     20000));
    }
    // More rules: the listener tries again.
    Send(*server_, "TEST-SNMPTraps", "0\n1\n" + Rule(2, any));
    ASSERT_TRUE(ExpectOpened()) << agent_->Output();
    ASSERT_EQ(SnmpTrap(trapPort_, V1("10.0.0.7", "1")), "");
    EXPECT_THAT(Expect(*server_, "^jovcSNMPTrap\\n"), StartsWith("jovcSNMPTrap\n127.0.0.1\n"));
}

TEST_F(TrapsE2E, SnmpTrapActionReachesSnmptrapd) {
    jov::test_support::SnmptrapdPeer trapd;
    ASSERT_TRUE(trapd.Start()) << trapd.Error();
    StartAgent();
    ASSERT_EQ(server_->Cmd("action 1 2 3 1 label ACT-SNMPTrap " +
                           jovtest::Escape("127.0.0.1\npublic\n10.20.30.40\n1.3.6.1.4.1.8072.9\n6\n17\n"
                                           "1.3.6.1.4.1.8072.9.1.0\ndisk%0D%0Afull\n4\n" +
                                           std::to_string(trapd.Port()))),
              "OK");
    EXPECT_EQ(Expect(*server_, "^jovcActionRes"), "jovcActionRes\n1\n1\n2\n3\nlabel\n200\nTrap has been sent\n\r");
    std::string log;
    jovtest::WaitFor([&] { return (log = trapd.Traps()).find("8072.9.1.0") != std::string::npos; }, 20000);
    EXPECT_THAT(log, HasSubstr(".1.3.6.1.4.1.8072.9")) << trapd.Log();
    EXPECT_THAT(log, HasSubstr("10.20.30.40"));
    EXPECT_THAT(log, HasSubstr("Enterprise Specific Trap (17)"));
    EXPECT_THAT(log, HasSubstr(".1.3.6.1.4.1.8072.9.1.0 = STRING: \"disk\r\nfull\""));

}

}  // namespace

// Every request whose wait comes from its own numbers (time limits, tries, counts, pauses)
// refuses numbers that would keep its worker beyond the wait ceiling, before it sends anything;
// the requests that wait on no such number are named with the reason.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "requests/handler_contract.h"
#include "requests/registry.h"
#include "support/udp_socket.h"
#include "support/switches_on.h"

using namespace jov;

namespace {

// A TCP port on loopback that counts the connections made to it, without accepting them.
class TcpListener {
public:
    TcpListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~TcpListener() { ::close(fd_); }
    uint16_t Port() const { return port_; }
    bool Connected() {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return false;
        ::close(c);
        return true;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

constexpr const char* kMax = "2147483647";

struct Case {
    const char* Name;  // the row's request name
    std::string Params;
    const char* What;
};

// SNMP target lines (version 0 or 1: twelve lines; 3: fourteen) with the given numbers.
std::string Target(uint16_t port, const std::string& timeoutMs, const std::string& tries,
                   int version = 0) {
    std::string t = "127.0.0.1\n" + std::to_string(port) + "\n" + timeoutMs + "\n" + tries + "\n" +
                    std::to_string(version) + "\npublic\n0\n\n0\n\n\n0\n";
    if (version >= 2) t += "\n\n";
    return t;
}

// Each bad shape of the SNMP target lines, for a request that reads them at `before`.
void AddSnmpTargetCases(std::vector<Case>& cases, const char* name, uint16_t port,
                        const std::string& before, const std::string& after) {
    cases.push_back({name, before + Target(port, kMax, "1") + after, "one try of 24.8 days"});
    cases.push_back({name, before + Target(port, "1000", "100000") + after, "100000 tries"});
    cases.push_back({name, before + Target(port, "1000", "-1") + after, "negative tries"});
    cases.push_back({name, before + Target(port, "250000", "1", 3) + after,
                     "SNMPv3: two discoveries and the request, 250 s each"});
}

std::vector<Case> CeilingCases(uint16_t udp, uint16_t tcp) {
    const std::string u = std::to_string(udp), t = std::to_string(tcp);
    const std::string max = kMax;
    std::vector<Case> c = {
        {"TEST-Ping", "1\n127.0.0.1\n" + max + "\n32\n1\n", "one packet's time limit"},
        {"TEST-Ping", "1\n127.0.0.1\n1000\n32\n100000\n0\n1000", "count x (limit + interval)"},
        {"TEST-Trace", "127.0.0.1\n" + max + "\n30\n32\n3\n5\n30", "hops x tries x limit"},
        {"TEST-Trace", "127.0.0.1\n10000\n255\n32\n1000\n5\n30", "hops x tries x limit"},
        {"TEST-ipmiPing", "1\n127.0.0.1\n" + u + "\n" + max + "\n1\n0", "one ping's limit"},
        {"TEST-ipmiPing", "1\n127.0.0.1\n" + u + "\n1000\n1000\n1000", "count x (1 s + interval)"},
        {"TEST-TCP", "127.0.0.1\n" + t + "\n" + max + "\nhello\n100", "connect/send/answer limit"},
        {"TEST-UDP", "127.0.0.1\n" + u + "\n1000\n100000\nhello\n100", "tries x 1 s"},
        {"TEST-SMTP", "127.0.0.1\n" + t + "\n" + max + "\n", "eight waits of the limit"},
        {"TEST-DNS", "0\n127.0.0.1\n" + u + "\n0\n" + max + "\n1\n1\nexample.org", "limit"},
        {"TEST-RADIUS", "127.0.0.1\n" + u + "\n" + max + "\nuser\npass\nsecret", "limit in s"},
        {"TEST-DHCP", "127.0.0.1\n" + max + "\n\n1", "three waits of the limit"},
        {"TEST-DICOM", "127.0.0.1\n" + t + "\n" + max + "\nCALLED\nCALLING", "seven waits"},
        {"TEST-NTP", "127.0.0.1\n" + u + "\n" + max + "\n1", "limit in s"},
        {"TEST-NTP", "127.0.0.1\n" + u + "\n1\n100000", "tries x 1 s"},
        {"TEST-ipmi", "0\n127.0.0.1\n" + u + "\nuser\npass\n" + max + "\n1\n4\n1\n1\n1\n0\n\n0\n0\n0",
         "session exchanges x limit"},
        {"TEST-ipmi", "1\n127.0.0.1\n" + u + "\nuser\npass\n1000\n100000\n4\n1\n1\n1\n0\n\n0\n0\n0",
         "session exchanges x tries"},
        {"TEST-ipmi", "2\n127.0.0.1\n" + u + "\nuser\npass\n1000\n-1\n4\n1\n1\n1\n0\n\n0\n0\n0",
         "negative retries"},
        {"TEST-SNMP3", "127.0.0.1\n" + u + "\n1000\n100000\n100\n1\n0\npublic\n%30%00",
         "raw relay: tries x 1 s"},
        {"TEST-SNMP3", "127.0.0.1\n" + u + "\n" + max + "\n1\n100\n0\n1\npublic\n0\n\n0\n\n\n1.3.6.1.2.1.1.3.0\n0",
         "GET: one try of the limit"},
        {"TEST-SNMP3", "127.0.0.1\n" + u + "\n1000\n-1\n100\n0\n1\npublic\n0\n\n0\n\n\n1.3.6.1.2.1.1.3.0\n0",
         "negative tries"},
        {"TEST-SNMP3", "127.0.0.1\n" + u + "\n250000\n1\n100\n0\n3\nuser\n0\n\n0\n\n\n1.3.6.1.2.1.1.3.0\n0\n\n",
         "SNMPv3 GET: three exchanges"},
        {"TEST-Traffic", "127.0.0.1\n" + u + "\npublic\n" + max + "\n1\n1\n0\n0", "one try"},
        {"TEST-Traffic", "127.0.0.1\n" + u + "\npublic\n1000\n100000\n1\n0\n0", "tries"},
        {"GetNetworkInterfaces", "127.0.0.1\n" + u + "\npublic\n" + max + "\n1\n0", "one try"},
        {"GetNetworkInterfaces", "127.0.0.1\n" + u + "\npublic\n1000\n100000\n0", "tries"},
        {"getsysinfo1", "1\n127.0.0.1\n" + u + "\n" + max + "\n1\n0\npublic\n\n\n\n\n111111",
         "one try"},
        {"getsysinfo1", "1\n127.0.0.1\n" + u + "\n1000\n100000\n0\npublic\n\n\n\n\n111111",
         "tries"},
        {"ACT-TCPUDPsend", "127.0.0.1\n" + u + "\n1\nfirst\n" + max + "\nsecond",
         "pause before the second data"},
    };
    AddSnmpTargetCases(c, "TEST-SNMPTable", udp, "", "\n1.3.6.1.2.1.2.2.1.2\n10\n0\n");
    AddSnmpTargetCases(c, "TEST-NIS", udp, "", "0\n1\n");
    AddSnmpTargetCases(c, "GetInterfacesTraffic", udp, "2\n", "");
    AddSnmpTargetCases(c, "TEST-Memory", udp, "4\n0\n", "");
    AddSnmpTargetCases(c, "TEST-CPUs", udp, "", "4\n0\n");
    AddSnmpTargetCases(c, "TEST-DiskSpaceS", udp, "4\n", "0\n1\n0\n0\n0\n\n");
    AddSnmpTargetCases(c, "TEST-ProcSNMP", udp, "", "sshd\n");
    AddSnmpTargetCases(c, "GetProcListSNMP", udp, "", "20\n");
    AddSnmpTargetCases(c, "TEST-NETAPP", udp, "0\n", "");
    AddSnmpTargetCases(c, "TEST_CISCO", udp, "0\n", "11\n0\n");
    AddSnmpTargetCases(c, "TEST_JUNIPER", udp, "0\n", "");
    AddSnmpTargetCases(c, "TEST_UPS", udp, "", "0\n0\n");
    AddSnmpTargetCases(c, "TEST-SYN", udp, "", "0\n0\n0\n0\n");
    AddSnmpTargetCases(c, "TEST-QNAP", udp, "", "0\n0\n");
    AddSnmpTargetCases(c, "TEST-BigIP", udp, "", "0\n0\n0\n0\n");
    AddSnmpTargetCases(c, "TEST-NScaler", udp, "", "0\n0\n0\n0\n");
    return c;
}

// Built requests that wait on no number of their own, each with the reason.
const std::map<std::string_view, const char*> kExempt = {
    {"ACT-Syslog", "sends one datagram and waits for no answer"},
    {"ACT-SNMPTrap", "sends one trap and waits for no answer"},
    {"ACT-SNMPSet", "the sender's own 5 s and one try; no request line sets a wait"},
    {"ACT-ExternalCmd", "a program run with its own time limit, ended at it"},
    {"TEST-ExternalPrg", "a program run with its own time limit, ended at it"},
    {"TEST-ShellScript", "a script run with its own time limit, ended at it"},
    {"GetProcessesList", "the process list's fixed 15 s limit"},
    {"GetFilesList", "a local folder listing"},
    {"GetInfo", "the agent's own information"},
    {"getsysinfo2", "a fixed text"},
    {"TEST-FolderSize", "a local file check"},
    {"TEST-FileExists", "a local file check"},
    {"TEST-FileHash", "a local file check"},
    {"TEST-FileCompare", "a local file check"},
    {"TEST-CountFiles", "a local file check"},
    {"TEST-TextLog2", "a local text-log search"},
    {"TEST-TextLog3", "a local text-log search"},
    {"TEST-UNC", "a local folder check"},
    {"TEST-Process", "the local process list"},
    {"TEST-CPU", "the local processor counters"},
};

class WaitCeiling : public jovtest::AllSwitchesOn {};

std::string RunRow(const TRequestRow& row, const std::string& params) {
    std::string reply;
    TTestHostRec rec;
    if (row.TestHandler) {
        RunRequest(row, reply, params, rec);
    } else {
        RunRequest(row, reply, params);
    }
    return reply;
}

}  // namespace

TEST_F(WaitCeiling, ExtremeNumbersAreRefusedBeforeAnythingIsSent) {
    jovtest::UdpSocket udp;
    ASSERT_TRUE(udp.Bound());
    TcpListener tcp;
    for (const Case& c : CeilingCases(udp.Port(), tcp.Port())) {
        SCOPED_TRACE(std::string(c.Name) + ": " + c.What);
        for (const auto kind : {TRequestKind::Test, TRequestKind::Action, TRequestKind::Service}) {
            const TRequestRow* row = FindRequest(kind, c.Name);
            if (row == nullptr || !row->Built()) continue;
            EXPECT_EQ(RunRow(*row, c.Params), kWrongParameter) << c.Params;
            EXPECT_EQ(udp.Receive(0), "");
            EXPECT_FALSE(tcp.Connected());
        }
    }
}

TEST_F(WaitCeiling, EveryBuiltRequestIsBoundedOrNamedExempt) {
    std::map<std::string_view, bool> bounded;
    for (const Case& c : CeilingCases(1, 1)) bounded[c.Name] = true;
    for (const auto& row : RequestRows()) {
        if (!row.Built()) continue;
        const bool exempt = kExempt.count(row.Name) > 0;
        EXPECT_TRUE(bounded.count(row.Name) > 0 || exempt) << row.Name << " is not classified";
        EXPECT_FALSE(bounded.count(row.Name) > 0 && exempt) << row.Name;
    }
    for (const auto& [name, reason] : kExempt) {
        bool known = false;
        for (const auto& row : RequestRows()) known = known || (row.Name == name && row.Built());
        EXPECT_TRUE(known) << name << " (" << reason << ") is no built request";
    }
}

// Numbers just within the ceiling still run: the check refuses only what lies beyond it.
TEST(WaitCeilingRule, ProductsSaturateAndNegativeFactorsCountAsNoWait) {
    EXPECT_TRUE(WithinWaitCeiling(WaitProductMs({600, 1000})));
    EXPECT_FALSE(WithinWaitCeiling(WaitProductMs({601, 1000})));
    EXPECT_FALSE(WithinWaitCeiling(WaitProductMs({255, 2147483647, 2147483647})));
    EXPECT_EQ(WaitProductMs({-1, 2147483647}), 0);
    EXPECT_EQ(UdpWaitMs(999), 1000);
    EXPECT_EQ(UdpWaitMs(2500), 2000);
    TSnmpToolRec rec;
    rec.Timeout = 200000;
    rec.Retries = 3;
    EXPECT_TRUE(WithinWaitCeiling(SnmpRequestWaitMs(rec)));
    rec.Version = 3;  // two discovery exchanges come first
    EXPECT_FALSE(WithinWaitCeiling(SnmpRequestWaitMs(rec)));
}

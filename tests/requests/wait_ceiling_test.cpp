// Every request whose wait comes from its own numbers (time limits, tries, counts, pauses)
// runs ordinary numbers, ending at its deadline, and refuses before it sends anything only the
// numbers that can never be honoured within the wait ceiling; the requests that wait on no such
// number are named with the reason.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "requests/handler_contract.h"
#include "net/request_deadline.h"
#include "requests/registry.h"
#include "support/udp_socket.h"
#include "support/switches_on.h"

using namespace jov;

namespace {

// A TCP port on loopback that counts the connections made to it, without accepting them.
class TcpListener {
public:
    // Binds to a loopback address with a zero port, so the kernel picks any free port. getsockname
    // then reads that choice back into `port_`.
    TcpListener() {
        // SOCK_NONBLOCK makes the accept in Connected return at once when nothing is pending, so a
        // check never stalls the test.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        // `a` is reused as the output buffer, so `len` must start at its full size for getsockname
        // to fill it.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        // The port arrives in network byte order. ntohs turns it into the number the request lines
        // carry.
        port_ = ntohs(a.sin_port);
    }
    // Closing the listening socket also drops any connections still queued on it.
    ~TcpListener() { ::close(fd_); }
    uint16_t Port() const { return port_; }
    // Takes one pending connection and closes it, and reports whether one was waiting. Each call
    // uses up one connection, so calling it in a loop empties the queue.
    bool Connected() {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return false;
        ::close(c);
        return true;
    }

private:
    // Stays -1 only if socket() fails; the constructor overwrites it.
    int fd_ = -1;
    // Filled in by the constructor from getsockname, never set later.
    uint16_t port_ = 0;
};

constexpr const char* kMax = "2147483647";

// One request run with numbers that must be refused. `What` names the number that breaks the
// ceiling and shows in SCOPED_TRACE.
struct Case {
    // Looked up with FindRequest under each of the three request kinds.
    const char* Name;  // the row's request name
    // The request's lines joined by LF, exactly as the row receives them.
    std::string Params;
    // Text only for the failure trace; it does not affect the run.
    const char* What;
};

// SNMP target lines (version 0 or 1: twelve lines; 3: fourteen) with the given numbers.
std::string Target(uint16_t port, const std::string& timeoutMs, const std::string& tries,
                   int version = 0) {
    // Lines in order: host, port, limit in ms, tries, version, community "public", then seven
    // fixed lines. With version 0 that gives twelve lines.
    std::string t = "127.0.0.1\n" + std::to_string(port) + "\n" + timeoutMs + "\n" + tries + "\n" +
                    std::to_string(version) + "\npublic\n0\n\n0\n\n\n0\n";
    // Any version of 2 or more gets the two extra lines, so version 2 also yields fourteen lines.
    if (version >= 2) t += "\n\n";
    // Returned without the `before` and `after` lines; the callers wrap it.
    return t;
}

// The requests that read the SNMP target lines, with the lines before and after them.
struct SnmpLayout {
    // Request name, looked up the same way as in Case.
    const char* Name;
    // Lines placed ahead of the target lines.
    const char* Before;
    // Lines placed after the target lines.
    const char* After;
};
// Shared by CeilingCases and Bounds, so every request listed here gets the same four extreme cases
// and four bound pairs.
const SnmpLayout kSnmpLayouts[] = {
    {"TEST-SNMPTable", "", "\n1.3.6.1.2.1.2.2.1.2\n10\n0\n"},
    {"TEST-NIS", "", "0\n1\n"},
    {"GetInterfacesTraffic", "2\n", ""},
    {"TEST-Memory", "4\n0\n", ""},
    {"TEST-CPUs", "", "4\n0\n"},
    {"TEST-DiskSpaceS", "4\n", "0\n1\n0\n0\n0\n\n"},
    {"TEST-ProcSNMP", "", "sshd\n"},
    {"GetProcListSNMP", "", "20\n"},
    {"TEST-NETAPP", "0\n", ""},
    {"TEST_CISCO", "0\n", "11\n0\n"},
    {"TEST_JUNIPER", "0\n", ""},
    {"TEST_UPS", "", "0\n0\n"},
    {"TEST-SYN", "", "0\n0\n0\n0\n"},
    {"TEST-QNAP", "", "0\n0\n"},
    {"TEST-BigIP", "", "0\n0\n0\n0\n"},
    {"TEST-NScaler", "", "0\n0\n0\n0\n"},
};

// Each bad shape of the SNMP target lines, for a request that reads them at `before`.
void AddSnmpTargetCases(std::vector<Case>& cases, const char* name, uint16_t port,
                        const std::string& before, const std::string& after) {
    // One try with a kMax ms limit: a single wait of about 24.8 days.
    cases.push_back({name, before + Target(port, kMax, "1") + after, "one try of 24.8 days"});
    // 100000 tries of 1 s make 100000 s, far above the 600000 ms ceiling.
    cases.push_back({name, before + Target(port, "1000", "100000") + after, "100000 tries"});
    // A negative try count must be refused, just like the zero tries in AddSnmpTargetBounds.
    cases.push_back({name, before + Target(port, "1000", "-1") + after, "negative tries"});
    // Version 3 with 250 s: two discoveries plus the request make 3 × 250 s = 750 s, which is
    // above 600 s.
    cases.push_back({name, before + Target(port, "250000", "1", 3) + after,
                     "SNMPv3: two discoveries and the request, 250 s each"});
}

// `udp` and `tcp` are the test's own sockets, so anything a request sends shows up there. Callers
// that only need the names pass 1 and 1.
std::vector<Case> CeilingCases(uint16_t udp, uint16_t tcp) {
    const std::string u = std::to_string(udp), t = std::to_string(tcp);
    // Kept as a std::string so `"literal" + max` concatenates; two raw char pointers cannot be
    // added.
    const std::string max = kMax;
    // Each row breaks the ceiling with one number. Example: the second TEST-Ping row is 100000
    // packets of a 1000 ms limit plus a 1000 ms interval, 200000 s in all.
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
    // Adds the four SNMP target cases for each layout after the hand-written rows.
    for (const SnmpLayout& l : kSnmpLayouts) AddSnmpTargetCases(c, l.Name, udp, l.Before, l.After);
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

// Rows with a TestHandler get a fresh TTestHostRec and use that overload; the others run without
// one. Only the reply text is returned.
std::string RunRow(const TRequestRow& row, const std::string& params) {
    std::string reply;
    // A new record for each run, so nothing carries over between rows.
    TTestHostRec rec;
    if (row.TestHandler) {
        RunRequest(row, reply, params, rec);
    } else {
        RunRequest(row, reply, params);
    }
    return reply;
}

}  // namespace

class WaitCeiling : public jovtest::AllSwitchesOn {};

// Every case must get the kWrongParameter reply, and neither socket may see a datagram or a
// connection.
TEST_F(WaitCeiling, ExtremeNumbersAreRefusedBeforeAnythingIsSent) {
    jovtest::UdpSocket udp;
    ASSERT_TRUE(udp.Bound());
    TcpListener tcp;
    // The cases aim at these two sockets, so a request that sent anything before refusing would be
    // caught.
    for (const Case& c : CeilingCases(udp.Port(), tcp.Port())) {
        SCOPED_TRACE(std::string(c.Name) + ": " + c.What);
        // A name may exist under more than one kind; each built row is checked.
        for (const auto kind : {TRequestKind::Test, TRequestKind::Action, TRequestKind::Service}) {
            const TRequestRow* row = FindRequest(kind, c.Name);
            // Missing or unbuilt rows are skipped here. Whether a name is built at all is checked
            // in WaitBounds.
            if (row == nullptr || !row->Built()) continue;
            EXPECT_EQ(RunRow(*row, c.Params), kWrongParameter) << c.Params;
            // A zero wait reads only what has already arrived, which is enough because the request
            // has returned by now.
            EXPECT_EQ(udp.Receive(0), "");
            EXPECT_FALSE(tcp.Connected());
        }
    }
}

// Each built row must appear in CeilingCases or in kExempt, but not in both. Each exempt name must
// also be a built request, so the list cannot keep stale entries.
TEST_F(WaitCeiling, EveryBuiltRequestIsBoundedOrNamedExempt) {
    std::map<std::string_view, bool> bounded;
    // Ports 1 and 1 are enough, because only the names are read and nothing runs.
    for (const Case& c : CeilingCases(1, 1)) bounded[c.Name] = true;
    for (const auto& row : RequestRows()) {
        if (!row.Built()) continue;
        const bool exempt = kExempt.count(row.Name) > 0;
        EXPECT_TRUE(bounded.count(row.Name) > 0 || exempt) << row.Name << " is not classified";
        // Being in both lists would say a request waits on its numbers and also waits on none.
        EXPECT_FALSE(bounded.count(row.Name) > 0 && exempt) << row.Name;
    }
    for (const auto& [name, reason] : kExempt) {
        bool known = false;
        // The OR runs over all rows, so a name built under any kind counts as known.
        for (const auto& row : RequestRows()) known = known || (row.Name == name && row.Built());
        EXPECT_TRUE(known) << name << " (" << reason << ") is no built request";
    }
}

// Products far beyond the ceiling neither overflow nor turn negative.
TEST(WaitCeilingRule, ProductsSaturateAndNegativeFactorsCountAsNoWait) {
    // 600 × 1000 = 600000 ms is still within the ceiling, while 601 × 1000 is not. So the ceiling
    // is exactly 600000 ms.
    EXPECT_TRUE(WithinWaitCeiling(WaitProductMs({600, 1000})));
    EXPECT_FALSE(WithinWaitCeiling(WaitProductMs({601, 1000})));
    // 255 × (2^31−1)² is about 1.2e21, which is past the int64 range. The product must saturate
    // and still be refused.
    EXPECT_FALSE(WithinWaitCeiling(WaitProductMs({255, 2147483647, 2147483647})));
    // A negative factor makes the whole product 0, not a huge or negative wait.
    EXPECT_EQ(WaitProductMs({-1, 2147483647}), 0);
}

namespace {

// The largest ordinary numbers of a request, which must run, beside the smallest that can never
// be honoured, which must be refused.
struct Bound {
    // Request name, looked up under all three kinds.
    const char* Name;
    // Shown in SCOPED_TRACE to name which number the pair tests.
    const char* What;
    std::string Run;      // empty: no run side (the refusal has no neighbour that runs)
    // Lines that must get kWrongParameter. Empty means the pair has only a side that runs.
    std::string Refused;
};

// Adds four Run/Refused pairs for one SNMP layout, with the target lines placed between `before`
// and `after`.
void AddSnmpTargetBounds(std::vector<Bound>& b, const char* name, uint16_t port,
                         const std::string& before, const std::string& after) {
    // Captures `before`, `after` and `port` by reference. It is only called inside this function,
    // so they are still alive.
    auto target = [&](const char* limit, const char* tries, int version = 0) {
        return before + Target(port, limit, tries, version) + after;
    };
    // A limit in milliseconds waits whole seconds; SNMPv3 (a version of 2 or more) makes two
    // discovery exchanges before the request, each with the same tries and limit.
    b.push_back({name, "one try of 600 s", target("600999", "1"), target("601000", "1")});
    // 600 tries of 1 s reach the 600 s ceiling exactly; 601 tries go over it.
    b.push_back({name, "600 tries of 1 s", target("1000", "600"), target("1000", "601")});
    // Version 2 makes three exchanges: 3 × 200 s = 600 s runs, while 3 × 201 s = 603 s is refused.
    b.push_back({name, "SNMPv3: three exchanges of 200 s", target("200999", "1", 2),
                 target("201000", "1", 2)});
    // One try runs, but zero tries can never produce an answer and are refused.
    b.push_back({name, "no try", target("1000", "1"), target("1000", "0")});
}

// Each lambda builds one request's lines with only the tested numbers left open. Each line ends in
// LF.
std::vector<Bound> Bounds(uint16_t udp, uint16_t tcp) {
    const std::string u = std::to_string(udp), t = std::to_string(tcp);
    auto ping = [](const std::string& limit, const std::string& count, const std::string& interval) {
        return "0\n127.0.0.1\n" + limit + "\n32\n" + count + "\n0\n" + interval + "\n";
    };
    auto ipmiPing = [&](const std::string& limit, const std::string& count, const std::string& interval) {
        return "0\n127.0.0.1\n" + u + "\n" + limit + "\n" + count + "\n" + interval + "\n";
    };
    auto trace = [](const std::string& limit, const std::string& hops, const std::string& tries,
                    const std::string& errorHops) {
        return "127.0.0.1\n" + limit + "\n" + hops + "\n64\n" + tries + "\n" + errorHops + "\n250\n";
    };
    auto ipmi = [&](const std::string& mode, const std::string& limit, const std::string& tries) {
        return mode + "\n127.0.0.1\n" + u + "\nuser\npass\n" + limit + "\n" + tries +
               "\n4\n1\n1\n1\n0\n\n0\n0\n0\n";
    };
    auto udpTest = [&](const std::string& limit, const std::string& tries) {
        return "127.0.0.1\n" + u + "\n" + limit + "\n" + tries + "\nhello\n100\n";
    };
    auto ntp = [&](const std::string& limit, const std::string& tries) {
        return "127.0.0.1\n" + u + "\n" + limit + "\n" + tries + "\n";
    };
    auto snmpGet = [&](const std::string& limit, const std::string& tries, const std::string& version) {
        return "127.0.0.1\n" + u + "\n" + limit + "\n" + tries + "\n100\n0\n" + version +
               "\npublic\n0\n\n0\n\n\n1.3.6.1.2.1.1.3.0\n0\n\n\n";
    };
    auto raw = [&](const std::string& limit, const std::string& tries) {
        return "127.0.0.1\n" + u + "\n" + limit + "\n" + tries + "\n100\n1\n0\npublic\n%30%00\n";
    };
    auto traffic = [&](const std::string& limit, const std::string& tries) {
        return "127.0.0.1\n" + u + "\npublic\n" + limit + "\n" + tries + "\n1\n0\n0\n";
    };
    auto interfaces = [&](const std::string& limit, const std::string& tries) {
        return "127.0.0.1\n" + u + "\npublic\n" + limit + "\n" + tries + "\n0\n";
    };
    auto sysInfo = [&](const std::string& limit, const std::string& tries) {
        return "1\n127.0.0.1\n" + u + "\n" + limit + "\n" + tries + "\n0\npublic\n\n\n\n\n111111\n";
    };
    auto send = [&](const std::string& delay) {
        return "127.0.0.1\n" + u + "\n1\nfirst\n" + delay + "\nsecond\n";
    };
    // Example: TEST-Ping "count x pause" lets 600 pauses of 1000 ms run and refuses 601. Rows with
    // an empty Refused side hold settings that must run. For instance, 255 hops of 5000 ms must
    // run for TEST-Trace.
    std::vector<Bound> b = {
        {"TEST-Ping", "what a server sends", ping("5000", "100", "1001"), ""},
        {"TEST-Ping", "one packet's limit", ping("600000", "1", "0"), ping("600001", "1", "0")},
        {"TEST-Ping", "the pause", ping("1000", "1", "600000"), ping("1000", "1", "600001")},
        {"TEST-Ping", "count x pause", ping("5000", "600", "1000"), ping("5000", "601", "1000")},
        {"TEST-ipmiPing", "one ping's limit in whole seconds", ipmiPing("600999", "1", "0"),
         ipmiPing("601000", "1", "0")},
        {"TEST-ipmiPing", "count x pause", ipmiPing("5000", "600", "1000"), ipmiPing("5000", "601", "1000")},
        {"TEST-Trace", "the defaults", trace("5000", "255", "1", "32"), ""},
        {"TEST-Trace", "64 hops, 3 tries of 4 s", trace("4000", "64", "3", "32"), ""},
        {"TEST-Trace", "one try", trace("600000", "255", "1", "32"), trace("600001", "255", "1", "32")},
        {"TEST-Trace", "the tries of one hop", trace("200000", "255", "3", "32"),
         trace("200001", "255", "3", "32")},
        {"TEST-TCP", "connect, send and answer", "127.0.0.1\n" + t + "\n600000\nhello\n100\n",
         "127.0.0.1\n" + t + "\n600001\nhello\n100\n"},
        {"TEST-UDP", "one try in whole seconds", udpTest("600999", "1"), udpTest("601000", "1")},
        {"TEST-UDP", "tries", udpTest("1000", "600"), udpTest("1000", "601")},
        {"TEST-UDP", "no try", udpTest("1000", "1"), udpTest("1000", "0")},
        // A limit below zero waits a second a try, and its tries count at that.
        {"TEST-UDP", "tries of a negative limit", udpTest("-5000", "600"), udpTest("-5000", "601")},
        {"TEST-SMTP", "each step", "127.0.0.1\n" + t + "\n600000\n\n", "127.0.0.1\n" + t + "\n600001\n\n"},
        {"TEST-SMTP", "what a server sends", "127.0.0.1\n" + t + "\n120000\n\n", ""},
        {"TEST-DNS", "the limit in whole seconds", "0\n127.0.0.1\n" + u + "\n0\n600999\n1\n1\nexample.org\n",
         "0\n127.0.0.1\n" + u + "\n0\n601000\n1\n1\nexample.org\n"},
        {"TEST-RADIUS", "the limit in seconds", "127.0.0.1\n" + u + "\n600\nuser\npass\nsecret\n",
         "127.0.0.1\n" + u + "\n601\nuser\npass\nsecret\n"},
        {"TEST-DHCP", "each wait for answers", "127.0.0.1\n600000\n\n1\n", "127.0.0.1\n600001\n\n1\n"},
        {"TEST-DICOM", "each step", "127.0.0.1\n" + t + "\n600000\nCALLED\nCALLING\n",
         "127.0.0.1\n" + t + "\n600001\nCALLED\nCALLING\n"},
        {"TEST-DICOM", "what a server sends", "127.0.0.1\n" + t + "\n90000\nCALLED\nCALLING\n", ""},
        {"TEST-NTP", "one try in seconds", ntp("600", "1"), ntp("601", "1")},
        {"TEST-NTP", "tries", ntp("1", "600"), ntp("1", "601")},
        {"TEST-NTP", "no try", ntp("1", "1"), ntp("1", "0")},
        {"TEST-ipmi", "what a server sends: 3 tries of 30 s", ipmi("0", "30000", "3"), ""},
        {"TEST-ipmi", "the tries of one exchange", ipmi("0", "200000", "3"), ipmi("0", "200001", "3")},
        {"TEST-ipmi", "sensor reads: at least 3 tries", ipmi("1", "200000", "1"), ipmi("1", "200001", "1")},
        {"TEST-ipmi", "no try", ipmi("2", "1000", "1"), ipmi("2", "1000", "0")},
        {"TEST-SNMP3", "GET: one try", snmpGet("600999", "1", "1"), snmpGet("601000", "1", "1")},
        {"TEST-SNMP3", "GET: tries", snmpGet("1000", "600", "1"), snmpGet("1000", "601", "1")},
        {"TEST-SNMP3", "GET, SNMPv3: three exchanges", snmpGet("200999", "1", "3"), snmpGet("201000", "1", "3")},
        {"TEST-SNMP3", "raw relay: tries in whole seconds", raw("1000", "600"), raw("1000", "601")},
        {"TEST-SNMP3", "GET: tries of a negative limit", snmpGet("-5000", "600", "1"),
         snmpGet("-5000", "601", "1")},
        {"TEST-SNMP3", "raw relay: tries of a negative limit", raw("-1000", "600"), raw("-1000", "601")},
        {"TEST-Traffic", "one try", traffic("600999", "1"), traffic("601000", "1")},
        {"TEST-Traffic", "tries", traffic("1000", "600"), traffic("1000", "601")},
        {"GetNetworkInterfaces", "one try", interfaces("600999", "1"), interfaces("601000", "1")},
        {"GetNetworkInterfaces", "tries", interfaces("1000", "600"), interfaces("1000", "601")},
        {"getsysinfo1", "one try", sysInfo("600999", "1"), sysInfo("601000", "1")},
        {"getsysinfo1", "tries", sysInfo("1000", "600"), sysInfo("1000", "601")},
        {"ACT-TCPUDPsend", "the pause before the second data", send("600"), send("601")},
    };
    // The same layouts as the ceiling cases, so every SNMP request gets both its extreme cases and
    // its bounds.
    for (const SnmpLayout& l : kSnmpLayouts) AddSnmpTargetBounds(b, l.Name, udp, l.Before, l.After);
    return b;
}

}  // namespace

// The runner's clock moves on by a whole ceiling at every reading, so a request's deadline has
// passed the moment it is set: a request that runs then ends at once, at its first wait, with
// the answer it gives on a time-out there.
class WaitBounds : public jovtest::AllSwitchesOn {
protected:
    // The stepped clock is installed after the base SetUp and cleared before the base TearDown.
    void SetUp() override {
        AllSwitchesOn::SetUp();
        // Reading n returns the fixed base plus n ceilings. The first read gives the base; the
        // second is already 600000 ms later.
        SetRequestDeadlineClock([this] {
            return std::chrono::steady_clock::time_point(std::chrono::hours(1000)) +
                   std::chrono::milliseconds(kRequestWaitCeilingMs) * readings_++;
        });
    }
    void TearDown() override {
        // Set back to an empty clock, so the stepped clock does not stay in place after this test.
        SetRequestDeadlineClock({});
        AllSwitchesOn::TearDown();
    }
    // Counts the clock reads, one ceiling step for each read.
    int64_t readings_ = 0;
};

// Every built request name in Bounds must be found, and every name in CeilingCases must also
// appear in Bounds.
TEST_F(WaitBounds, OrdinaryNumbersRunAndOnlyThoseThatCanNeverBeHonouredAreRefused) {
    jovtest::UdpSocket udp;
    ASSERT_TRUE(udp.Bound());
    TcpListener tcp;
    // Marks each name that was found as a built request, for the final coverage check.
    std::map<std::string_view, bool> covered;
    for (const Bound& b : Bounds(udp.Port(), tcp.Port())) {
        SCOPED_TRACE(std::string(b.Name) + ": " + b.What);
        bool found = false;
        for (const auto kind : {TRequestKind::Test, TRequestKind::Action, TRequestKind::Service}) {
            const TRequestRow* row = FindRequest(kind, b.Name);
            if (row == nullptr || !row->Built()) continue;
            // The chained assignment marks the bound as found and the name as covered together.
            found = covered[b.Name] = true;
            // The refusal runs first, while the sockets are empty, so anything on them can only
            // come from the refused call.
            if (!b.Refused.empty()) {
                EXPECT_EQ(RunRow(*row, b.Refused), kWrongParameter) << b.Refused;
                EXPECT_EQ(udp.Receive(0), "") << "a refused request sends nothing";
                EXPECT_FALSE(tcp.Connected());
            }
            if (!b.Run.empty()) {
                const std::string reply = RunRow(*row, b.Run);
                // `rfind(..., 0) == 0` means the reply starts with "501\n"; the side that runs
                // must not.
                EXPECT_NE(reply.rfind("501\n", 0), 0u) << b.Run << "\n-> " << reply;
                EXPECT_FALSE(reply.empty());
            }
            // Drains what the run side sent, so it cannot be counted against the next bound's
            // refusal.
            while (!udp.Receive(0).empty()) {}
            // Accepts and closes every queued connection until Connected returns false.
            while (tcp.Connected()) {}
        }
        // Fails when the name is not built under any kind, so a bound cannot quietly test nothing.
        EXPECT_TRUE(found) << "no built request";
    }
    // Every request whose extreme numbers are refused has its ordinary bounds here too.
    for (const Case& c : CeilingCases(1, 1)) EXPECT_TRUE(covered.count(c.Name) > 0) << c.Name;
}

// A request that waited out its whole time for a worker: the network requests end at their
// first wait (above); a program or script is not started at all, since what it would do or
// report was asked for long ago, while the same request on time runs it; the local checks,
// which wait on nothing outside the host, still answer with the host as it is now.
TEST_F(WaitCeiling, AProgramOrScriptWhoseRequestWaitedOutItsTimeIsNotStarted) {
    // The process id keeps the folder apart from other runs sharing the gtest temp dir.
    const std::string dir = ::testing::TempDir() + "late_programs_" + std::to_string(::getpid());
    ASSERT_EQ(::system(("mkdir -p '" + dir + "'").c_str()), 0);
    // The file TEST-FileExists looks for at the end.
    const std::string ini = dir + "/present";
    ASSERT_EQ(::system(("touch '" + ini + "'").c_str()), 0);
    struct Late {
        const char* Name;
        std::string Params;  // leaves the file "ran" in dir when it runs
    };
    // The program each row runs creates "ran" in `dir`, so the file's presence shows that the
    // program was started.
    const std::string mark = "touch " + dir + "/ran";
    const Late cases[] = {
        {"TEST-ExternalPrg", mark + "\n" + dir + "\n0\n10000"},
        {"ACT-ExternalCmd", mark + "\n" + dir + "\n0\n10000"},
        {"TEST-ShellScript", "/bin/sh %script%\n" + mark + "\n\n10\n5"},
    };
    // Read once, so the late arrival and the on-time arrival are measured from the same instant.
    const auto arrival = RequestClockNow();
    // Each case is run once too late and then once on time, with the marker file checked after
    // each run.
    for (const Late& c : cases) {
        SCOPED_TRACE(c.Name);
        for (const auto kind : {TRequestKind::Test, TRequestKind::Action, TRequestKind::Service}) {
            const TRequestRow* row = FindRequest(kind, c.Name);
            if (row == nullptr || !row->Built()) continue;
            ::unlink((dir + "/ran").c_str());
            {
                // While this scope lives, the request counts as having arrived one millisecond
                // past the full ceiling before now.
                const TRequestArrivalScope late(arrival - std::chrono::milliseconds(
                                                              kRequestWaitCeilingMs + 1));
                // Expected to get the 301 reply without starting the program at all.
                EXPECT_EQ(RunRow(*row, c.Params),
                          "301\nNot started: the request's time limit of 600 s was used up "
                          "while it waited");
            }
            // access returns nonzero when "ran" is absent, which shows the program never started.
            EXPECT_NE(::access((dir + "/ran").c_str(), F_OK), 0) << "started late";
            {
                // The same request with the real arrival time, within its limit.
                const TRequestArrivalScope onTime(arrival);
                EXPECT_EQ(RunRow(*row, c.Params).rfind("200\n", 0), 0u);
            }
            // Now "ran" must exist, proving the same lines do start the program when the request
            // is on time.
            EXPECT_EQ(::access((dir + "/ran").c_str(), F_OK), 0) << "not started on time";
        }
    }
    // Same late arrival as above, but for a local check. It still answers with 200.
    const TRequestArrivalScope late(arrival -
                                    std::chrono::milliseconds(kRequestWaitCeilingMs + 1));
    EXPECT_EQ(RunRow(*FindRequest(TRequestKind::Test, "TEST-FileExists"), ini).rfind("200\n", 0),
              0u);
    ::system(("rm -rf '" + dir + "'").c_str());
}

// The request names the server sends, the codes it counts them by, and the handler of
// each. A unit that builds a handler fills its row here; a null handler is answered as
// not implemented.
#include <algorithm>
#include <array>

#include "requests/agent_info.h"
#include "requests/host/file_checks.h"
#include "requests/host/file_compare.h"
#include "requests/handler_contract.h"
#include "requests/host/local_tests.h"
#include "requests/net/net_handlers.h"
#include "requests/host/text_log.h"

namespace jov {

namespace {

// Each row holds the request name, the code the server counts it by and the test handler. A null
// handler marks a name this build knows but does not run. Codes need not be unique: both text-log
// forms share 37. FindByName returns the first row with a name, so a name listed twice would reach
// only its first row.
constexpr std::array<TTestRequestEntry, 40> kTestRequests{{
    {"TEST-Ping", 0, nullptr},
    {"TEST-TCP", 1, HandleTestTCP},
    {"TEST-FolderSize", 4, HandleTestFolderSize},
    {"TEST-FileExists", 5, HandleTestFileExists},
    {"TEST-ExternalPrg", 6, HandleTestExternalPrg},
    {"TEST-FileHash", 8, HandleTestFileHash},
    {"TEST-UNC", 10, HandleTestUNC},
    {"TEST-Process", 16, HandleTestProcess},
    {"TEST-SNMP3", 18, nullptr},
    {"TEST-CPU", 20, HandleTestCPU},
    {"TEST-FileCompare", 21, HandleTestFileCompare},
    {"TEST-SMTP", 23, nullptr},
    {"TEST-DNS", 26, nullptr},
    {"TEST-Trace", 28, nullptr},
    {"TEST-CountFiles", 29, HandleTestCountFiles},
    {"TEST-UDP", 33, HandleTestUDP},
    {"TEST-NTP", 34, nullptr},
    {"TEST-RADIUS", 35, nullptr},
    // Both forms reach the text-log handler; the name tells it which one it serves.
    {"TEST-TextLog2", 37, HandleTestTextLog2},
    {"TEST-TextLog3", 37, HandleTestTextLog3},
    {"TEST-ShellScript", 38, HandleTestShellScript},
    {"TEST-Traffic", 40, nullptr},
    {"TEST-DICOM", 44, nullptr},
    {"TEST-DHCP", 46, nullptr},
    {"TEST-SNMPTable", 53, nullptr},
    {"TEST-Memory", 54, nullptr},
    {"TEST-NIS", 65, nullptr},
    {"TEST-NETAPP", 71, nullptr},
    {"TEST_CISCO", 74, nullptr},
    {"TEST_JUNIPER", 78, nullptr},
    {"TEST_UPS", 81, nullptr},
    {"TEST-SYN", 92, nullptr},
    {"TEST-QNAP", 95, nullptr},
    {"TEST-BigIP", 98, nullptr},
    {"TEST-NScaler", 101, nullptr},
    {"TEST-ipmiPing", 107, nullptr},
    {"TEST-ipmi", 108, nullptr},
    {"TEST-ProcSNMP", 164, nullptr},
    {"TEST-CPUs", 165, nullptr},
    {"TEST-DiskSpaceS", 166, nullptr},
}};

// Action rows are looked up by name in ActionRequestCode and by code in RunActionHandler. Their
// codes overlap with test codes such as 20 and 23, but the two tables are searched separately.
constexpr std::array<TActionRequestEntry, 5> kActionRequests{{
    {"ACT-ExternalCmd", 3, HandleActionExternalCmd},
    {"ACT-Syslog", 15, HandleActionSyslog},
    {"ACT-TCPUDPsend", 17, HandleActionTCPUDPSend},
    {"ACT-SNMPSet", 20, nullptr},
    {"ACT-SNMPTrap", 23, nullptr},
}};

// A service row holds a plain handler, a test handler or neither. TEST-FileHash and
// TEST-ShellScript reuse the test handlers through the service word. Other names such as
// TEST-SNMP3 appear here with no handler at all.
constexpr std::array<TServiceRequestEntry, 12> kServiceRequests{{
    {"GetInfo", BuildAgentInfo, nullptr},
    {"TEST-SNMP3", nullptr, nullptr},
    {"TEST-FileHash", nullptr, HandleTestFileHash},
    {"TEST-DNS", nullptr, nullptr},
    {"GetNetworkInterfaces", nullptr, nullptr},
    {"GetInterfacesTraffic", nullptr, nullptr},
    {"GetProcListSNMP", nullptr, nullptr},
    {"GetProcessesList", HandleServiceGetProcessesList, nullptr},
    {"GetFilesList", nullptr, nullptr},
    {"getsysinfo1", nullptr, nullptr},
    {"getsysinfo2", nullptr, nullptr},
    {"TEST-ShellScript", nullptr, HandleTestShellScript},
}};

// A linear search over the small constant table; it returns a pointer into the table, valid for
// the whole program, or null when no row has that name.
template <typename Table>
auto FindByName(const Table& table, std::string_view name) -> decltype(&table[0]) {
    auto it = std::find_if(table.begin(), table.end(),
                           [name](const auto& row) { return row.Name == name; });
    return it == table.end() ? nullptr : &*it;
}

}  // namespace

std::span<const TTestRequestEntry> TestRequestTable() {
    return kTestRequests;
}

std::span<const TActionRequestEntry> ActionRequestTable() {
    return kActionRequests;
}

std::span<const TServiceRequestEntry> ServiceRequestTable() {
    return kServiceRequests;
}

// A known name whose handler is not built is unknown to this build (-1), also for the
// three "TEST_" names.
int32_t TestRequestCode(std::string_view name) {
    // A known name gives its code only when its handler is built.
    if (const auto* row = FindByName(kTestRequests, name)) return row->Handler ? row->Code : -1;
    // The prefix check distinguishes an unknown test (-1) from a name outside the test family
    // (-2): "TEST-Foo" gives -1, "GetInfo" gives -2.
    return name.starts_with("TEST-") ? -1 : -2;
}

int32_t ActionRequestCode(std::string_view name) {
    // The same rule applies with the "ACT-" prefix: an unbuilt action row gives -1.
    if (const auto* row = FindByName(kActionRequests, name)) return row->Handler ? row->Code : -1;
    return name.starts_with("ACT-") ? -1 : -2;
}

bool RunTestHandler(std::string_view name, std::string& reply, const std::string& params,
                    TTestHostRec& rec) {
    // Cleared first, so a false result always leaves an empty reply rather than stale text from
    // the caller's buffer.
    reply.clear();
    const auto* row = FindByName(kTestRequests, name);
    // False tells the caller the name is unknown or not built; the handler is never called with a
    // null pointer.
    if (!row || !row->Handler) return false;
    row->Handler(reply, params, rec);
    return true;
}

bool RunActionHandler(int32_t code, std::string& reply, const std::string& params) {
    reply.clear();
    // Actions are dispatched by code, and the first row with that code wins.
    auto it = std::find_if(kActionRequests.begin(), kActionRequests.end(),
                           [code](const auto& row) { return row.Code == code; });
    if (it == kActionRequests.end() || !it->Handler) return false;
    it->Handler(reply, params);
    return true;
}

bool RunServiceHandler(std::string_view word, std::string& reply, const std::string& params) {
    reply.clear();
    auto it = std::find_if(kServiceRequests.begin(), kServiceRequests.end(),
                           [word](const auto& row) { return row.Word == word; });
    if (it == kServiceRequests.end()) return false;
    // A plain handler takes precedence when a row has both kinds.
    if (it->Handler) {
        it->Handler(reply, params);
        return true;
    }
    if (it->TestHandler) {
        // Test handlers need a record; this local one is discarded after the call, so whatever
        // target or account the handler records is dropped.
        TTestHostRec unused;
        it->TestHandler(reply, params, unused);
        return true;
    }
    // A row with neither handler is answered like an unknown word.
    return false;
}

}  // namespace jov

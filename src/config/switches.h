// The test and action switches: one row per switch holds its INI key, its default and the
// name the agent information and the settings commands show for it. The key lists, the
// display lists and the lookups are all derived from these rows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace jov {

// One enumerator per key, in the order the keys are read and written.
enum class TestSwitch : uint8_t {
    // Enumerator values start at 0 here and rise by one per line. KeysBySwitch places each row's
    // key at that index, so moving an enumerator changes the order in which keys are read and
    // written, but not which row it belongs to.
    UNC,
    FreeSpace,
    FolderSize,
    CountFiles,
    FileExists,
    FileCRC,
    CompareFiles,
    Process,
    Service,
    EventLog,
    CPUUsage,
    PerfCounter,
    SNMP,
    // Its row has default false and is Settable: off unless the INI turns it on, and not listed
    // among the offered tests.
    Script,
    // Off by default like ShellScript and Script, yet its row is Offered, so it is listed but
    // starts disabled.
    External,
    // Value 15, although its row is the first in kTestSwitchRows: kEnabledTestKeys[15] gets
    // {"Ping", true} from that first row.
    Ping,
    TCP,
    UDP,
    ODBC,
    TextLog,
    ShellScript,
    Traffic,
    NTP,
    SMTP,
    POP3,
    IMAP,
    DNS,
    LDAP,
    RADIUS,
    // The only Hidden test switch. Its row has the empty display name that RowsAreComplete
    // requires of Hidden rows, so it still gets a key in kEnabledTestKeys but is never shown.
    HTTP,
    URL,
    Sybase,
    Interbase,
    Oracle,
    MSSQL,
    MySQL,
    Postgre,
    Trace,
    TempMon,
    WMI,
    DICOM,
    TopProcess,
    DHCP,
    // Its key "SNMPTrap" is also an action key; the uniqueness check runs on each table alone, so
    // the two tables may share a key.
    SNMPTrap,
    SSH,
    SOAP,
    OPC,
    EmailTest,
    Certificate,
    Registry,
    SNMPTable,
    Memory,
    VMhosts,
    HddSmart,
    NIS,
    iLOHealth,
    iLOTemp,
    iLOFans,
    iLOPower,
    iLODisks,
    NetappHealth,
    NetappTemp,
    NetappDisks,
    CiscoHealth,
    CiscoTemp,
    CiscoFans,
    CiscoPower,
    JuniperHealth,
    JuniperTemp,
    JuniperFans,
    UPSHealth,
    UPSLoad,
    UPSCharged,
    UPSVoltsIN,
    UPSVoltsOut,
    UPSTemp,
    UPSTime,
    SynHealth,
    SynTemp,
    SynLoad,
    QnapHealth,
    QnapTemp,
    QnapFans,
    IIS,
    BigIPHealth,
    BigIPTemp,
    BigIPStats,
    NScalTemp,
    NScalStats,
    WebDav,
    CompFolders,
    SIP,
    RmcpPing,
    // The last enumerator, value 93; kTestSwitchCount must be one more than this for the
    // static_assert on RowsAreComplete to hold.
    IPMIHealth
};
// If this count exceeds the number of enumerators, the trailing rows are value-initialized with an
// empty Key and RowsAreComplete fails; if it is smaller, the initializer list has too many rows
// and does not compile.
inline constexpr size_t kTestSwitchCount = 94;

// Values 0 to 14 in this order, so the first five keys in kEnabledActionKeys are ExternalCmd,
// TCPSend, Syslog, SNMPSet and SNMPTrap, the same five that the rows mark Offered.
enum class ActionSwitch : uint8_t {
    ExternalCmd,
    TCPSend,
    Syslog,
    SNMPSet,
    SNMPTrap,
    // Sixth by value, so outside the first five. Its row is Settable with default true, unlike
    // every other Settable action, which defaults to false.
    HTTPSend,
    StopService,
    StartService,
    RestartService,
    Reboot,
    RemoteReboot,
    LogEvent,
    SQLQuery,
    RExec,
    RKill
};
// Must equal the number of ActionSwitch enumerators, ExternalCmd through RKill, for the same
// reasons as kTestSwitchCount.
inline constexpr size_t kActionSwitchCount = 15;
// SaveConfig writes only the first five action switches; the rest are read only.
inline constexpr size_t kWrittenActionSwitches = 5;

// Where the agent information and the settings commands show a switch: offered (listed
// under "Available tests"/"Available actions" and settable), settable only (a switch of a
// kind this agent does not run, which the console still sets), or nowhere.
enum class TSwitchShown : uint8_t { Offered, Settable, Hidden };

// The rows hold only enums, bools and string_views of literals, so the tables and every value
// derived from them can be built at compile time.
template <typename Id>
struct TSwitchRow {
    // Its enumerator value, not the row's position in the table, decides where the key lands in
    // the key arrays.
    Id Switch;
    std::string_view Key;      // the key in "Vevazo_EnabledTests" / "Vevazo_EnabledActions"
    // Copied into TSwitchKey::Default by KeysBySwitch.
    bool Default;
    std::string_view Display;  // the name in the agent information and SetSettings
    // Hidden requires an empty Display, and every other value requires a non-empty one;
    // RowsAreComplete rejects a row that breaks this.
    TSwitchShown Shown;
};
using TTestSwitchRow = TSwitchRow<TestSwitch>;
using TActionSwitchRow = TSwitchRow<ActionSwitch>;

// In the order the agent information lists them: the offered ones, then the settable ones.
inline constexpr std::array<TTestSwitchRow, kTestSwitchCount> kTestSwitchRows{{
    {TestSwitch::Ping, "Ping", true, "Ping", TSwitchShown::Offered},
    {TestSwitch::Trace, "Trace", true, "Trace", TSwitchShown::Offered},
    {TestSwitch::TCP, "TCP", true, "TCP", TSwitchShown::Offered},
    {TestSwitch::UDP, "UDP", true, "UDP", TSwitchShown::Offered},
    {TestSwitch::NTP, "NTP", true, "NTP/SNTP", TSwitchShown::Offered},
    {TestSwitch::DNS, "DNS", true, "DNS", TSwitchShown::Offered},
    {TestSwitch::DICOM, "DICOM", true, "DICOM", TSwitchShown::Offered},
    {TestSwitch::DHCP, "DHCP", true, "DHCP", TSwitchShown::Offered},
    {TestSwitch::RADIUS, "RADIUS", true, "RADIUS", TSwitchShown::Offered},
    {TestSwitch::SMTP, "SMTP", true, "SMTP", TSwitchShown::Offered},
    {TestSwitch::UNC, "UNC", true, "UNC", TSwitchShown::Offered},
    {TestSwitch::FreeSpace, "FreeSpace", true, "Drive Space", TSwitchShown::Offered},
    {TestSwitch::FolderSize, "FolderSize", true, "Folder Size", TSwitchShown::Offered},
    {TestSwitch::CountFiles, "CountFiles", true, "Count Files", TSwitchShown::Offered},
    {TestSwitch::FileExists, "FileExists", true, "File Availability", TSwitchShown::Offered},
    {TestSwitch::FileCRC, "FileCRC", true, "File Integrity", TSwitchShown::Offered},
    {TestSwitch::TextLog, "TextLog", true, "Text Log", TSwitchShown::Offered},
    {TestSwitch::CompareFiles, "CompareFiles", true, "File Compare", TSwitchShown::Offered},
    {TestSwitch::CPUUsage, "CPUUsage", true, "CPU Usage", TSwitchShown::Offered},
    {TestSwitch::Memory, "Memory", true, "Memory", TSwitchShown::Offered},
    {TestSwitch::Process, "Process", true, "Process", TSwitchShown::Offered},
    {TestSwitch::SNMP, "SNMP", true, "SNMP", TSwitchShown::Offered},
    {TestSwitch::SNMPTable, "SNMPTable", true, "SNMP Table", TSwitchShown::Offered},
    {TestSwitch::Traffic, "Traffic", true, "Traffic Monitor", TSwitchShown::Offered},
    {TestSwitch::NIS, "NIS", true, "NIS", TSwitchShown::Offered},
    {TestSwitch::SNMPTrap, "SNMPTrap", true, "SNMP Trap test", TSwitchShown::Offered},
    {TestSwitch::NetappHealth, "NetappHealth", true, "NetApp Health", TSwitchShown::Offered},
    {TestSwitch::NetappTemp, "NetappTemp", true, "NetApp Temp", TSwitchShown::Offered},
    {TestSwitch::NetappDisks, "NetappDisks", true, "NetApp RAID", TSwitchShown::Offered},
    {TestSwitch::CiscoHealth, "CiscoHealth", true, "Cisco Health", TSwitchShown::Offered},
    {TestSwitch::CiscoTemp, "CiscoTemp", true, "Cisco Temp", TSwitchShown::Offered},
    {TestSwitch::CiscoFans, "CiscoFans", true, "Cisco Fans", TSwitchShown::Offered},
    {TestSwitch::CiscoPower, "CiscoPower", true, "Cisco Power", TSwitchShown::Offered},
    {TestSwitch::JuniperHealth, "JuniperHealth", true, "Juniper Health", TSwitchShown::Offered},
    {TestSwitch::JuniperTemp, "JuniperTemp", true, "Juniper Temp", TSwitchShown::Offered},
    {TestSwitch::JuniperFans, "JuniperFans", true, "Juniper Fans", TSwitchShown::Offered},
    {TestSwitch::UPSHealth, "UPSHealth", true, "UPS Health", TSwitchShown::Offered},
    {TestSwitch::UPSLoad, "UPSLoad", true, "UPS Load", TSwitchShown::Offered},
    {TestSwitch::UPSCharged, "UPSCharged", true, "UPS Charged", TSwitchShown::Offered},
    {TestSwitch::UPSVoltsIN, "UPSVoltsIN", true, "UPS Volts(IN)", TSwitchShown::Offered},
    {TestSwitch::UPSVoltsOut, "UPSVoltsOut", true, "UPS Volts(Out)", TSwitchShown::Offered},
    {TestSwitch::UPSTemp, "UPSTemp", true, "UPS Temperature", TSwitchShown::Offered},
    {TestSwitch::UPSTime, "UPSTime", true, "UPS Time Remaining", TSwitchShown::Offered},
    {TestSwitch::QnapHealth, "QnapHealth", true, "Qnap Health", TSwitchShown::Offered},
    {TestSwitch::QnapTemp, "QnapTemp", true, "Qnap Temp", TSwitchShown::Offered},
    {TestSwitch::QnapFans, "QnapFans", true, "Qnap Fans", TSwitchShown::Offered},
    {TestSwitch::SynHealth, "SynHealth", true, "Synology Health", TSwitchShown::Offered},
    {TestSwitch::SynTemp, "SynTemp", true, "Synology Temp", TSwitchShown::Offered},
    {TestSwitch::SynLoad, "SynLoad", true, "Synology Disk Load", TSwitchShown::Offered},
    {TestSwitch::BigIPHealth, "BigIPHealth", true, "BigIP Health", TSwitchShown::Offered},
    {TestSwitch::BigIPTemp, "BigIPTemp", true, "BigIP Temp", TSwitchShown::Offered},
    {TestSwitch::BigIPStats, "BigIPStats", true, "BigIP Stats", TSwitchShown::Offered},
    {TestSwitch::NScalTemp, "NScalTemp", true, "Netscaler Temp", TSwitchShown::Offered},
    {TestSwitch::NScalStats, "NScalStats", true, "Netscaler Stats", TSwitchShown::Offered},
    {TestSwitch::RmcpPing, "RmcpPing", true, "RMCP Ping", TSwitchShown::Offered},
    {TestSwitch::IPMIHealth, "IPMIHealth", true, "IPMI", TSwitchShown::Offered},
    {TestSwitch::ShellScript, "ShellScript", false, "Shell Script", TSwitchShown::Offered},
    {TestSwitch::External, "External", false, "External", TSwitchShown::Offered},
    {TestSwitch::Service, "Service", true, "Service", TSwitchShown::Settable},
    {TestSwitch::EventLog, "EventLog", true, "NT Event Log", TSwitchShown::Settable},
    {TestSwitch::PerfCounter, "PerfCounter", true, "Perf Counter", TSwitchShown::Settable},
    {TestSwitch::Script, "Script", false, "Script", TSwitchShown::Settable},
    {TestSwitch::ODBC, "ODBC", true, "ODBC", TSwitchShown::Settable},
    {TestSwitch::Interbase, "Interbase", true, "Interbase", TSwitchShown::Settable},
    {TestSwitch::MSSQL, "MSSQL", true, "MS SQL", TSwitchShown::Settable},
    {TestSwitch::MySQL, "MySQL", true, "MySQL", TSwitchShown::Settable},
    {TestSwitch::Oracle, "Oracle", true, "Oracle", TSwitchShown::Settable},
    {TestSwitch::Postgre, "Postgre", true, "Postgre", TSwitchShown::Settable},
    {TestSwitch::Sybase, "Sybase", true, "Sybase", TSwitchShown::Settable},
    {TestSwitch::URL, "URL", true, "URL", TSwitchShown::Settable},
    {TestSwitch::TempMon, "TempMon", true, "Temperature Monitor", TSwitchShown::Settable},
    {TestSwitch::WMI, "WMI", true, "WMI", TSwitchShown::Settable},
    {TestSwitch::TopProcess, "TopProcess", true, "Dominant Process", TSwitchShown::Settable},
    {TestSwitch::SSH, "SSH", true, "SSH", TSwitchShown::Settable},
    {TestSwitch::POP3, "POP3", true, "POP3", TSwitchShown::Settable},
    {TestSwitch::IMAP, "IMAP", true, "IMAP", TSwitchShown::Settable},
    {TestSwitch::LDAP, "LDAP", true, "LDAP", TSwitchShown::Settable},
    {TestSwitch::SOAP, "SOAP", true, "SOAP/XML", TSwitchShown::Settable},
    {TestSwitch::OPC, "OPC", true, "OPC", TSwitchShown::Settable},
    {TestSwitch::EmailTest, "EmailTest", true, "E-Mail", TSwitchShown::Settable},
    {TestSwitch::Certificate, "Certificate", true, "SSL certificate", TSwitchShown::Settable},
    {TestSwitch::Registry, "Registry", true, "Registry", TSwitchShown::Settable},
    {TestSwitch::VMhosts, "VMhosts", true, "VM", TSwitchShown::Settable},
    {TestSwitch::HddSmart, "HddSmart", true, "SMART", TSwitchShown::Settable},
    {TestSwitch::iLOHealth, "iLOHealth", true, "iLO Health", TSwitchShown::Settable},
    {TestSwitch::iLOTemp, "iLOTemp", true, "iLO Temp", TSwitchShown::Settable},
    {TestSwitch::iLOFans, "iLOFans", true, "iLO Fans", TSwitchShown::Settable},
    {TestSwitch::iLOPower, "iLOPower", true, "iLO Power", TSwitchShown::Settable},
    {TestSwitch::iLODisks, "iLODisks", true, "iLO Disks", TSwitchShown::Settable},
    {TestSwitch::IIS, "IIS", true, "IIS", TSwitchShown::Settable},
    {TestSwitch::WebDav, "WebDav", true, "WebDav Space", TSwitchShown::Settable},
    {TestSwitch::CompFolders, "CompFolders", true, "Comppare Folders", TSwitchShown::Settable},
    {TestSwitch::SIP, "SIP", true, "SIP", TSwitchShown::Settable},
    {TestSwitch::HTTP, "HTTP", true, "", TSwitchShown::Hidden},
}};

// Offered rows first, then Settable, then Hidden, as in the test table. Here HTTPSend comes after
// SQLQuery, unlike in the enum, which changes only the display order, not the key order.
inline constexpr std::array<TActionSwitchRow, kActionSwitchCount> kActionSwitchRows{{
    {ActionSwitch::ExternalCmd, "ExternalCmd", false, "Execute external command", TSwitchShown::Offered},
    {ActionSwitch::TCPSend, "TCPSend", true, "TCP/UDP send", TSwitchShown::Offered},
    {ActionSwitch::Syslog, "Syslog", true, "Syslog", TSwitchShown::Offered},
    {ActionSwitch::SNMPSet, "SNMPSet", true, "SNMP Set", TSwitchShown::Offered},
    {ActionSwitch::SNMPTrap, "SNMPTrap", true, "SNMP Trap", TSwitchShown::Offered},
    {ActionSwitch::StopService, "StopService", false, "Stop Service", TSwitchShown::Settable},
    {ActionSwitch::StartService, "StartService", false, "Start Service", TSwitchShown::Settable},
    {ActionSwitch::RestartService, "RestartService", false, "Restart Service", TSwitchShown::Settable},
    {ActionSwitch::Reboot, "Reboot", false, "Reboot", TSwitchShown::Settable},
    {ActionSwitch::RemoteReboot, "RemoteReboot", false, "Reboot remote system", TSwitchShown::Settable},
    {ActionSwitch::LogEvent, "LogEvent", false, "Log Event", TSwitchShown::Settable},
    {ActionSwitch::SQLQuery, "SQLQuery", false, "SQL Query", TSwitchShown::Settable},
    {ActionSwitch::HTTPSend, "HTTPSend", true, "HTTP request", TSwitchShown::Settable},
    {ActionSwitch::RExec, "RExec", false, "", TSwitchShown::Hidden},
    {ActionSwitch::RKill, "RKill", false, "", TSwitchShown::Hidden},
}};

// The part of a row that the INI reading and writing needs, stored in enumerator order by
// KeysBySwitch.
struct TSwitchKey {
    std::string_view Key;
    bool Default;
};

namespace switch_detail {

// The rows by switch: the order in which the keys are read and written.
template <typename Row, size_t N>
constexpr std::array<TSwitchKey, N> KeysBySwitch(const std::array<Row, N>& rows) {
    // Value-initialized, so a slot that no row fills would keep an empty Key; RowsAreComplete
    // rules that out for both tables.
    std::array<TSwitchKey, N> keys{};
    // Scatters the rows by enumerator value: the first test row, Ping with value 15, fills
    // keys[15], while UNC's row, eleventh in the table, fills keys[0].
    for (const auto& row : rows) keys[static_cast<size_t>(row.Switch)] = {row.Key, row.Default};
    return keys;
}

// Every switch has exactly one row, and no key or shown name is used twice.
template <typename Row, size_t N>
constexpr bool RowsAreComplete(const std::array<Row, N>& rows) {
    // One counter per enumerator value; a second row for the same switch finds its counter already
    // at 1.
    std::array<int, N> seen{};
    for (const auto& row : rows) {
        const size_t i = static_cast<size_t>(row.Switch);
        // With N rows and N possible values, no value out of range and none repeated means that
        // every switch has exactly one row.
        if (i >= N || seen[i]++ != 0 || row.Key.empty()) return false;
        if ((row.Shown == TSwitchShown::Hidden) != row.Display.empty()) return false;
    }
    for (size_t i = 0; i < N; ++i) {
        // Compares every pair of rows, N*(N-1)/2 checks in all, which is 4371 for the 94 test
        // rows, all evaluated at compile time.
        for (size_t j = i + 1; j < N; ++j) {
            // Keys compare exactly, byte for byte.
            if (rows[i].Key == rows[j].Key) return false;
            // Hidden rows all have empty displays, so they are exempt; only shown names must
            // differ.
            if (!rows[i].Display.empty() && rows[i].Display == rows[j].Display) return false;
        }
    }
    return true;
}

}  // namespace switch_detail

// Compilation stops here if a test row is missing or repeated, has an empty or duplicate key or a
// duplicate shown name, or has a Shown value at odds with its Display.
static_assert(switch_detail::RowsAreComplete(kTestSwitchRows));
// The same checks for the action table; each table is checked on its own.
static_assert(switch_detail::RowsAreComplete(kActionSwitchRows));

// Indexed by static_cast<size_t>(TestSwitch), so kEnabledTestKeys[0] is {"UNC", true}.
inline constexpr std::array<TSwitchKey, kTestSwitchCount> kEnabledTestKeys =
    switch_detail::KeysBySwitch(kTestSwitchRows);
// kEnabledActionKeys[0] is {"ExternalCmd", false}, and index 14 is {"RKill", false}.
inline constexpr std::array<TSwitchKey, kActionSwitchCount> kEnabledActionKeys =
    switch_detail::KeysBySwitch(kActionSwitchRows);

// The row of a switch.
constexpr const TTestSwitchRow& SwitchRow(TestSwitch s) {
    // Linear search through the rows, at most 94 comparisons, usable in constant expressions.
    for (const auto& row : kTestSwitchRows) {
        if (row.Switch == s) return row;
    }
    // Reached only for a value that is none of the enumerators, since the static_assert guarantees
    // each enumerator a row; such a value gets the Ping row.
    return kTestSwitchRows[0];
}
constexpr const TActionSwitchRow& SwitchRow(ActionSwitch s) {
    for (const auto& row : kActionSwitchRows) {
        if (row.Switch == s) return row;
    }
    // Likewise, an action value outside the enumerators gets the ExternalCmd row.
    return kActionSwitchRows[0];
}

}  // namespace jov

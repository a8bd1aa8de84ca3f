#include "requests/agent_info.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "base/identity.h"
#include "config/config.h"
#include "base/message_codec.h"
#include "net/net_helpers.h"
#include "base/stamp.h"
#include "base/text_utils.h"

namespace jov {

namespace {

struct TTestName {
    std::string_view Display;
    TestSwitch Switch;
};

struct TActionName {
    std::string_view Display;
    ActionSwitch Switch;
};

// The tests the agent offers, in the order of "Available tests" and "Enabled tests".
constexpr std::array<TTestName, 58> kAvailableTests{{
    {"Ping", TestSwitch::Ping},
    {"Trace", TestSwitch::Trace},
    {"TCP", TestSwitch::TCP},
    {"UDP", TestSwitch::UDP},
    {"NTP/SNTP", TestSwitch::NTP},
    {"DNS", TestSwitch::DNS},
    {"DICOM", TestSwitch::DICOM},
    {"DHCP", TestSwitch::DHCP},
    {"RADIUS", TestSwitch::RADIUS},
    {"SMTP", TestSwitch::SMTP},
    {"UNC", TestSwitch::UNC},
    {"Drive Space", TestSwitch::FreeSpace},
    {"Folder Size", TestSwitch::FolderSize},
    {"Count Files", TestSwitch::CountFiles},
    {"File Availability", TestSwitch::FileExists},
    {"File Integrity", TestSwitch::FileCRC},
    {"Text Log", TestSwitch::TextLog},
    {"File Compare", TestSwitch::CompareFiles},
    {"CPU Usage", TestSwitch::CPUUsage},
    {"Memory", TestSwitch::Memory},
    {"Process", TestSwitch::Process},
    {"SNMP", TestSwitch::SNMP},
    {"SNMP Table", TestSwitch::SNMPTable},
    {"Traffic Monitor", TestSwitch::Traffic},
    {"NIS", TestSwitch::NIS},
    {"SNMP Trap test", TestSwitch::SNMPTrap},
    {"NetApp Health", TestSwitch::NetappHealth},
    {"NetApp Temp", TestSwitch::NetappTemp},
    {"NetApp RAID", TestSwitch::NetappDisks},
    {"Cisco Health", TestSwitch::CiscoHealth},
    {"Cisco Temp", TestSwitch::CiscoTemp},
    {"Cisco Fans", TestSwitch::CiscoFans},
    {"Cisco Power", TestSwitch::CiscoPower},
    {"Juniper Health", TestSwitch::JuniperHealth},
    {"Juniper Temp", TestSwitch::JuniperTemp},
    {"Juniper Fans", TestSwitch::JuniperFans},
    {"UPS Health", TestSwitch::UPSHealth},
    {"UPS Load", TestSwitch::UPSLoad},
    {"UPS Charged", TestSwitch::UPSCharged},
    {"UPS Volts(IN)", TestSwitch::UPSVoltsIN},
    {"UPS Volts(Out)", TestSwitch::UPSVoltsOut},
    {"UPS Temperature", TestSwitch::UPSTemp},
    {"UPS Time Remaining", TestSwitch::UPSTime},
    {"Qnap Health", TestSwitch::QnapHealth},
    {"Qnap Temp", TestSwitch::QnapTemp},
    {"Qnap Fans", TestSwitch::QnapFans},
    {"Synology Health", TestSwitch::SynHealth},
    {"Synology Temp", TestSwitch::SynTemp},
    {"Synology Disk Load", TestSwitch::SynLoad},
    {"BigIP Health", TestSwitch::BigIPHealth},
    {"BigIP Temp", TestSwitch::BigIPTemp},
    {"BigIP Stats", TestSwitch::BigIPStats},
    {"Netscaler Temp", TestSwitch::NScalTemp},
    {"Netscaler Stats", TestSwitch::NScalStats},
    {"RMCP Ping", TestSwitch::RmcpPing},
    {"IPMI", TestSwitch::IPMIHealth},
    {"Shell Script", TestSwitch::ShellScript},
    {"External", TestSwitch::External},
}};

// Switches of tests this agent does not run, which the management console still sets.
constexpr std::array<TTestName, 35> kOtherSettableTests{{
    {"Service", TestSwitch::Service},
    {"NT Event Log", TestSwitch::EventLog},
    {"Perf Counter", TestSwitch::PerfCounter},
    {"Script", TestSwitch::Script},
    {"ODBC", TestSwitch::ODBC},
    {"Interbase", TestSwitch::Interbase},
    {"MS SQL", TestSwitch::MSSQL},
    {"MySQL", TestSwitch::MySQL},
    {"Oracle", TestSwitch::Oracle},
    {"Postgre", TestSwitch::Postgre},
    {"Sybase", TestSwitch::Sybase},
    {"URL", TestSwitch::URL},
    {"Temperature Monitor", TestSwitch::TempMon},
    {"WMI", TestSwitch::WMI},
    {"Dominant Process", TestSwitch::TopProcess},
    {"SSH", TestSwitch::SSH},
    {"POP3", TestSwitch::POP3},
    {"IMAP", TestSwitch::IMAP},
    {"LDAP", TestSwitch::LDAP},
    {"SOAP/XML", TestSwitch::SOAP},
    {"OPC", TestSwitch::OPC},
    {"E-Mail", TestSwitch::EmailTest},
    {"SSL certificate", TestSwitch::Certificate},
    {"Registry", TestSwitch::Registry},
    {"VM", TestSwitch::VMhosts},
    {"SMART", TestSwitch::HddSmart},
    {"iLO Health", TestSwitch::iLOHealth},
    {"iLO Temp", TestSwitch::iLOTemp},
    {"iLO Fans", TestSwitch::iLOFans},
    {"iLO Power", TestSwitch::iLOPower},
    {"iLO Disks", TestSwitch::iLODisks},
    {"IIS", TestSwitch::IIS},
    {"WebDav Space", TestSwitch::WebDav},
    {"Comppare Folders", TestSwitch::CompFolders},
    {"SIP", TestSwitch::SIP},
}};

constexpr std::array<TActionName, 5> kAvailableActions{{
    {"Execute external command", ActionSwitch::ExternalCmd},
    {"TCP/UDP send", ActionSwitch::TCPSend},
    {"Syslog", ActionSwitch::Syslog},
    {"SNMP Set", ActionSwitch::SNMPSet},
    {"SNMP Trap", ActionSwitch::SNMPTrap},
}};

constexpr std::array<TActionName, 8> kOtherSettableActions{{
    {"Stop Service", ActionSwitch::StopService},
    {"Start Service", ActionSwitch::StartService},
    {"Restart Service", ActionSwitch::RestartService},
    {"Reboot", ActionSwitch::Reboot},
    {"Reboot remote system", ActionSwitch::RemoteReboot},
    {"Log Event", ActionSwitch::LogEvent},
    {"SQL Query", ActionSwitch::SQLQuery},
    {"HTTP request", ActionSwitch::HTTPSend},
}};

constexpr std::string_view kTrapTestName = "SNMP Trap test";

std::vector<TDisplayFlag> TestFlags(std::span<const TTestName> a, std::span<const TTestName> b) {
    std::vector<TDisplayFlag> out;
    for (auto part : {a, b}) {
        for (const auto& t : part) {
            out.push_back({t.Display, kEnabledTestKeys[static_cast<size_t>(t.Switch)].Key});
        }
    }
    return out;
}

std::vector<TDisplayFlag> ActionFlags(std::span<const TActionName> a,
                                      std::span<const TActionName> b) {
    std::vector<TDisplayFlag> out;
    for (auto part : {a, b}) {
        for (const auto& t : part) {
            out.push_back({t.Display, kEnabledActionKeys[static_cast<size_t>(t.Switch)].Key});
        }
    }
    return out;
}

const TTestName* FindTest(std::string_view display) {
    for (auto table : {std::span<const TTestName>(kAvailableTests),
                       std::span<const TTestName>(kOtherSettableTests)}) {
        for (const auto& t : table) {
            if (t.Display == display) return &t;
        }
    }
    return nullptr;
}

const TActionName* FindAction(std::string_view display) {
    for (auto table : {std::span<const TActionName>(kAvailableActions),
                       std::span<const TActionName>(kOtherSettableActions)}) {
        for (const auto& t : table) {
            if (t.Display == display) return &t;
        }
    }
    return nullptr;
}

// Main thread only, like its users.
ITrapListenerSwitch* g_trapListener = nullptr;

void AppendLine(std::string& out, std::string_view key, std::string_view value) {
    out.append(key);
    out += " = ";
    out.append(value);
    out += '\n';
}

std::string ListText(std::span<const std::string_view> names, bool trailingBreak) {
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i) {
        joined.append(names[i]);
        if (trailingBreak || i + 1 < names.size()) joined += "\r\n";
    }
    return EscapeBreaks(joined);
}

// Applies one settings line to the copy of the configuration. False when its value is
// not a number where one is needed; the setting then keeps its value.
bool ApplySetting(TAgentConfig& config, const std::string& key, const std::string& value) {
    auto number = [&value](int32_t& target) {
        int32_t parsed = 0;
        if (!TryStrToInt32(value, parsed)) return false;
        target = parsed;
        return true;
    };
    if (key == "Comment") {
        config.Comment = value;
    } else if (key == "Port") {
        return number(config.Port);
    } else if (key == "Timeout") {
        return number(config.Timeout);
    } else if (key == "Password") {
        config.Password = value;
    } else if (key == "LogOkConn") {
        config.LogSuccess = IsTrueText(value);
    } else if (key == "LogBadConn") {
        config.LogFails = IsTrueText(value);
    } else if (key == "OkLogFile") {
        config.OkLogFile = value;
    } else if (key == "BadLogFile") {
        config.BadLogFile = value;
    } else if (key == "marlhost") {
        config.marlHost = value;
    } else if (key == "fullaccess") {
        config.FullAccess = IsTrueText(value);
    } else if (key == "jovmanhost") {
        config.ManagerHost = value;
    } else if (key == "jovmanport") {
        return number(config.ManagerPort);
    } else if (const TTestName* test = FindTest(key)) {
        config.EnabledTests[static_cast<size_t>(test->Switch)] = IsTrueText(value);
    } else if (const TActionName* action = FindAction(key)) {
        config.EnabledActions[static_cast<size_t>(action->Switch)] = IsTrueText(value);
    }
    // Anything else is a key of another agent version: ignored.
    return true;
}

// The trap listener follows its test switch: opened when switched on, closed for good
// when switched off (telling the server when it had rules to apply).
void SwitchTrapListener(bool wasOn, bool isOn) {
    if (!g_trapListener || wasOn == isOn) return;
    if (isOn) {
        g_trapListener->Open();
        return;
    }
    if (g_trapListener->FilterCount() > 0) {
        g_trapListener->PostAppEvent("600 - operation is not allowed");
    }
    g_trapListener->Close(false);
}

}  // namespace

std::span<const TDisplayFlag> AvailableTests() {
    static const std::vector<TDisplayFlag> flags = TestFlags(kAvailableTests, {});
    return flags;
}

std::span<const TDisplayFlag> AvailableActions() {
    static const std::vector<TDisplayFlag> flags = ActionFlags(kAvailableActions, {});
    return flags;
}

std::span<const TDisplayFlag> SettableTests() {
    static const std::vector<TDisplayFlag> flags = TestFlags(kAvailableTests, kOtherSettableTests);
    return flags;
}

std::span<const TDisplayFlag> SettableActions() {
    static const std::vector<TDisplayFlag> flags =
        ActionFlags(kAvailableActions, kOtherSettableActions);
    return flags;
}

void SetTrapListenerSwitch(ITrapListenerSwitch* listener) {
    g_trapListener = listener;
}

void BuildAgentInfo(std::string& reply, const std::string& /*params*/) {
    // One consistent copy, so that a concurrent SetSettings never shows half-way.
    const TAgentConfig config = GetConfig();
    const auto& id = TAgentIdentity;

    std::array<std::string_view, kAvailableTests.size()> testNames;
    std::string testFlags;
    for (size_t i = 0; i < kAvailableTests.size(); ++i) {
        testNames[i] = kAvailableTests[i].Display;
        testFlags += BoolChar(config.TestEnabled(kAvailableTests[i].Switch));
    }
    std::array<std::string_view, kAvailableActions.size()> actionNames;
    std::string actionFlags;
    for (size_t i = 0; i < kAvailableActions.size(); ++i) {
        actionNames[i] = kAvailableActions[i].Display;
        actionFlags += BoolChar(config.ActionEnabled(kAvailableActions[i].Switch));
    }

    std::string out = "200\n";
    AppendLine(out, "AgentName", id.Name);
    AppendLine(out, "AgentPlatform", id.Platform);
    AppendLine(out, "AgentVersion", id.Version);
    AppendLine(out, "AgentDeveloper", id.Developer);
    AppendLine(out, "Service", std::string(1, BoolChar(id.Service.load())));
    AppendLine(out, "Rizize", std::string(1, BoolChar(id.Rizize.load())));
    AppendLine(out, "VevazoConnections", std::to_string(id.VevazoConnections.load()));
    AppendLine(out, "OpenedConnections", std::to_string(id.OpenedConnections.load()));
    AppendLine(out, "FailedConnections", std::to_string(id.FailedConnections.load()));
    // The test list has no break after its last name, the action list has one.
    AppendLine(out, "Available tests", ListText(testNames, false));
    AppendLine(out, "Enabled tests", testFlags);
    AppendLine(out, "Port", std::to_string(config.Port));
    AppendLine(out, "Timeout", std::to_string(config.Timeout));
    AppendLine(out, "Comment", config.Comment);
    AppendLine(out, "Available actions", ListText(actionNames, true));
    AppendLine(out, "Enabled actions", actionFlags);
    AppendLine(out, "HostName", LocalHostName());
    AppendLine(out, "RunningOS", DesktopSessionName());
    AppendLine(out, "OSUpdates", "not implemented");
    AppendLine(out, "LastUpdateTime", FormatStamp(id.LastUpdateTime.load()));
    reply = std::move(out);
}

void HandleGetSettings(std::string& reply, const std::string& params) {
    BuildAgentInfo(reply, params);
    const TAgentConfig config = GetConfig();
    auto line = [&reply](std::string_view key, std::string_view value) {
        reply.append(key);
        reply += '=';
        reply.append(value);
        reply += '\n';
    };
    line("LogOkConn", std::string(1, BoolChar(config.LogSuccess)));
    line("LogBadConn", std::string(1, BoolChar(config.LogFails)));
    line("OkLogFile", config.OkLogFile);
    line("BadLogFile", config.BadLogFile);
    // Only the management console, which proved it knows the password at login, asks.
    line("Password", config.Password);
    line("marlhost", config.marlHost);
    line("fullaccess", std::string(1, BoolChar(config.FullAccess)));
    line("jovmanhost", config.ManagerHost);
    line("jovmanport", std::to_string(config.ManagerPort));
}

void HandleSetSettings(std::string& reply, const std::string& params) {
    std::string errors;
    TAgentConfig config = GetConfig();
    // Only lines ended by LF count; a last line without one is not looked at.
    const int32_t lines = CountLines(params);
    for (int32_t i = 1; i <= lines; ++i) {
        const std::string line = GetLine(params, i, true);
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = Trim(std::string_view(line).substr(0, eq));
        const std::string value = Trim(std::string_view(line).substr(eq + 1));
        if (key == kTrapTestName) {
            const bool wasOn = config.TestEnabled(TestSwitch::SNMPTrap);
            config.EnabledTests[static_cast<size_t>(TestSwitch::SNMPTrap)] = IsTrueText(value);
            // The listener reads the switch when it opens: publish first.
            SetConfig(config);
            SwitchTrapListener(wasOn, config.TestEnabled(TestSwitch::SNMPTrap));
            continue;
        }
        if (!ApplySetting(config, key, value)) {
            errors += "Wrong parameter value: " + key + "=" + value + "\n";
        }
    }
    SetConfig(config);
    reply = errors.empty() ? "200\n" : "501\n" + errors;
    // Every accepted change is kept, also when another line was refused.
    SaveConfig();
}

}  // namespace jov

#include "requests/agent_info.h"
#include "requests/registry.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "base/identity.h"
#include "config/config.h"
#include "config/logs.h"
#include "base/message_codec.h"
#include "net/net_helpers.h"
#include "base/stamp.h"
#include "base/text_utils.h"

namespace jov {

namespace {

constexpr std::string_view kTrapTestName = SwitchRow(TestSwitch::SNMPTrap).Display;

template <typename Row, size_t N>
std::vector<TDisplayFlag> Flags(const std::array<Row, N>& rows, bool settableToo) {
    std::vector<TDisplayFlag> out;
    for (const auto& row : rows) {
        if (row.Shown == TSwitchShown::Offered ||
            (settableToo && row.Shown == TSwitchShown::Settable)) {
            out.push_back({row.Display, row.Key});
        }
    }
    return out;
}

// The row a shown name stands for; null for names this agent does not show.
template <typename Row, size_t N>
const Row* FindShown(const std::array<Row, N>& rows, std::string_view display) {
    for (const auto& row : rows) {
        if (row.Shown != TSwitchShown::Hidden && row.Display == display) return &row;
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
    return EscapeLineBreaks(joined);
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
        if (!number(config.Timeout)) return false;
        if (config.Timeout <= 0) {
            WriteLogLine(config.agentName, BadTimeoutNote(config.Timeout), kLogFatal);
            config.Timeout = UsableTimeout(config.Timeout);
        }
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
    } else if (const auto* test = FindShown(kTestSwitchRows, key)) {
        config.EnabledTests[static_cast<size_t>(test->Switch)] = IsTrueText(value);
    } else if (const auto* action = FindShown(kActionSwitchRows, key)) {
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
    static const std::vector<TDisplayFlag> flags = Flags(kTestSwitchRows, false);
    return flags;
}

std::span<const TDisplayFlag> AvailableActions() {
    static const std::vector<TDisplayFlag> flags = Flags(kActionSwitchRows, false);
    return flags;
}

std::span<const TDisplayFlag> SettableTests() {
    static const std::vector<TDisplayFlag> flags = Flags(kTestSwitchRows, true);
    return flags;
}

std::span<const TDisplayFlag> SettableActions() {
    static const std::vector<TDisplayFlag> flags = Flags(kActionSwitchRows, true);
    return flags;
}

void SetTrapListenerSwitch(ITrapListenerSwitch* listener) {
    g_trapListener = listener;
}

void BuildAgentInfo(std::string& reply, const std::string& /*params*/) {
    // One consistent copy, so that a concurrent SetSettings never shows half-way.
    const TAgentConfig config = GetConfig();
    const auto& id = TAgentIdentity;

    std::vector<std::string_view> testNames;
    std::string testFlags;
    for (const auto& row : kTestSwitchRows) {
        if (row.Shown != TSwitchShown::Offered) continue;
        testNames.push_back(row.Display);
        testFlags += BoolChar(config.TestEnabled(row.Switch));
    }
    std::vector<std::string_view> actionNames;
    std::string actionFlags;
    for (const auto& row : kActionSwitchRows) {
        if (row.Shown != TSwitchShown::Offered) continue;
        actionNames.push_back(row.Display);
        actionFlags += BoolChar(config.ActionEnabled(row.Switch));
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
    // Only lines ended by LF count; a last line without one is not looked at. The lines are
    // walked by position: a long message must not be rescanned from its start per line.
    for (size_t start = 0, lf; (lf = params.find('\n', start)) != std::string::npos;
         start = lf + 1) {
        const std::string line = Trim(std::string_view(params).substr(start, lf - start));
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

namespace jov {

namespace {

constexpr TRequestRow kInfoRows[] = {
    ServiceRow("GetInfo", BuildAgentInfo, kUngated),
};

}  // namespace

std::span<const TRequestRow> InfoRequestRows() {
    return kInfoRows;
}

}  // namespace jov

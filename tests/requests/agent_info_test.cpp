/*
 * Checks the agent's information and settings requests against a temporary INI file.
 * BuildAgentInfo gives a "200" line and then "key = value" lines, and HandleGetSettings appends
 * the editable settings as "key=value". HandleSetSettings parses LF-ended "key=value" lines,
 * applies them to the running settings and the gates the workers read, saves them to the file at
 * IniPath and drives the trap listener switch. The fixture points IniPath into a temporary
 * directory, starts from default settings and installs a recording listener, and it undoes all of
 * this in TearDown. Reloaded reads the file back to show what was saved.
 */
#include "requests/agent_info.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/app.h"
#include "config/config.h"
#include "base/message_codec.h"
#include "net/net_helpers.h"
#include "base/stamp.h"
#include "support/test_support.h"

namespace jov {
namespace {

namespace fs = std::filesystem;

using jovtest::ReadFile;
using jovtest::SplitLines;

// A trap listener that records what it is asked to do.
class FakeTrapListener : public ITrapListenerSwitch {
public:
    // FilterCount reports this value, so a test can decide whether turning the switch off must
    // first post an event.
    int32_t filters = 0;
    std::vector<std::string> calls;
    // The recorded state shows whether the switch already holds its new value when Open is called.
    void Open() override {
        // The listener checks the switch itself when it opens.
        calls.push_back(IsTestEnabled(TestSwitch::SNMPTrap) ? "Open(on)" : "Open(off)");
    }
    int32_t FilterCount() const override { return filters; }
    void PostAppEvent(const std::string& text) override { calls.push_back("Event:" + text); }
    void Close(bool pause) override { calls.push_back(pause ? "Close(pause)" : "Close"); }
};

// Every test works on its own INI file and default settings, and leaves the process-wide
// state as it found it.
class AgentInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The real path and settings are saved before being replaced, so TearDown can put them
        // back.
        savedIniPath_ = IniPath;
        IniPath = (dir_ / "jov.ini").string();
        savedConfig_ = GetConfig();
        SetConfig(TAgentConfig());
        // The fake stays installed for the whole test. TearDown removes it before the fixture, and
        // listener_ with it, is destroyed.
        SetTrapListenerSwitch(&listener_);
    }

    void TearDown() override {
        SetTrapListenerSwitch(nullptr);
        SetConfig(savedConfig_);
        IniPath = savedIniPath_;
        // TAgentIdentity is process-wide and InformationTextLineByLine changes these fields, so
        // they are reset for the tests that follow.
        TAgentIdentity.Service = false;
        TAgentIdentity.Rizize = false;
        TAgentIdentity.VevazoConnections = 0;
        TAgentIdentity.OpenedConnections = 0;
        TAgentIdentity.FailedConnections = 0;
        TAgentIdentity.LastUpdateTime = 0;
    }

    static std::string Info() {
        std::string reply;
        BuildAgentInfo(reply, "");
        return reply;
    }

    // The value of "key = value" in the agent information.
    static std::string InfoValue(const std::string& key) {
        for (const auto& line : SplitLines(Info())) {
            // The value is whatever follows "key = " on the first matching line. A missing key
            // gives "<missing>", unlike an empty value, which gives "".
            if (line.starts_with(key + " = ")) return line.substr(key.size() + 3);
        }
        return "<missing>";
    }

    static std::string SetSettings(const std::string& params) {
        std::string reply;
        HandleSetSettings(reply, params);
        return reply;
    }

    // The settings as a fresh load of the file gives them.
    TAgentConfig Reloaded() {
        const TAgentConfig running = GetConfig();
        // Defaults go in first, so a setting absent from the file cannot carry over from the
        // running values. The running settings are then restored, leaving the test's state as it
        // was.
        SetConfig(TAgentConfig());
        LoadConfig();
        TAgentConfig loaded = GetConfig();
        SetConfig(running);
        return loaded;
    }

    jovtest::TempDir temp_;
    // dir_ is initialised from temp_, so temp_ must stay declared first.
    const fs::path dir_ = temp_.Path();
    std::string savedIniPath_;
    TAgentConfig savedConfig_;
    FakeTrapListener listener_;
};

// Display names in the order of "Available tests" and AvailableTests(); index 22 is "SNMP Table".
constexpr const char* kTestNames[58] = {"Ping",
                                        "Trace",
                                        "TCP",
                                        "UDP",
                                        "NTP/SNTP",
                                        "DNS",
                                        "DICOM",
                                        "DHCP",
                                        "RADIUS",
                                        "SMTP",
                                        "UNC",
                                        "Drive Space",
                                        "Folder Size",
                                        "Count Files",
                                        "File Availability",
                                        "File Integrity",
                                        "Text Log",
                                        "File Compare",
                                        "CPU Usage",
                                        "Memory",
                                        "Process",
                                        "SNMP",
                                        "SNMP Table",
                                        "Traffic Monitor",
                                        "NIS",
                                        "SNMP Trap test",
                                        "NetApp Health",
                                        "NetApp Temp",
                                        "NetApp RAID",
                                        "Cisco Health",
                                        "Cisco Temp",
                                        "Cisco Fans",
                                        "Cisco Power",
                                        "Juniper Health",
                                        "Juniper Temp",
                                        "Juniper Fans",
                                        "UPS Health",
                                        "UPS Load",
                                        "UPS Charged",
                                        "UPS Volts(IN)",
                                        "UPS Volts(Out)",
                                        "UPS Temperature",
                                        "UPS Time Remaining",
                                        "Qnap Health",
                                        "Qnap Temp",
                                        "Qnap Fans",
                                        "Synology Health",
                                        "Synology Temp",
                                        "Synology Disk Load",
                                        "BigIP Health",
                                        "BigIP Temp",
                                        "BigIP Stats",
                                        "Netscaler Temp",
                                        "Netscaler Stats",
                                        "RMCP Ping",
                                        "IPMI",
                                        "Shell Script",
                                        "External"};

TEST_F(AgentInfoTest, InformationTextLineByLine) {
    TAgentConfig config;
    config.Port = 6001;
    config.Timeout = 4321;
    config.Comment = "rack 7";
    SetConfig(config);
    TAgentIdentity.Service = true;
    TAgentIdentity.Rizize = true;
    TAgentIdentity.VevazoConnections = 3;
    TAgentIdentity.OpenedConnections = 1;
    TAgentIdentity.FailedConnections = 12;
    // The reply prints this as day, month, four-digit year, hour, minute and second with no
    // separators, as the last expected line shows.
    TAgentIdentity.LastUpdateTime = EncodeDate(2026, 3, 5) + EncodeTime(7, 4, 9, 0);

    std::string tests;
    // Test names are joined by %0D%0A, an encoded CRLF, with none after the last; the action list
    // below ends with one.
    for (size_t i = 0; i < 58; ++i) tests += std::string(kTestNames[i]) + (i < 57 ? "%0D%0A" : "");

    // Port is the 13th line of the reply and Comment the 15th; ReadersNeverSeeHalfAChange reads
    // them by those positions.
    const std::string expected =
        "200\n"
        "AgentName = Rizize Tessaline\n"
        "AgentPlatform = Linux x86_64\n"
        "AgentVersion = 5.40\n"
        "AgentDeveloper = " +
        TAgentIdentity.Developer +
        "\n"
        "Service = 1\n"
        "Rizize = 1\n"
        "VevazoConnections = 3\n"
        "OpenedConnections = 1\n"
        "FailedConnections = 12\n"
        "Available tests = " +
        tests +
        "\n"
        // All on by default except "Shell Script" and "External", the last two.
        "Enabled tests = " +
        std::string(56, '1') +
        "00\n"
        "Port = 6001\n"
        "Timeout = 4321\n"
        "Comment = rack 7\n"
        "Available actions = Execute external command%0D%0ATCP/UDP send%0D%0ASyslog%0D%0A"
        "SNMP Set%0D%0ASNMP Trap%0D%0A\n"
        "Enabled actions = 01111\n"
        "HostName = " +
        LocalHostName() +
        "\n"
        "RunningOS = " +
        DesktopSessionName() +
        "\n"
        "OSUpdates = not implemented\n"
        "LastUpdateTime = 05032026070409\n";
    EXPECT_EQ(Info(), expected);
    EXPECT_FALSE(TAgentIdentity.Developer.empty());
}

TEST_F(AgentInfoTest, EnabledDigitsFollowTheSwitches) {
    TAgentConfig config;
    config.EnabledTests.fill(true);
    config.EnabledActions.fill(true);
    SetConfig(config);
    // With every switch on, both digit strings are all ones, one digit per name.
    EXPECT_EQ(InfoValue("Enabled tests"), std::string(58, '1'));
    EXPECT_EQ(InfoValue("Enabled actions"), "11111");

    config.EnabledTests.fill(false);
    config.EnabledActions.fill(false);
    config.EnabledTests[static_cast<size_t>(TestSwitch::SNMPTable)] = true;
    config.EnabledActions[static_cast<size_t>(ActionSwitch::SNMPSet)] = true;
    SetConfig(config);
    std::string tests(58, '0');
    tests[22] = '1';  // the 23rd name, "SNMP Table"; "Traffic Monitor" after it stays off
    EXPECT_EQ(InfoValue("Enabled tests"), tests);
    // SNMP Set is the fourth of the five actions, so only the fourth digit is set.
    EXPECT_EQ(InfoValue("Enabled actions"), "00010");
    EXPECT_EQ(InfoValue("Comment"), "");  // an empty comment leaves nothing after " = "
}

TEST_F(AgentInfoTest, DisplayNameTablesCoverTheSwitches) {
    ASSERT_EQ(AvailableTests().size(), 58u);
    for (size_t i = 0; i < 58; ++i) EXPECT_EQ(AvailableTests()[i].Display, kTestNames[i]);
    // Keys can differ from display names: "Drive Space" has the key FreeSpace and "NetApp RAID"
    // has NetappDisks.
    EXPECT_EQ(AvailableTests()[11].Key, "FreeSpace");
    EXPECT_EQ(AvailableTests()[28].Key, "NetappDisks");
    ASSERT_EQ(AvailableActions().size(), 5u);
    EXPECT_EQ(AvailableActions()[0].Key, "ExternalCmd");

    // Every switch but HTTP (tests) and RExec, RKill (actions) has exactly one name.
    std::set<std::string_view> names, keys;
    // SettableTests lists the names SetSettings accepts; every display name and every key must be
    // unique.
    for (const auto& f : SettableTests()) {
        EXPECT_TRUE(names.insert(f.Display).second) << f.Display;
        EXPECT_TRUE(keys.insert(f.Key).second) << f.Key;
    }
    EXPECT_EQ(SettableTests().size(), 93u);
    for (const auto& k : kEnabledTestKeys) EXPECT_EQ(keys.count(k.Key), k.Key == "HTTP" ? 0u : 1u);
    // Only the keys start over, so an action key may equal a test key, but display names must be
    // unique across both tables.
    keys.clear();
    for (const auto& f : SettableActions()) {
        EXPECT_TRUE(names.insert(f.Display).second) << f.Display;  // no clash with tests
        EXPECT_TRUE(keys.insert(f.Key).second) << f.Key;
    }
    EXPECT_EQ(SettableActions().size(), 13u);
    for (const auto& k : kEnabledActionKeys) {
        EXPECT_EQ(keys.count(k.Key), k.Key == "RExec" || k.Key == "RKill" ? 0u : 1u) << k.Key;
    }
}

TEST_F(AgentInfoTest, GetSettingsAppendsTheEditableSettings) {
    TAgentConfig config;
    config.LogSuccess = true;
    config.LogFails = false;
    config.OkLogFile = "ok.log";
    config.BadLogFile = "/var/log/bad.log";
    config.Password = "s3cr=t pw";
    config.marlHost = "marl.example";
    config.FullAccess = true;
    config.ManagerHost = "manager.example";
    config.ManagerPort = 6057;
    SetConfig(config);
    std::string reply;
    HandleGetSettings(reply, "");
    // The editable settings follow the full information text as "key=value" lines with no blanks
    // around "="; the password appears exactly as held, its '=' and blank included.
    EXPECT_EQ(reply, Info() +
                         "LogOkConn=1\n"
                         "LogBadConn=0\n"
                         "OkLogFile=ok.log\n"
                         "BadLogFile=/var/log/bad.log\n"
                         "Password=s3cr=t pw\n"
                         "marlhost=marl.example\n"
                         "fullaccess=1\n"
                         "jovmanhost=manager.example\n"
                         "jovmanport=6057\n");
}

TEST_F(AgentInfoTest, SetSettingsAppliesSavesAndRoundTrips) {
    // Keys are the settings' display names. The comment loses its surrounding blanks, and
    // "Password=new=secret" splits at the first '=' only, so the value keeps its '='.
    const std::string reply = SetSettings(
        "Comment=  second floor  \n"
        "Port=6100\n"
        "Timeout=2500\n"
        "Password=new=secret\n"
        "LogOkConn=1\n"
        "LogBadConn=0\n"
        "OkLogFile=ok.txt\n"
        "BadLogFile=bad.txt\n"
        "marlhost=marl.test\n"
        "fullaccess=1\n"
        "jovmanhost=man.test\n"
        "jovmanport=6200\n"
        "Ping=0\n"
        "Drive Space=0\n"
        "External=1\n"
        "Script=1\n"
        "Comppare Folders=0\n"
        "Execute external command=1\n"
        "HTTP request=0\n"
        "SNMP Trap=0\n");
    EXPECT_EQ(reply, "200\n");

    // Checking both the running settings and a fresh load of the file shows each value was applied
    // and saved.
    for (const TAgentConfig& c : {GetConfig(), Reloaded()}) {
        EXPECT_EQ(c.Comment, "second floor");
        EXPECT_EQ(c.Port, 6100);
        EXPECT_EQ(c.Timeout, 2500);
        EXPECT_EQ(c.Password, "new=secret");
        EXPECT_TRUE(c.LogSuccess);
        EXPECT_FALSE(c.LogFails);
        EXPECT_EQ(c.OkLogFile, "ok.txt");
        EXPECT_EQ(c.BadLogFile, "bad.txt");
        EXPECT_EQ(c.marlHost, "marl.test");
        EXPECT_TRUE(c.FullAccess);
        EXPECT_EQ(c.ManagerHost, "man.test");
        EXPECT_EQ(c.ManagerPort, 6200);
        EXPECT_FALSE(c.TestEnabled(TestSwitch::Ping));
        EXPECT_FALSE(c.TestEnabled(TestSwitch::FreeSpace));
        EXPECT_TRUE(c.TestEnabled(TestSwitch::External));
        EXPECT_TRUE(c.TestEnabled(TestSwitch::Script));
        EXPECT_FALSE(c.TestEnabled(TestSwitch::CompFolders));
        EXPECT_TRUE(c.ActionEnabled(ActionSwitch::ExternalCmd));
        EXPECT_FALSE(c.ActionEnabled(ActionSwitch::SNMPTrap));
        // The action "SNMP Trap" is not the test "SNMP Trap test".
        EXPECT_TRUE(c.TestEnabled(TestSwitch::SNMPTrap));
    }
    // HTTPSend is a read-only action switch: changed for this run, never written.
    EXPECT_FALSE(GetConfig().ActionEnabled(ActionSwitch::HTTPSend));
    // The gates the workers read changed at once.
    EXPECT_FALSE(IsTestEnabled(TestSwitch::Ping));
    EXPECT_TRUE(IsActionEnabled(ActionSwitch::ExternalCmd));
    // The password is stored enciphered, never in the clear.
    EXPECT_EQ(ReadFile(dir_ / "jov.ini").find("new=secret"), std::string::npos);
    // The SNMP Trap test switch was not in the request, so the listener saw no calls.
    EXPECT_TRUE(listener_.calls.empty());
}

TEST_F(AgentInfoTest, SetSettingsRefusesBadNumbersAndKeepsTheRest) {
    const std::string reply = SetSettings(
        "Port=abc\n"
        "Comment=kept\n"
        "Timeout=\n"
        "jovmanport=70x\n"
        "Ping = 0\n"        // blanks around key, '=' and value are trimmed
        "trace=0\n"         // keys are case-sensitive: nothing changes
        "NoSuchKey=1\n"     // unknown keys are ignored
        "no equals sign\n"  // so are lines without '='
        "UDP=0");           // no LF after the last line: not looked at
    // Each refused line is echoed in input order under status 501, while the valid lines are still
    // applied and saved.
    EXPECT_EQ(reply,
              "501\n"
              "Wrong parameter value: Port=abc\n"
              "Wrong parameter value: Timeout=\n"
              "Wrong parameter value: jovmanport=70x\n");
    for (const TAgentConfig& c : {GetConfig(), Reloaded()}) {
        // 5056, 5000 and 5057 are the default values, left in place by the refused lines.
        EXPECT_EQ(c.Port, 5056);
        EXPECT_EQ(c.Timeout, 5000);
        EXPECT_EQ(c.ManagerPort, 5057);
        EXPECT_EQ(c.Comment, "kept");
        EXPECT_FALSE(c.TestEnabled(TestSwitch::Ping));
        EXPECT_TRUE(c.TestEnabled(TestSwitch::Trace));
        EXPECT_TRUE(c.TestEnabled(TestSwitch::UDP));
    }
}

TEST_F(AgentInfoTest, SetSettingsTakesTheDefaultForATimeoutThatWouldFreezeTheLink) {
    TAgentConfig config = GetConfig();
    // BadLogFile points into the temporary directory, so the notice about the unusable timeout can
    // be read back.
    config.BadLogFile = (dir_ / "bad.txt").string();
    SetConfig(config);
    for (const char* value : {"0", "-1"}) {
        // Zero and negative timeouts are answered with 200 but replaced by 5000, both in the
        // running settings and in the file.
        EXPECT_EQ(SetSettings(std::string("Timeout=") + value + "\n"), "200\n") << value;
        EXPECT_EQ(GetConfig().Timeout, 5000) << value;
        EXPECT_EQ(Reloaded().Timeout, 5000) << value;
    }
    const std::string log = jovtest::ReadFile((dir_ / "bad.txt").string());
    EXPECT_NE(log.find("Timeout 0 ms is not usable; 5000 ms used"), std::string::npos) << log;
    EXPECT_NE(log.find("Timeout -1 ms is not usable; 5000 ms used"), std::string::npos) << log;
    // A small positive timeout is taken as given.
    EXPECT_EQ(SetSettings("Timeout=250\n"), "200\n");
    EXPECT_EQ(GetConfig().Timeout, 250);
}

TEST_F(AgentInfoTest, SetSettingsWithNothingToApplyStillSaves) {
    // The only line lacks its LF, so nothing is applied, yet the reply is 200 and the file is
    // written.
    EXPECT_EQ(SetSettings("Ping=0"), "200\n");
    EXPECT_TRUE(fs::exists(dir_ / "jov.ini"));
    EXPECT_TRUE(GetConfig().TestEnabled(TestSwitch::Ping));
    EXPECT_TRUE(Reloaded().TestEnabled(TestSwitch::Ping));
}

TEST_F(AgentInfoTest, TrapTestSwitchDrivesTheListener) {
    struct Case {
        bool before;
        const char* value;
        int32_t filters;
        std::vector<std::string> calls;
    };
    // Off to on opens the listener; on to off closes it, posting an event first when there are
    // filters. A switch set to the value it already has makes no calls, whatever the filter count.
    const Case cases[] = {
        {false, "1", 0, {"Open(on)"}},
        {true, "0", 0, {"Close"}},
        {true, "0", 2, {"Event:600 - operation is not allowed", "Close"}},
        {true, "1", 2, {}},
        {false, "0", 2, {}},
    };
    for (const auto& c : cases) {
        TAgentConfig config;
        config.EnabledTests[static_cast<size_t>(TestSwitch::SNMPTrap)] = c.before;
        SetConfig(config);
        listener_.filters = c.filters;
        listener_.calls.clear();
        EXPECT_EQ(SetSettings(std::string("SNMP Trap test=") + c.value + "\n"), "200\n");
        EXPECT_EQ(listener_.calls, c.calls) << c.before << " -> " << c.value;
        // The switch takes the new value in every case, even when filters exist.
        EXPECT_EQ(IsTestEnabled(TestSwitch::SNMPTrap), std::string(c.value) == "1");
    }

    // Without a listener the switch is only a setting.
    SetTrapListenerSwitch(nullptr);
    EXPECT_EQ(SetSettings("SNMP Trap test=0\n"), "200\n");
    EXPECT_FALSE(GetConfig().TestEnabled(TestSwitch::SNMPTrap));
}

TEST_F(AgentInfoTest, ReadersNeverSeeHalfAChange) {
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    // The reader parses whole replies while the main thread changes the comment and port together.
    // A reply whose comment is neither empty (the default) nor equal to the port came from a
    // half-applied change.
    std::thread reader([&] {
        while (!stop) {
            // Each change sets the comment and the port to the same number.
            const auto lines = SplitLines(Info());
            // "Port = " and "Comment = " are 7 and 10 characters long, leaving only the values.
            const std::string port = lines.at(12).substr(7);
            const std::string comment = lines.at(14).substr(10);
            if (comment != "" && comment != port) ++torn;
        }
    });
    for (int i = 0; i < 40; ++i) {
        const std::string n = std::to_string(7000 + i);
        // Forty changes, 7000 to 7039, each setting both values in one request.
        EXPECT_EQ(SetSettings("Comment=" + n + "\nPort=" + n + "\n"), "200\n");
    }
    stop = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace jov

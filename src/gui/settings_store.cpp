#include "gui/settings_store.h"

#include <exception>

#include "config/ini_file.h"
#include "requests/agent_info.h"

namespace jov::gui {

std::string TAgentSettingsStore::FilePath() const { return IniPath; }

TAgentConfig TAgentSettingsStore::Load(std::string& error) {
    error.clear();
    try {
        LoadConfig();
    } catch (const std::exception& e) {
        error = e.what();
    }
    return GetConfig();
}

void TAgentSettingsStore::SetDefaultName(const std::string& name) {
    TAgentConfig cfg = GetConfig();
    cfg.agentName = name;
    SetConfig(cfg);
}

std::string TAgentSettingsStore::WriteTest() {
    try {
        std::string text;
        TIniDocument ini;
        if (ReadTextFile(IniPath, text)) ini.Parse(text);
        ini.WriteBool("Misc", "WriteTest", true);
        WriteTextFilePrivate(IniPath, ini.Text(), !ini.ReadString("Vevazo_Basic", "Data2", "").empty());
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

std::string TAgentSettingsStore::Apply(const TAgentConfig& config,
                                       const std::string& switchLines) {
    // The trap test's switch goes through the settings command below, which opens or closes
    // the trap listener with it; every other value is taken over here.
    TAgentConfig next = config;
    const size_t trap = static_cast<size_t>(TestSwitch::SNMPTrap);
    next.EnabledTests[trap] = GetConfig().EnabledTests[trap];
    SetConfig(next);
    try {
        std::string reply;
        HandleSetSettings(reply, switchLines);  // saves the file
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

}  // namespace jov::gui

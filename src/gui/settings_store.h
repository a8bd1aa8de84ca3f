// What the settings window reads and changes: the running configuration and its file. The
// program passes the process-wide settings; tests pass their own.
#pragma once

#include <string>

#include "config/config.h"

namespace jov::gui {

class ISettingsStore {
public:
    virtual ~ISettingsStore() = default;
    // The configuration file's path.
    virtual std::string FilePath() const = 0;
    // Reads the file into the running settings and returns them. A file that cannot be read
    // leaves the running settings as they are; error then holds the reason.
    virtual TAgentConfig Load(std::string& error) = 0;
    // The agent name in force for an empty one, taken over in memory at once.
    virtual void SetDefaultName(const std::string& name) = 0;
    // Writes the write-test key into the file; empty, or the reason it failed.
    virtual std::string WriteTest() = 0;
    // Takes checked values over into the running settings (the links follow them) and saves
    // them. switchLines holds one "display name=1|0" line per listed test and action, which
    // switches them as the management console does. Empty, or the reason saving failed.
    virtual std::string Apply(const TAgentConfig& config, const std::string& switchLines) = 0;
};

// The process-wide settings and IniPath.
class TAgentSettingsStore : public ISettingsStore {
public:
    std::string FilePath() const override;
    TAgentConfig Load(std::string& error) override;
    void SetDefaultName(const std::string& name) override;
    std::string WriteTest() override;
    std::string Apply(const TAgentConfig& config, const std::string& switchLines) override;
};

}  // namespace jov::gui

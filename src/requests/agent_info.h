// What the agent tells about itself (the agent information text: identity, counters, the
// tests and actions it offers and which are switched on, a few host facts) and the two
// management commands that read and change its settings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace jov {

// A test or action as the server and the settings window name it, with the INI key of
// its switch.
struct TDisplayFlag {
    std::string_view Display;
    std::string_view Key;
};

// The 58 tests of "Available tests" and the 5 actions of "Available actions", in order.
std::span<const TDisplayFlag> AvailableTests();
std::span<const TDisplayFlag> AvailableActions();
// Every display name SetSettings accepts for a test switch (the 58 above and 35 more)
// and for an action switch (13).
std::span<const TDisplayFlag> SettableTests();
std::span<const TDisplayFlag> SettableActions();

// What SetSettings needs of the SNMP trap listener when the "SNMP Trap test" switch
// changes. The coordinator that owns the listener installs it; without one the switch
// only changes the setting. Called in the main thread only.
class ITrapListenerSwitch {
public:
    virtual ~ITrapListenerSwitch() = default;
    // Opens the port when trap filters exist.
    virtual void Open() = 0;
    virtual int32_t FilterCount() const = 0;
    // Sends an application event to the server.
    virtual void PostAppEvent(const std::string& text) = 0;
    virtual void Close(bool pause) = 0;
};

// Installs the trap listener for SetSettings (nullptr removes it).
void SetTrapListenerSwitch(ITrapListenerSwitch* listener);

// "200\nAgentName = Rizize Tessaline\n" and 19 more "Key = value\n" lines. Params is not
// used. Safe in any thread.
void BuildAgentInfo(std::string& reply, const std::string& params);
// The agent information followed by the settings the management console may edit.
// Main thread only.
void HandleGetSettings(std::string& reply, const std::string& params);
// Applies "key=value" lines to the running configuration and saves it: "200\n", or
// "501\n" and one "Wrong parameter value: key=value" line per refused line. Main thread
// only.
void HandleSetSettings(std::string& reply, const std::string& params);

}  // namespace jov

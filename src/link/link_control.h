// What the coordinator needs of a link thread, and the stand-in where no link thread runs.
#pragma once

#include <cstdint>
#include <string>

namespace jov {

// Where a link connects and as whom; the link thread and its stand-in keep one each.
struct TLinkSettings {
    std::string Host;
    int32_t Port = 0;
    int32_t Timeout = 5000;
    std::string AgentName;
    std::string Password;
};

class ILinkControl {
public:
    virtual ~ILinkControl() = default;
    virtual void StartConnection(const std::string& host, int32_t port, int32_t timeout,
                                 const std::string& agentName, const std::string& password) = 0;
    // 0 stops the link and closes its connection.
    virtual void ScheduleReconnect(uint16_t seconds) = 0;
    virtual bool IsConnected() = 0;
    virtual bool IsStopped() = 0;
    virtual bool IsSuspended() = 0;
    virtual void Resume() = 0;
    virtual TLinkSettings CurrentSettings() = 0;
    // Sends at once, outside the queue of the link (the termination notice).
    virtual void SendNow(const std::string& text, int32_t timeoutMs) = 0;
    // Appends to the link's fatal-message slot (printed and logged by the link).
    virtual void AddFatalMessage(const std::string& text) = 0;
};

// A link that keeps its settings and state but never connects: the stand-in where no
// link thread runs.
class TInertLink : public ILinkControl {
public:
    explicit TInertLink(bool suspended) : suspended_(suspended) {}
    void StartConnection(const std::string& host, int32_t port, int32_t timeout,
                         const std::string& agentName, const std::string& password) override;
    void ScheduleReconnect(uint16_t seconds) override;
    bool IsConnected() override { return false; }
    bool IsStopped() override { return stopped_; }
    bool IsSuspended() override { return suspended_; }
    void Resume() override { suspended_ = false; }
    TLinkSettings CurrentSettings() override { return settings_; }
    void SendNow(const std::string&, int32_t) override {}
    void AddFatalMessage(const std::string& text) override { fatal_ += text; }

    const std::string& FatalMessages() const { return fatal_; }

protected:
    TLinkSettings settings_;
    bool stopped_ = true;
    bool suspended_;
    std::string fatal_;
};

}  // namespace jov

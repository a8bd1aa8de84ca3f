// Interpretation of every message a link receives: keep-alives, trap rules and trap
// rate-limit settings, test, action and service requests (handed to worker threads), the
// agent information, the management commands of the console link, and the logging of peer
// replies and unknown commands. It runs in the main thread while the link thread that
// received the message waits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/stamp.h"
#include "snmp/trap_rules.h"
#include "link/workers.h"

namespace jov {

// The link that carried a message, as the dispatcher uses it.
class IRequestLink {
public:
    virtual ~IRequestLink() = default;
    virtual bool IsManager() const = 0;
    virtual bool IsConnected() = 0;
    // Queues a finished message (already ending in "\n\r") on this link.
    virtual void QueueReply(std::string text) = 0;
    // Appends to the link's socket-error message slot (failure log kind 2).
    virtual void AppendSocketError(std::string_view text) = 0;
    // Appends to the link's fatal message slot (failure log, always written).
    virtual void AppendFatal(std::string_view text) = 0;
    virtual void SetServerUpdateTime(TDateTime value) = 0;
};

// The rest of the program, as the dispatcher uses it. Everything runs in the main thread.
class IDispatchEnv {
public:
    virtual ~IDispatchEnv() = default;

    // Handlers of known codes; an empty result means the request is not implemented yet and
    // is answered like an unknown name.
    virtual TTestHandlerFn FindTestHandler(const TTestRequestHeader& header) = 0;
    virtual TPlainHandlerFn FindActionHandler(const TActionRequestHeader& header) = 0;
    // Where the workers report and queue their results.
    virtual IWorkerHost& Workers() = 0;

    virtual std::string AgentInfo(const std::string& params) = 0;
    virtual std::string GetSettings(const std::string& params) = 0;
    virtual std::string SetSettings(const std::string& params) = 0;
    virtual void ReloadConfig() = 0;
    virtual void RequestRestart() = 0;
    virtual void RequestQuit() = 0;
    // "ConnectJovManager0" arrived on `from`: start the console link when allowed.
    virtual void ConnectManager(const IRequestLink& from) = 0;
    // "UpgradeCode"/"UpgradeJovCfg" on the console link: the reply to send.
    virtual std::string AnnounceUpgrade(IRequestLink& link, const std::string& params) = 0;

    virtual TTrapFilterList& TrapRules() = 0;
    virtual TTrapRateSettings& TrapRates() = 0;
    // Opens the trap listener when it holds rules, otherwise closes it for good.
    virtual void TrapRulesChanged() = 0;
};

// Interprets one received message. Messages on a link that is no longer connected, and empty
// ones, are dropped. Exceptions of the configuration or settings layer pass to the caller.
void DispatchRequest(IRequestLink& link, const std::string& request, IDispatchEnv& env);

}  // namespace jov

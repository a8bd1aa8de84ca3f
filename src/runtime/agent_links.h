// The two link threads of the running agent wired to the rest of the program: the
// main-thread queue, the coordinator, the configuration, the logs, the request handlers,
// the worker threads and the SNMP trap listener.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "runtime/coordinator.h"
#include "link/dispatcher.h"
#include "link/link_client.h"
#include "runtime/main_thread.h"
#include "link/upgrade.h"
#include "requests/agent_info.h"
#include "snmp/trap_listener.h"

namespace jov {

// The trap listener as the coordinator and the settings command see it. Its messages go
// through the server link's queue, which drops the oldest when the server stays away.
class TTrapListenerSlot : public ITrapListenerControl, public ITrapListenerSwitch {
public:
    explicit TTrapListenerSlot(TMarlClient& serverLink, TTrapListenerEnv env = {});

    int32_t State() override { return Listener.State(); }
    int32_t Count() override { return Listener.Count(); }
    int32_t TrapsReceived() override { return Listener.TrapsReceived(); }
    int32_t TrapsForwarded() override { return Listener.TrapsForwarded(); }
    void CheckReopen() override { Listener.CheckReopen(); }
    void Close(bool pause) override { Listener.Close(pause); }
    void Open() override { Listener.Open(); }
    int32_t FilterCount() const override { return Listener.Count(); }
    void PostAppEvent(const std::string& text) override { Listener.PostAppEvent(text); }

    TTrapListener Listener;
};

class TAgentLinks : private ILinkHost, private IDispatchEnv, private IWorkerHost {
public:
    // Creates the server link (suspended; the coordinator resumes it) and the console link
    // (running). Calls reach the main thread through `queue`.
    explicit TAgentLinks(TMainThreadQueue& queue);
    ~TAgentLinks() override;

    TMarlClient& Server() { return *ServerLink; }
    TMarlClient& Manager() { return *ManagerLink; }
    TTrapListenerSlot& TrapSlot() { return *Traps; }

    // The coordinator, once it exists; before that nothing is printed.
    void Attach(TVevazoClass* coordinator);
    // Stops both links and joins their threads, then waits up to `grace` for running workers.
    // False when workers still run: what they use must then outlive the process.
    bool Stop(std::chrono::milliseconds grace);

private:
    // ILinkHost
    bool Synchronize(const std::function<void()>& fn) override;
    void DispatchRequest(TMarlClient& link, const std::string& request) override;
    void StatusChanged() override;
    void ConsoleLog(const std::string& text) override;
    void WriteLogLine(const std::string& source, const std::string& text, int kind) override;
    bool ProcessTrapEvents() override { return Traps->Listener.ProcessEvents(); }
    void ReceiveUpgrade(TMarlClient& link, std::string& chunk) override;
    void AbortUpgrade(TMarlClient& link) override;
    TDateTime Now() override { return NowLocal(); }
    TLinkTimeouts Timeouts() override;
    bool QuitPending() override { return QuitRequested.load(); }
    bool TrapListenerListening() override { return Traps->Listener.State() == tlsListening; }
    std::string AgentInfo() override;
    std::string InstanceId() override;
    double SnmpListStamp() override { return 0; }
    void ServerLinkState(bool up, TDateTime loginTime) override;
    void ServerLoginFailed() override;

    // IDispatchEnv
    TTestHandlerFn FindTestHandler(const TTestRequestHeader& header) override;
    TPlainHandlerFn FindActionHandler(const TActionRequestHeader& header) override;
    IWorkerHost& Workers() override { return *this; }
    std::string AgentInfo(const std::string& params) override;
    std::string GetSettings(const std::string& params) override;
    std::string SetSettings(const std::string& params) override;
    void ReloadConfig() override;
    void RequestRestart() override;
    void RequestQuit() override;
    void ConnectManager(const IRequestLink& from) override;
    std::string AnnounceUpgrade(IRequestLink& link, const std::string& params) override;
    TTrapFilterList& TrapRules() override { return Traps->Listener; }
    TTrapRateSettings& TrapRates() override { return Traps->Listener.Rates; }
    void TrapRulesChanged() override;

    // IWorkerHost
    void QueueResult(std::string message) override;
    void RunService(std::string_view word, std::string& reply, const std::string& params) override;
    void SyncStatus(int32_t runningWorkers, const std::string& consoleLine) override;

    TMainThreadQueue& Queue;
    std::atomic<TVevazoClass*> Owner{nullptr};
    std::atomic<bool> QuitRequested{false};
    std::unique_ptr<TMarlClient> ServerLink;
    std::unique_ptr<TMarlClient> ManagerLink;
    std::unique_ptr<TTrapListenerSlot> Traps;
    std::unique_ptr<TModuleUpgrade> Upgrade;
};

}  // namespace jov

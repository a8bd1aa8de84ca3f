/*
 * Owns the server link, the console link, the trap listener slot and the module upgrade, and
 * serves as link host, dispatch environment and worker host for all of them. Calls that need the
 * coordinator go through the atomic Owner pointer. It is null until Attach and again after Stop,
 * and those calls do nothing while it is null. Requests are run through the request row their
 * header carries, and listener messages become queued replies on the server link. The destructor
 * calls Stop with no grace and unregisters the trap switch.
 */
#include "runtime/agent_links.h"

#include "runtime/app.h"
#include "config/config.h"
#include "config/logs.h"
#include "requests/handler_contract.h"

namespace jov {

// The callback holds the server link by reference. This is sound because Traps is declared after
// ServerLink in TAgentLinks, so the slot is destroyed first.
TTrapListenerSlot::TTrapListenerSlot(TMarlClient& serverLink, TTrapListenerEnv env)
    : Listener(std::move(env)) {
    Listener.OnMessage = [&serverLink](const std::string& text) { serverLink.QueueReply(text); };
}

TAgentLinks::TAgentLinks(TMainThreadQueue& queue) : Queue(queue) {
    // Both links are built before the trap slot because the slot's constructor needs the server
    // link.
    ServerLink = std::make_unique<TMarlClient>(false, static_cast<ILinkHost&>(*this));
    ManagerLink = std::make_unique<TMarlClient>(true, static_cast<ILinkHost&>(*this));
    Traps = std::make_unique<TTrapListenerSlot>(*ServerLink);
    // Tells the coordinator, if one is attached, and then wakes both links so they notice the new
    // listener state.
    Traps->Listener.OnStateChange = [this] {
        if (TVevazoClass* owner = Owner.load()) {
            owner->TrapListenerStateChanged();
            owner->StatusChanged();
        }
        // The links hand the listener's receive steps to the main thread while it listens.
        ServerLink->Wake();
        ManagerLink->Wake();
    };
    // The upgrade gets only the file name after the last '/': "/opt/a/jov_vevazo" gives
    // "jov_vevazo", and a name with no '/' is kept whole because rfind's npos plus one is 0.
    Upgrade = std::make_unique<TModuleUpgrade>(ProgramFolder,
                                               ProgramFile.substr(ProgramFile.rfind('/') + 1),
                                               [this] { RequestRestart(); });
    // Registers the slot as the global trap listener switch; the destructor clears it again.
    SetTrapListenerSwitch(Traps.get());
    // Only the console link is resumed here; the server link stays suspended until the coordinator
    // resumes it.
    ManagerLink->Resume();
}

TAgentLinks::~TAgentLinks() {
    // Zero grace: a destructor does not wait for workers that are still running.
    Stop(std::chrono::milliseconds(0));
    SetTrapListenerSwitch(nullptr);
}

void TAgentLinks::Attach(TVevazoClass* coordinator) {
    Owner.store(coordinator);
}

bool TAgentLinks::Stop(std::chrono::milliseconds grace) {
    // Threads waiting for the main thread must be released before they can be joined.
    Queue.Shutdown();
    // Terminated after the queue shutdown, so a link thread blocked in Synchronize can return and
    // be joined.
    ServerLink->Terminate();
    ManagerLink->Terminate();
    // Cleared before waiting on workers, so late callbacks from them no longer reach the
    // coordinator.
    Owner.store(nullptr);
    return WaitForWorkers(grace);
}

bool TAgentLinks::Synchronize(const std::function<void()>& fn) {
    return Queue.Synchronize(fn);
}

void TAgentLinks::DispatchRequest(TMarlClient& link, const std::string& request) {
    jov::DispatchRequest(link, request, *this);
}

void TAgentLinks::StatusChanged() {
    if (TVevazoClass* owner = Owner.load()) owner->StatusChanged();
}

void TAgentLinks::ConsoleLog(const std::string& text) {
    if (TVevazoClass* owner = Owner.load()) owner->ConsoleLog(text);
}

void TAgentLinks::WriteLogLine(const std::string& source, const std::string& text, int kind) {
    jov::WriteLogLine(source, text, kind);
}

void TAgentLinks::ReceiveUpgrade(TMarlClient& link, std::string& chunk) {
    TUpgradeLinkOf<TMarlClient> upgradeLink(link);
    Upgrade->Receive(upgradeLink, chunk);
}

void TAgentLinks::AbortUpgrade(TMarlClient&) {
    Upgrade->Abort();
}

TLinkTimeouts TAgentLinks::Timeouts() {
    // Asked on every pass of an idle link: the four numbers only, not a copy of all settings.
    TLinkTimeouts timeouts;
    // WithConfig hands the lambda the current configuration, so only four fields are copied out.
    WithConfig([&timeouts](const TAgentConfig& cfg) {
        timeouts = {cfg.MarlErrorReconnect, cfg.IOErrorReconnect, cfg.ClearResults,
                    cfg.IdleCmdInterval};
    });
    return timeouts;
}

std::string TAgentLinks::AgentInfo() {
    std::string info;
    BuildAgentInfo(info, {});
    return info;
}

std::string TAgentLinks::InstanceId() {
    return jov::InstanceId;
}

void TAgentLinks::ServerLinkState(bool up, TDateTime loginTime) {
    // While the link is up, one open connection and the login time are recorded; when it drops,
    // both go back to zero.
    TAgentIdentity.OpenedConnections = up ? 1 : 0;
    TAgentIdentity.LastUpdateTime = up ? loginTime : 0.0;
}

void TAgentLinks::ServerLoginFailed() {
    TAgentIdentity.FailedConnections.fetch_add(1);
}

TTestHandlerFn TAgentLinks::FindTestHandler(const TTestRequestHeader& header) {
    const TRequestRow* row = header.Row;
    // An empty function tells the dispatcher that no handler exists for a missing row or one whose
    // handler is not built.
    if (!row || !row->Built()) return {};
    // The lambda captures only the row pointer, so the row must outlive the returned function.
    return [row](std::string& reply, const std::string& params, TTestHostRec& rec) {
        RunRequest(*row, reply, params, rec);
    };
}

TPlainHandlerFn TAgentLinks::FindActionHandler(const TActionRequestHeader& header) {
    const TRequestRow* row = header.Row;
    if (!row || !row->Built()) return {};
    return [row](std::string& reply, const std::string& params) { RunRequest(*row, reply, params); };
}

std::string TAgentLinks::AgentInfo(const std::string& params) {
    std::string reply;
    BuildAgentInfo(reply, params);
    return reply;
}

std::string TAgentLinks::GetSettings(const std::string& params) {
    std::string reply;
    HandleGetSettings(reply, params);
    return reply;
}

std::string TAgentLinks::SetSettings(const std::string& params) {
    std::string reply;
    HandleSetSettings(reply, params);
    return reply;
}

void TAgentLinks::ReloadConfig() {
    LoadConfig();
}

void TAgentLinks::RequestRestart() {
    // Only stamps the restart time; acting on it is the coordinator's job. With no coordinator
    // attached, nothing happens.
    if (TVevazoClass* owner = Owner.load()) owner->RestartTime = NowLocal();
}

void TAgentLinks::RequestQuit() {
    // QuitRequested is set only when a coordinator is attached, so QuitPending stays false before
    // Attach.
    if (TVevazoClass* owner = Owner.load()) {
        owner->QuitTime = NowLocal();
        QuitRequested.store(true);
    }
}

void TAgentLinks::ConnectManager(const IRequestLink& from) {
    const TAgentConfig cfg = GetConfig();
    // Does nothing when remote management is off, when the request came over the console link
    // itself, or when that link is already connected.
    if (!cfg.FullAccess || &from == ManagerLink.get() || ManagerLink->IsConnected()) return;
    ManagerLink->StartConnection(cfg.ManagerHost, cfg.ManagerPort, cfg.Timeout, cfg.agentName,
                                 cfg.Password);
}

std::string TAgentLinks::AnnounceUpgrade(IRequestLink& link, const std::string& params) {
    // Only the console link carries upgrades.
    if (&link != static_cast<IRequestLink*>(ManagerLink.get()))
        return "600\nOperation is not allowed";
    // ManagerLink is the console link compared against just above.
    TUpgradeLinkOf<TMarlClient> upgradeLink(*ManagerLink);
    return Upgrade->Announce(upgradeLink, params);
}

void TAgentLinks::TrapRulesChanged() {
    // The listener is open whenever at least one trap rule exists and closed, not paused, when
    // none remain.
    if (Traps->Count() > 0) {
        Traps->Open();
    } else {
        Traps->Close(false);
    }
}

void TAgentLinks::QueueResult(std::string message) {
    ServerLink->QueueReply(std::move(message));
}

void TAgentLinks::RunService(std::string_view word, std::string& reply, const std::string& params) {
    RunServiceHandler(word, reply, params);
}

void TAgentLinks::SyncStatus(int32_t runningWorkers, const std::string& consoleLine) {
    // The worker count is stored on the calling thread; the status refresh and the console line
    // run on the main thread.
    TAgentIdentity.VevazoConnections = runningWorkers;
    Queue.Synchronize([this, &consoleLine] {
        StatusChanged();
        if (!consoleLine.empty()) ConsoleLog(consoleLine);
    });
}

}  // namespace jov

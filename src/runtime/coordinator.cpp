/*
 * Runs the console program's loop and its periodic work. TaJovcon::DoRun serves calls handed to
 * the main thread, lets the trap listener reopen, and calls TVevazoClass::PeriodicWork on each
 * pass. Once per round, PeriodicWork carries out a pending restart or quit, reports a changed
 * trap-rule count and matches both links to the configuration. The coordinator reaches the clock,
 * sleep, exec, lock file and console only through TCoordinatorEnv, which SystemCoordinatorEnv
 * fills with the real ones.
 */
#include "runtime/coordinator.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include "config/config.h"
#include "config/console_io.h"
#include "runtime/lock_file.h"

namespace jov {

std::string InstanceId;
// Starts at 0, so nothing is reported until a listener holds rules.
int32_t LastRuleCount = 0;
TVevazoClass* Coordinator = nullptr;

namespace {

std::string TwoDigits(int v) {
    return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10);
}

// argv starts with the program file and ends in a null entry. execv returns only when it fails, so
// the errno returned is the reason it failed.
int ExecProgram(const std::string& file, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(file.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(file.c_str(), argv.data());
    return errno;
}

}  // namespace

TCoordinatorEnv SystemCoordinatorEnv() {
    TCoordinatorEnv env;
    env.Now = [] { return NowLocal(); };
    env.Sleep = [](int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    env.Exec = ExecProgram;
    env.RemoveLock = [] { RemoveLockFile(); };
    env.RewriteLock = [] { CheckSingleInstance(); };
    env.Print = [](const std::string& line) { ConsoleLine(line); };
    return env;
}

std::string TrapListenerStateName(int32_t state) {
    switch (state) {
        case 0:
            return "Unused";
        case 1:
            return "Listening";
        case 2:
            return "Paused";
        case 3:
            return "Listen error";
        case 4:
            return "Init error";
        default:
            return "unknwon";
    }
}

TVevazoClass::TVevazoClass(ILinkControl& serverLink, ILinkControl& managerLink,
                           ITrapListenerControl* trapListener, bool daemonMode, TCoordinatorEnv env)
    : serverLink_(serverLink),
      managerLink_(managerLink),
      trapListener_(trapListener),
      daemonMode_(daemonMode),
      env_(std::move(env)) {
    Quit = false;
    const TDateTime now = env_.Now();
    // At noon the day fraction is 0.5, which gives 43,200,000 ms; read four bits at a time from
    // the top, that becomes the id "02932E00".
    const double dayFraction = now - std::floor(now);
    const auto ms = static_cast<uint32_t>(std::llround(dayFraction * kMSecsPerDay));
    static const char kHex[] = "0123456789ABCDEF";
    InstanceId.clear();
    for (int shift = 28; shift >= 0; shift -= 4) InstanceId += kHex[(ms >> shift) & 0xF];
    TrapListenerStateChanged();
    PeriodicEnabled = true;
}

void TVevazoClass::TrapListenerStateChanged() {
    TrapListenerState = TrapListenerStateName(trapListener_ ? trapListener_->State() : 0);
}

void TVevazoClass::SendTerminated() {
    if (!serverLink_.IsConnected()) return;
    try {
        serverLink_.SendNow("jovTerminated\n\r", 5000);
    } catch (const std::exception&) {
        // The link is going down anyway; a notice that cannot be sent is not missed.
    }
}

void TVevazoClass::ConsoleLog(const std::string& text) {
    // A desktop hook takes every line. Otherwise daemon mode prints nothing, and the console gets
    // the time with milliseconds padded to three digits, as in "09:05:03.007  text". An exception
    // while formatting drops the line.
    if (OnLog) {
        OnLog(text);
        return;
    }
    if (daemonMode_) return;
    try {
        const TDateTimeParts p = DecodeDateTime(env_.Now());
        std::string ms = std::to_string(p.Millisecond);
        ms.insert(0, 3 - ms.size(), '0');
        env_.Print(TwoDigits(p.Hour) + ":" + TwoDigits(p.Minute) + ":" + TwoDigits(p.Second) + "." +
                   ms + "  " + text);
    } catch (...) {
    }
}

std::vector<std::string> TVevazoClass::RestartArguments() const {
    // In daemon mode a one-space word stands where the interactive run passes "-i", so the list
    // always has four words.
    if (RestartArgs) return RestartArgs();
    return {"-ini", IniPath, daemonMode_ ? " " : "-i", "-restartmode"};
}

void TVevazoClass::CarryOutRestart() {
    // Periodic work stops for the handover. Both links go down the same way as on quit, and the
    // listener closes, before the 500 ms pause and the exec.
    PeriodicEnabled = false;
    serverLink_.ScheduleReconnect(0);
    managerLink_.ScheduleReconnect(0);
    if (trapListener_) trapListener_->Close(false);
    env_.Sleep(500);
    const std::vector<std::string> args = RestartArguments();
    int err = env_.Exec(ProgramFile, args);
    // Zero means the new copy runs, which happens with an Exec that starts a copy; the real execv
    // never returns on success. One retry follows after 1000 ms.
    if (err == 0) {
        Quit = true;
        return;
    }
    env_.Sleep(1000);
    err = env_.Exec(ProgramFile, args);
    if (err == 0) {
        Quit = true;
        return;
    }

    // Both tries failed. RestartTime is cleared so later rounds do not retry, periodic work
    // resumes, the lock file that PeriodicWork removed is written again, and the links restart
    // with the current configuration.
    serverLink_.AddFatalMessage("Cannot restart: " + std::to_string(err) + "\r\n");
    RestartTime = 0;
    PeriodicEnabled = true;
    env_.RewriteLock();
    const TAgentConfig cfg = GetConfig();
    serverLink_.StartConnection(cfg.marlHost, cfg.Port, cfg.Timeout, cfg.agentName, cfg.Password);
    if (cfg.FullAccess)
        managerLink_.StartConnection(cfg.ManagerHost, cfg.ManagerPort, cfg.Timeout, cfg.agentName,
                                     cfg.Password);
}

void TVevazoClass::KeepLinksInLine() {
    const TAgentConfig cfg = GetConfig();

    TLinkSettings s = serverLink_.CurrentSettings();
    // A host or port that differs from the configuration restarts the link. A new agent name or
    // password counts only while the link is not connected, so a live session keeps its old
    // credentials.
    if (s.Port != cfg.Port || s.Host != cfg.marlHost ||
        (!serverLink_.IsConnected() &&
         (s.AgentName != cfg.agentName || s.Password != cfg.Password))) {
        serverLink_.ScheduleReconnect(0);
        serverLink_.StartConnection(cfg.marlHost, cfg.Port, cfg.Timeout, cfg.agentName,
                                    cfg.Password);
    }
    if (serverLink_.IsSuspended()) serverLink_.Resume();

    s = managerLink_.CurrentSettings();
    if (cfg.FullAccess && (s.Port != cfg.ManagerPort || s.Host != cfg.ManagerHost ||
                           (!managerLink_.IsConnected() &&
                            (s.AgentName != cfg.agentName || s.Password != cfg.Password)))) {
        if (managerLink_.IsSuspended()) managerLink_.Resume();
        managerLink_.ScheduleReconnect(0);
        managerLink_.StartConnection(cfg.ManagerHost, cfg.ManagerPort, cfg.Timeout, cfg.agentName,
                                     cfg.Password);
    }

    // FullAccess decides whether the manager link runs at all: a running one goes down when it is
    // off, and a stopped one starts when it is on.
    if (!managerLink_.IsStopped() && !cfg.FullAccess) {
        managerLink_.ScheduleReconnect(0);
    } else if (managerLink_.IsStopped() && cfg.FullAccess) {
        if (managerLink_.IsSuspended()) managerLink_.Resume();
        managerLink_.StartConnection(cfg.ManagerHost, cfg.ManagerPort, cfg.Timeout, cfg.agentName,
                                     cfg.Password);
    }
}

void TVevazoClass::PeriodicWork(bool roundDue) {
    if (!PeriodicEnabled) return;
    // With PassesPerRound at 8, a round runs on passes 8, 16 and so on, or at once when roundDue
    // is set. The reset to 0 is what tells DoRun that a round ran.
    if (++PassCounter < PassesPerRound && !roundDue) return;
    PassCounter = 0;

    TDateTime now = 0;
    // Times are day-based stamps, so a value above 1.0 means one is pending. While one is pending,
    // each round removes the lock file and reads the clock.
    if (RestartTime > 1.0 || QuitTime > 1.0) {
        env_.RemoveLock();
        now = env_.Now();
    }
    // The gap to the stamp must exceed two seconds in either direction: a restart set at 10:00:00
    // runs on the first round after 10:00:02.
    if (RestartTime > 1.0 && std::fabs(now - RestartTime) > kTwoSecondsSpan) {
        CarryOutRestart();
        // The new copy takes over the links: the rest of this pass would start the stopped
        // console link again, and this copy would log in once more on its way out.
        if (Quit) return;
    }
    if (QuitTime > 1.0 && std::fabs(now - QuitTime) > kTwoSecondsSpan) {
        PeriodicEnabled = false;
        SendTerminated();
        env_.Sleep(300);
        serverLink_.ScheduleReconnect(0);
        managerLink_.ScheduleReconnect(0);
        Quit = true;
        // The links stay down: the loop ends after this pass.
        return;
    }

    // A missing listener counts as 0 rules, and only a change from the last reported count is
    // reported.
    const int32_t rules = trapListener_ ? trapListener_->Count() : 0;
    if (rules != LastRuleCount) {
        LastRuleCount = rules;
        if (OnRuleCount) {
            OnRuleCount(rules);
        } else {
            ConsoleLog("SNMP Trap Receiver status: " + TrapListenerState);
            ConsoleLog("SNMP Trap Receiver rules : " + std::to_string(rules));
        }
    }

    KeepLinksInLine();
}

TaJovcon::TaJovcon(TVevazoClass& coordinator, TMainThreadQueue& queue)
    : Title("Jov Rizize"), coordinator_(coordinator), queue_(queue) {}

void TaJovcon::DoRun() {
    using Clock = std::chrono::steady_clock;
    // Long ago: the first pass does a round, which starts the server link.
    Clock::time_point lastRound{};
    while (!terminated_ && !coordinator_.Quit) {
        if (OnPass) OnPass();
        bool roundDue = false;
        if (IdleWaits) {
            ITrapListenerControl* listener = coordinator_.TrapListener();
            const int32_t state = listener ? listener->State() : 0;
            // This is the time left in the round span, capped at 10 ms while the listener listens,
            // 100 ms while it is paused, and 800 ms otherwise. An overdue round gives a negative
            // value, which becomes no wait. With the last round 300 ms ago and a listening
            // listener, the pass waits up to 10 ms.
            const auto untilRound = std::chrono::ceil<std::chrono::milliseconds>(
                lastRound + kRoundSpan - Clock::now());
            const std::chrono::milliseconds wait =
                std::min(untilRound, std::chrono::milliseconds(state == 1   ? 10
                                                               : state == 2 ? 100
                                                                            : kRoundSpan.count()));
            queue_.CheckSynchronize(std::max(wait, std::chrono::milliseconds(0)));
            // Taken after the wait, so a wait cut short by a handed-over call or by the watched
            // descriptor does not force a round.
            roundDue = Clock::now() >= lastRound + kRoundSpan;
        } else {
            queue_.CheckSynchronize(std::chrono::milliseconds(0));
        }
        if (ITrapListenerControl* listener = coordinator_.TrapListener()) listener->CheckReopen();
        coordinator_.PeriodicWork(roundDue);
        // A counter at 0 means a round ran this pass, or that periodic work is off and the counter
        // never moved. Either way, the next round is timed from here.
        if (coordinator_.PassCounter == 0) lastRound = Clock::now();
        if (PassSleep) PassSleep();
    }
    // After a quit the notice was already sent, and after a restart the new copy has taken over.
    if (!coordinator_.Quit) coordinator_.SendTerminated();
    Terminate();
}

void TaJovcon::Run() {
    // DoRun always ends with Terminate, so this loop runs it once. An exception marks the object
    // terminated before it is raised again.
    try {
        while (!terminated_) DoRun();
    } catch (...) {
        Terminate();
        throw;
    }
}

}  // namespace jov

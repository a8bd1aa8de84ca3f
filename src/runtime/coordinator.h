// The application loop of the console program and its coordinator: the loop serves the
// calls other threads hand to the main thread; every 8th pass the coordinator carries out
// a pending restart or quit, reports the trap-rule count and keeps both links in line
// with the configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/link_control.h"
#include "runtime/main_thread.h"
#include "base/stamp.h"

namespace jov {

class ITrapListenerControl {
public:
    virtual ~ITrapListenerControl() = default;
    // 0 unused, 1 listening, 2 paused, 3 listen error, 4 init error.
    virtual int32_t State() = 0;
    // Number of trap rules held.
    virtual int32_t Count() = 0;
    // Datagrams read and traps forwarded to the server since start.
    virtual int32_t TrapsReceived() = 0;
    virtual int32_t TrapsForwarded() = 0;
    // A listener paused by its rate limit reopens when its time has come.
    virtual void CheckReopen() = 0;
    virtual void Close(bool pause) = 0;
};

// ---- The coordinator ----------------------------------------------------------------------

// What the coordinator takes from its surroundings; tests pass their own.
struct TCoordinatorEnv {
    std::function<TDateTime()> Now;
    std::function<void(int32_t ms)> Sleep;
    // Replaces the process image; returns the error number when that fails. A program that
    // starts a new copy instead returns 0 when it started: the coordinator then quits.
    std::function<int(const std::string& file, const std::vector<std::string>& args)> Exec;
    std::function<void()> RemoveLock;   // the lock file, when this process wrote it
    std::function<void()> RewriteLock;  // after a restart that failed
    std::function<void(const std::string&)> Print;
};
// The real clock, sleep, execv, lock file and console.
TCoordinatorEnv SystemCoordinatorEnv();

// More than 2 seconds, and 3 minutes, as day fractions.
inline constexpr double kTwoSecondsSpan = 0.0000231481;
inline constexpr double kThreeMinutesSpan = 0.0020833;

// The text of a trap listener state.
std::string TrapListenerStateName(int32_t state);

class TVevazoClass {
public:
    TVevazoClass(ILinkControl& serverLink, ILinkControl& managerLink,
                 ITrapListenerControl* trapListener, bool daemonMode, TCoordinatorEnv env);

    int32_t PassCounter = 0;
    bool Quit = false;
    bool PeriodicEnabled = false;
    std::string TrapListenerState;
    TDateTime RestartTime = 0;
    TDateTime QuitTime = 0;
    // Passes of the loop per round of periodic work: the console loop runs every few ms,
    // the window's timer once a second.
    int32_t PassesPerRound = 8;
    // The desktop program's hooks: log lines and status changes go to its window, the
    // changed trap-rule count is reported in its words, and a restart starts a new copy
    // with these arguments (after the program file) instead of the console's.
    std::function<void(const std::string&)> OnLog;
    std::function<void()> OnStatus;
    std::function<void(int32_t rules)> OnRuleCount;
    std::function<std::vector<std::string>()> RestartArgs;

    // Counts a pass and does the periodic work on every PassesPerRound-th, or at once when
    // `roundDue` (the loop's timer says a round is due).
    void PeriodicWork(bool roundDue = false);
    void SendTerminated();
    void ConsoleLog(const std::string& text);
    void StatusChanged() {
        if (OnStatus) OnStatus();
    }
    void TrapListenerStateChanged();
    // The arguments of the restarted program, after the program file.
    std::vector<std::string> RestartArguments() const;

    ITrapListenerControl* TrapListener() const { return trapListener_; }
    bool ListenerListening() const { return trapListener_ && trapListener_->State() == 1; }

private:
    void CarryOutRestart();
    void KeepLinksInLine();

    ILinkControl& serverLink_;
    ILinkControl& managerLink_;
    ITrapListenerControl* trapListener_;
    bool daemonMode_;
    TCoordinatorEnv env_;
};

// Sent in the init text of the links: the time of day the coordinator was created, in
// milliseconds, as 8 uppercase hex digits.
extern std::string InstanceId;
extern int32_t LastRuleCount;
extern TVevazoClass* Coordinator;

// ---- The application object -----------------------------------------------------------------

class TaJovcon {
public:
    TaJovcon(TVevazoClass& coordinator, TMainThreadQueue& queue);

    std::string Title;
    // Called at the start of every pass (the signal notes).
    std::function<void()> OnPass;
    // Called between passes (tests, which also switch IdleWaits off).
    std::function<void()> PassSleep;
    // Whether a pass waits for handed-over calls. An idle pass waits 10 ms while the trap
    // listener listens, 100 ms while it is paused (its reopening is checked on every pass),
    // otherwise until the next round of periodic work is due: a round comes at least every
    // kRoundSpan, and at the first pass, whatever the passes count.
    bool IdleWaits = true;
    static constexpr std::chrono::milliseconds kRoundSpan{800};

    // Runs the loop until it is terminated or the coordinator quits. An exception that
    // escapes a pass ends the run and is raised to the caller.
    void Run();
    void DoRun();
    void Terminate() { terminated_ = true; }
    bool Terminated() const { return terminated_; }

private:
    TVevazoClass& coordinator_;
    TMainThreadQueue& queue_;
    bool terminated_ = false;
};

}  // namespace jov

#include "runtime/coordinator.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "runtime/app.h"
#include "config/config.h"
#include "config/console_io.h"
#include "runtime/lock_file.h"
#include "runtime/main_thread.h"
#include "os/signals.h"
#include "support/test_support.h"

namespace jov {
namespace {

// ---- The main-thread call queue ---------------------------------------------------------------

TEST(MainThreadQueue, CallsRunInTheMainThreadAndCarryTheirErrorsBack) {
    TMainThreadQueue q;
    int inline_runs = 0;
    EXPECT_TRUE(q.Synchronize([&] { ++inline_runs; }));  // from the main thread: inline
    EXPECT_EQ(inline_runs, 1);

    std::thread::id ranOn;
    std::atomic<int> results{0};
    std::thread worker([&] {
        if (q.Synchronize([&] { ranOn = std::this_thread::get_id(); })) ++results;
        try {
            q.Synchronize([] { throw std::runtime_error("bad time stamp"); });
        } catch (const std::runtime_error& e) {
            if (std::string(e.what()) == "bad time stamp") ++results;
        }
    });
    for (int i = 0; i < 500 && results < 2; ++i) q.CheckSynchronize(std::chrono::milliseconds(10));
    worker.join();
    EXPECT_EQ(results, 2);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(MainThreadQueue, NoCallerWaitsOnceTheLoopHasEnded) {
    TMainThreadQueue q;
    std::atomic<int> state{0};  // 1 waiting, 2 returned false
    std::thread worker([&] {
        state = 1;
        if (!q.Synchronize([] { FAIL() << "ran after shutdown"; })) state = 2;
    });
    while (state == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it queue
    q.Shutdown();
    worker.join();
    EXPECT_EQ(state, 2);
    std::thread late([&] { EXPECT_FALSE(q.Synchronize([] {})); });
    late.join();
    EXPECT_FALSE(q.Synchronize([] {}));  // the main thread too
}

TEST(MainThreadQueue, ACallOrTheWatchedDescriptorEndsALongWait) {
    using std::chrono::seconds;
    using std::chrono::steady_clock;
    TMainThreadQueue q;
    int ran = 0;
    const auto t0 = steady_clock::now();
    std::thread worker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the wait begin
        q.Synchronize([&] { ++ran; });
    });
    EXPECT_EQ(q.CheckSynchronize(seconds(60)), 1);
    worker.join();
    EXPECT_EQ(ran, 1);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    q.WatchReadable(fds[0]);
    ASSERT_EQ(::write(fds[1], "H", 1), 1);
    EXPECT_EQ(q.CheckSynchronize(seconds(60)), 0);
    // Both waits ended long before their time.
    EXPECT_LT(steady_clock::now() - t0, seconds(30));
    q.WatchReadable(-1);
    ::close(fds[0]);
    ::close(fds[1]);
}

// ---- The coordinator ----------------------------------------------------------------------

struct FakeLink : TInertLink {
    explicit FakeLink(bool suspended) : TInertLink(suspended) {}
    void StartConnection(const std::string& host, int32_t port, int32_t timeout,
                         const std::string& agentName, const std::string& password) override {
        ++starts;
        TInertLink::StartConnection(host, port, timeout, agentName, password);
    }
    void ScheduleReconnect(uint16_t seconds) override {
        if (seconds == 0) ++stops;
        connected = false;
        TInertLink::ScheduleReconnect(seconds);
    }
    bool IsConnected() override { return connected; }
    void SendNow(const std::string& text, int32_t timeoutMs) override {
        sent += text;
        EXPECT_EQ(timeoutMs, 5000);
    }
    bool connected = false;
    int starts = 0;
    int stops = 0;
    std::string sent;
};

struct FakeListener : ITrapListenerControl {
    int32_t State() override { return state; }
    int32_t Count() override { return count; }
    int32_t TrapsReceived() override { return 0; }
    int32_t TrapsForwarded() override { return 0; }
    void CheckReopen() override { ++reopenChecks; }
    void Close(bool pause) override { closes += pause ? "p" : "c"; }
    int32_t state = 0;
    int32_t count = 0;
    int reopenChecks = 0;
    std::string closes;
};

class CoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        TAgentConfig c;
        c.marlHost = "marl.test";
        c.agentName = "agent";
        c.Password = "pw";
        c.FullAccess = true;
        c.ManagerHost = "manager.test";
        SetConfig(c);
        IniPath = "/etc/jov/jov.ini";
        ProgramFile = "/opt/jov/jov_vevazo";
        LastRuleCount = 0;
        env_.Now = [this] { return now_; };
        env_.Sleep = [this](int32_t ms) { sleeps_ += std::to_string(ms) + " "; };
        env_.Exec = [this](const std::string& file, const std::vector<std::string>& args) {
            execs_.push_back(file);
            for (auto& a : args) execs_.back() += "|" + a;
            return 8;  // ENOEXEC
        };
        env_.RemoveLock = [this] { ++lockRemovals_; };
        env_.RewriteLock = [this] { ++lockWrites_; };
        env_.Print = [this](const std::string& line) { printed_ += line + "\n"; };
    }
    void TearDown() override { SetConfig(TAgentConfig{}); }

    std::unique_ptr<TVevazoClass> Make(bool daemon) {
        auto c = std::make_unique<TVevazoClass>(server_, manager_, &listener_, daemon, env_);
        server_.StartConnection("marl.test", 5056, 5000, "agent", "pw");
        manager_.StartConnection("manager.test", 5057, 5000, "agent", "pw");
        return c;
    }
    // Calls PeriodicWork until the next 8th call has done its work.
    void EighthPass(TVevazoClass& c) {
        for (int i = 0; i < 8; ++i) c.PeriodicWork();
    }

    TDateTime now_ = EncodeDate(2026, 3, 10) + EncodeTime(7, 5, 0, 250);
    FakeLink server_{true};
    FakeLink manager_{false};
    FakeListener listener_;
    TCoordinatorEnv env_;
    std::string sleeps_;
    std::vector<std::string> execs_;
    int lockRemovals_ = 0;
    int lockWrites_ = 0;
    std::string printed_;
};

TEST_F(CoordinatorTest, CreationSetsTheInstanceIdAndListenerState) {
    listener_.state = 2;
    auto c = Make(false);
    // 07:05:00.250 is 25500250 ms.
    EXPECT_EQ(InstanceId, "01851A5A");
    EXPECT_EQ(c->TrapListenerState, "Paused");
    EXPECT_TRUE(c->PeriodicEnabled);
    EXPECT_EQ(TrapListenerStateName(7), "unknwon");
}

TEST_F(CoordinatorTest, WorksOnEveryEighthCallAndResumesTheServerLink) {
    auto c = Make(false);
    for (int i = 0; i < 7; ++i) c->PeriodicWork();
    EXPECT_TRUE(server_.IsSuspended());
    c->PeriodicWork();
    EXPECT_FALSE(server_.IsSuspended());
    EXPECT_EQ(c->PassCounter, 0);
}

TEST_F(CoordinatorTest, RestartWaitsTwoSecondsThenReplacesTheProgram) {
    auto c = Make(false);
    c->RestartTime = now_;
    now_ += 1.5 * kOneSecond;
    EighthPass(*c);
    EXPECT_TRUE(execs_.empty());
    EXPECT_EQ(lockRemovals_, 1);  // removed while the restart is pending

    now_ += 1.0 * kOneSecond;
    EighthPass(*c);
    ASSERT_EQ(execs_.size(), 2u);  // tried twice
    EXPECT_EQ(execs_[0], "/opt/jov/jov_vevazo|-ini|/etc/jov/jov.ini|-i|-restartmode");
    EXPECT_EQ(execs_[1], execs_[0]);
    EXPECT_EQ(sleeps_, "500 1000 ");
    EXPECT_EQ(listener_.closes, "c");
    EXPECT_GE(server_.stops, 1);
    EXPECT_GE(manager_.stops, 1);
    // Both attempts failed: reported, the lock written again, the links started again.
    EXPECT_EQ(server_.FatalMessages(), "Cannot restart: 8\r\n");
    EXPECT_EQ(c->RestartTime, 0);
    EXPECT_TRUE(c->PeriodicEnabled);
    EXPECT_EQ(lockWrites_, 1);
    EXPECT_FALSE(server_.IsStopped());
    EXPECT_FALSE(manager_.IsStopped());
}

TEST_F(CoordinatorTest, ARestartCarriedOutLeavesBothLinksToTheNewCopy) {
    env_.Exec = [this](const std::string& file, const std::vector<std::string>&) {
        execs_.push_back(file);
        return 0;
    };
    auto c = Make(false);
    const int serverStarts = server_.starts;
    const int managerStarts = manager_.starts;
    c->RestartTime = now_;
    now_ += 2.5 * kOneSecond;
    EighthPass(*c);
    ASSERT_EQ(execs_.size(), 1u);
    EXPECT_TRUE(c->Quit);
    EXPECT_TRUE(server_.IsStopped());
    EXPECT_TRUE(manager_.IsStopped());
    EXPECT_EQ(server_.starts, serverStarts);
    EXPECT_EQ(manager_.starts, managerStarts);
}

TEST_F(CoordinatorTest, DaemonRestartPassesABlankInPlaceOfInteractive) {
    auto c = Make(true);
    EXPECT_EQ(c->RestartArguments(),
              (std::vector<std::string>{"-ini", "/etc/jov/jov.ini", " ", "-restartmode"}));
}

TEST_F(CoordinatorTest, QuitSendsTheNoticeStopsTheLinksAndEndsTheLoop) {
    const jovtest::TempDir dir;
    LockFolder = dir.Path().string() + "/";
    SetConsoleSink([](std::string_view) {});
    ASSERT_TRUE(CheckSingleInstance());
    ASSERT_TRUE(std::filesystem::exists(LockPath));
    env_.RemoveLock = [this] {
        ++lockRemovals_;
        RemoveLockFile();
    };
    auto c = Make(true);
    TMainThreadQueue queue;
    TaJovcon app(*c, queue);
    app.IdleWaits = false;
    EXPECT_EQ(app.Title, "Jov Rizize");
    server_.connected = true;
    int passes = 0;
    app.PassSleep = [&] {
        ++passes;
        now_ += 0.1 * kOneSecond;
        if (passes == 3) c->QuitTime = now_;
        ASSERT_LT(passes, 1000);
    };
    app.Run();
    EXPECT_TRUE(c->Quit);
    EXPECT_TRUE(app.Terminated());
    EXPECT_EQ(server_.sent, "jovTerminated\n\r");
    EXPECT_EQ(sleeps_, "300 ");
    EXPECT_TRUE(server_.IsStopped());
    EXPECT_TRUE(manager_.IsStopped());
    EXPECT_GE(lockRemovals_, 1);
    EXPECT_FALSE(std::filesystem::exists(LockPath));
    EXPECT_TRUE(execs_.empty());
    SetConsoleSink({});
    LockFolder = "/run/lock/";
    // Carried out at the first 8th pass 2 s or more after the request (asked at 0.3 s).
    EXPECT_EQ(passes, 24);
    EXPECT_GT(listener_.reopenChecks, 0);
}

TEST_F(CoordinatorTest, TheLoopsFirstPassStartsTheServerLink) {
    auto c = Make(false);
    TMainThreadQueue queue;
    TaJovcon app(*c, queue);  // with its real waits
    int passes = 0;
    app.PassSleep = [&] {
        ++passes;
        app.Terminate();
    };
    ASSERT_TRUE(server_.IsSuspended());
    app.Run();
    EXPECT_EQ(passes, 1);
    EXPECT_FALSE(server_.IsSuspended());
    EXPECT_EQ(c->PassCounter, 0);
}

TEST_F(CoordinatorTest, ALoopEndedOtherwiseSendsTheNoticeToo) {
    auto c = Make(true);
    TMainThreadQueue queue;
    TaJovcon app(*c, queue);
    app.IdleWaits = false;
    server_.connected = true;
    app.PassSleep = [&] { app.Terminate(); };
    app.Run();
    EXPECT_EQ(server_.sent, "jovTerminated\n\r");
    EXPECT_FALSE(c->Quit);
}

TEST_F(CoordinatorTest, RuleCountLinesOnlyWhenTheCountChanges) {
    auto c = Make(false);
    EighthPass(*c);
    EXPECT_EQ(printed_, "");
    listener_.count = 3;
    EighthPass(*c);
    EighthPass(*c);
    EXPECT_EQ(printed_,
              "07:05:00.250  SNMP Trap Receiver status: Unused\n"
              "07:05:00.250  SNMP Trap Receiver rules : 3\n");
    // A daemon prints nothing.
    auto d = Make(true);
    listener_.count = 4;
    printed_.clear();
    EighthPass(*d);
    EXPECT_EQ(printed_, "");
    EXPECT_EQ(LastRuleCount, 4);
}

TEST_F(CoordinatorTest, LinksFollowTheConfiguration) {
    auto c = Make(false);
    EighthPass(*c);
    EXPECT_EQ(server_.starts, 1);
    EXPECT_EQ(manager_.starts, 1);

    TAgentConfig cfg = GetConfig();
    cfg.Port = 6000;
    SetConfig(cfg);
    server_.connected = true;
    EighthPass(*c);
    EXPECT_EQ(server_.starts, 2);
    EXPECT_EQ(server_.CurrentSettings().Port, 6000);

    // A new password reaches a connected link only at its next login.
    cfg.Password = "new";
    SetConfig(cfg);
    server_.connected = true;
    EighthPass(*c);
    EXPECT_EQ(server_.starts, 2);

    cfg.FullAccess = false;
    SetConfig(cfg);
    EighthPass(*c);
    EXPECT_TRUE(manager_.IsStopped());
    cfg.FullAccess = true;
    SetConfig(cfg);
    EighthPass(*c);
    EXPECT_FALSE(manager_.IsStopped());
    EXPECT_EQ(manager_.CurrentSettings().Password, "new");
}

// ---- Signal notes -------------------------------------------------------------------------------

// Runs fn with standard output going to a pipe, and returns what was written.
template <typename Fn>
std::string CaptureStdout(Fn fn) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(p[1], STDOUT_FILENO);
    fn();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(p[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    return out;
}

TEST(SignalNotes, HangupIsNotedForTheLoop) {
    InitSignalNotes();
    TakeSignalNotes();
    InstallHangupHandler();
    ::raise(SIGHUP);
    EXPECT_TRUE(TakeSignalNotes().Hangup);
    EXPECT_FALSE(TakeSignalNotes().Hangup);
    ::signal(SIGHUP, SIG_DFL);
}

TEST_F(CoordinatorTest, HangupReloadsTheSettingsInTheLoop) {
    const jovtest::TempDir dir;
    IniPath = dir.File("jov.ini");
    jovtest::WriteFile(IniPath, "[Vevazo_Basic]\nPort=6001\n");
    std::string out;
    SetConsoleSink([&](std::string_view t) { out += t; });
    auto c = Make(false);
    InitSignalNotes();
    TakeSignalNotes();
    InstallHangupHandler();
    ::raise(SIGHUP);
    HandleSignalNotes(*c);
    EXPECT_EQ(out, "Settings reloaded\n");
    EXPECT_EQ(GetConfig().Port, 6001);
    // An unreadable file keeps the settings in force.
    std::filesystem::remove(IniPath);
    std::filesystem::create_directory(IniPath);
    out.clear();
    ::raise(SIGHUP);
    HandleSignalNotes(*c);
    EXPECT_EQ(out.rfind("Settings not reloaded: ", 0), 0u) << out;
    EXPECT_EQ(GetConfig().Port, 6001);
    EXPECT_EQ(c->RestartTime, 0);
    ::signal(SIGHUP, SIG_DFL);
    SetConsoleSink({});
}

TEST(SignalNotes, FaultRestartsOnlyAfterThreeMinutes) {
    InitSignalNotes();
    TakeSignalNotes();
    InstallFaultHandler();
    EXPECT_EQ(CaptureStdout([] { ::raise(SIGSEGV); }), "SIGSEGV\n");
    EXPECT_FALSE(TakeSignalNotes().Restart);
    struct sigaction sa {};
    ::sigaction(SIGSEGV, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);

    SetStartedSecondsAgo(181);
    InstallFaultHandler();
    EXPECT_EQ(CaptureStdout([] { ::raise(SIGSEGV); }), "SIGSEGV\nReloading\n");
    EXPECT_TRUE(TakeSignalNotes().Restart);
    ::sigaction(SIGSEGV, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
    ::signal(SIGSEGV, SIG_DFL);
}

}  // namespace
}  // namespace jov

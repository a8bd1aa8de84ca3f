#include "link/worker_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <queue>
#include <string>
#include <vector>

namespace {

using jov::TFairQueue;
using jov::TWorkerJob;
using jov::TWorkerLimits;
using Admission = TFairQueue::TAdmission;

using Lane = jov::TWorkerLane;
using Outcome = jov::TWorkerOutcome;

// Jobs that only write their label into a log when run: the test plays the worker threads.
class FakePool {
public:
    explicit FakePool(TWorkerLimits limits) : queue_(limits) {}

    Admission Submit(const std::string& key, const std::string& label, int64_t cost = 1) {
        TWorkerJob job{key, [this, label] { log_.push_back(label); }, cost};
        const Admission a = queue_.Admit(job);
        if (a == Admission::Run) Started(job);
        return a;
    }
    // A running job of `key` ends; the job handed out next, if any, runs at once. Its key.
    std::optional<std::string> End(const std::string& key, Outcome outcome = Outcome::Unknown) {
        auto it = running_.find(key);
        EXPECT_NE(it, running_.end()) << key;
        if (it == running_.end()) return std::nullopt;
        const Lane lane = it->second;
        running_.erase(it);
        queue_.Finish(key, lane, outcome);
        TWorkerJob next;
        if (!queue_.Next(next)) return std::nullopt;
        Started(next);
        return next.Key;
    }

    TFairQueue& Queue() { return queue_; }
    const std::vector<std::string>& Log() const { return log_; }

private:
    void Started(TWorkerJob& job) {
        running_.emplace(job.Key, job.Lane);
        job.Body();
    }

    TFairQueue queue_;
    std::vector<std::string> log_;
    std::multimap<std::string, Lane> running_;
};

// Bounds without lanes or borrowing: every key may use the whole pool and the whole queue.
TWorkerLimits Limits(int32_t threads, int64_t waiting, int32_t keyThreads, int64_t keyWaiting) {
    TWorkerLimits l;
    l.MaxThreads = threads;
    l.MaxWaiting = waiting;
    l.KeyThreads = keyThreads;
    l.KeyWaiting = keyWaiting;
    l.SilentThreads = threads;
    l.NewThreads = threads;
    l.UnprovenWaiting = waiting;
    l.Reserve = threads;
    return l;
}

TEST(ShareLimits, AKeyHoldsAQuarterOfTheThreadsAndThreeQuartersOfTheWaitingPlaces) {
    const TWorkerLimits d = jov::ShareLimits(256, 4096);
    EXPECT_EQ(d.MaxThreads, 256);
    EXPECT_EQ(d.MaxWaiting, 4096);
    EXPECT_EQ(d.KeyThreads, 64);
    EXPECT_EQ(d.KeyWaiting, 3072);
    // Silent keys an eighth of the threads, new ones a quarter, together half of the queue.
    EXPECT_EQ(d.SilentThreads, 32);
    EXPECT_EQ(d.NewThreads, 64);
    EXPECT_EQ(d.UnprovenWaiting, 2048);
    EXPECT_EQ(d.Reserve, 64);
    // A sixteenth is kept for local work and keys with nothing under way.
    EXPECT_EQ(d.QuickReserve, 16);
    // A tiny pool still lets every key run one request; nonsense bounds are clamped.
    const TWorkerLimits tiny = jov::ShareLimits(2, 3);
    EXPECT_EQ(tiny.KeyThreads, 1);
    EXPECT_EQ(tiny.KeyWaiting, 3);
    const TWorkerLimits none = jov::ShareLimits(0, -5);
    EXPECT_EQ(none.MaxThreads, 1);
    EXPECT_EQ(none.MaxWaiting, 0);
}

TEST(FairQueue, AKeyRunsOnlyItsShareWhileOtherKeysStillGetThreads) {
    FakePool w(Limits(8, 100, 2, 100));
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(w.Submit("@silent", "s" + std::to_string(i)),
                  i <= 2 ? Admission::Run : Admission::Wait)
            << i;
    }
    EXPECT_EQ(w.Submit("@live", "l1"), Admission::Run);
    EXPECT_EQ(w.Submit("=", "local1"), Admission::Run);
    EXPECT_EQ(w.Queue().Running(), 4);
    EXPECT_EQ(w.Queue().Running("@silent"), 2);
    EXPECT_EQ(w.Queue().Waiting("@silent"), 3);
    // Ending live or local work never hands a thread to the silent key beyond its share.
    EXPECT_EQ(w.End("@live"), std::nullopt);
    EXPECT_EQ(w.End("="), std::nullopt);
    // Each silent job that ends lets the next one of its key run, in arrival order.
    EXPECT_EQ(w.End("@silent"), "@silent");
    EXPECT_EQ(w.End("@silent"), "@silent");
    EXPECT_EQ(w.End("@silent"), "@silent");
    EXPECT_EQ(w.Log(), (std::vector<std::string>{"s1", "s2", "l1", "local1", "s3", "s4", "s5"}));
    EXPECT_EQ(w.Queue().Waiting(), 0);
}

TEST(FairQueue, WaitingJobsAreTakenRoundRobinAcrossKeysInArrivalOrderWithinOne) {
    FakePool w(Limits(2, 100, 2, 100));
    ASSERT_EQ(w.Submit("@a", "a1"), Admission::Run);
    ASSERT_EQ(w.Submit("@a", "a2"), Admission::Run);
    // The pool is full: everything waits, whatever its key.
    for (const auto& [key, label] : std::vector<std::pair<std::string, std::string>>{
             {"@a", "a3"}, {"@a", "a4"}, {"@a", "a5"}, {"@b", "b1"}, {"@b", "b2"}, {"=", "c1"}}) {
        EXPECT_EQ(w.Submit(key, label), Admission::Wait) << label;
    }
    // A new job of a key that is waiting goes behind that key's earlier ones.
    EXPECT_EQ(w.Submit("@b", "b3"), Admission::Wait);
    // The two threads end their jobs in turn, each taking up the next one handed out.
    std::string ending = "@a";
    std::string other = "@a";
    for (int i = 0; i < 7; ++i) {
        const std::optional<std::string> started = w.End(ending);
        ASSERT_TRUE(started) << i;
        ending = other;
        other = *started;
    }
    EXPECT_EQ(w.Log(),
              (std::vector<std::string>{"a1", "a2", "a3", "b1", "c1", "a4", "b2", "a5", "b3"}));
    EXPECT_EQ(w.End(ending), std::nullopt);
    EXPECT_EQ(w.End(other), std::nullopt);
    EXPECT_EQ(w.Queue().Running(), 0);
    EXPECT_EQ(w.Queue().Keys(), 0u);  // no state is left behind for keys gone quiet
}

TEST(FairQueue, AKeyAtItsShareGivesItsTurnToTheNextKey) {
    FakePool w(Limits(3, 100, 1, 100));
    ASSERT_EQ(w.Submit("@a", "a1"), Admission::Run);
    ASSERT_EQ(w.Submit("@b", "b1"), Admission::Run);
    ASSERT_EQ(w.Submit("@c", "c1"), Admission::Run);
    ASSERT_EQ(w.Submit("@a", "a2"), Admission::Wait);
    ASSERT_EQ(w.Submit("@b", "b2"), Admission::Wait);
    // c1 ends: "@a" and "@b" each hold their one thread, so neither may take the free one.
    EXPECT_EQ(w.End("@c"), std::nullopt);
    // b1 ends: "@a" still holds its one thread; b2 runs.
    EXPECT_EQ(w.End("@b"), "@b");
    EXPECT_EQ(w.End("@a"), "@a");
    EXPECT_EQ(w.Log(), (std::vector<std::string>{"a1", "b1", "c1", "b2", "a2"}));
}

TEST(FairQueue, ARequestThatCanNeitherRunNorWaitIsRefused) {
    struct Case {
        const char* What;
        TWorkerLimits Limits;
        std::vector<std::string> Keys;  // submitted in order
        std::vector<Admission> Expected;
    };
    const Case cases[] = {
        {"the waiting places of all keys are taken",
         Limits(1, 2, 1, 2),
         {"@a", "@b", "@c", "@d"},
         {Admission::Run, Admission::Wait, Admission::Wait, Admission::Refuse}},
        {"one key has taken its part of the waiting places; others still wait",
         Limits(1, 4, 1, 2),
         {"@a", "@a", "@a", "@a", "@b", "@b"},
         {Admission::Run, Admission::Wait, Admission::Wait, Admission::Refuse, Admission::Wait,
          Admission::Wait}},
        {"no waiting places at all",
         Limits(1, 0, 1, 0),
         {"@a", "@b"},
         {Admission::Run, Admission::Refuse}},
    };
    for (const Case& c : cases) {
        FakePool w(c.Limits);
        std::vector<Admission> got;
        for (size_t i = 0; i < c.Keys.size(); ++i) {
            got.push_back(w.Submit(c.Keys[i], std::to_string(i)));
        }
        EXPECT_EQ(got, c.Expected) << c.What;
    }
    // A refused job of a key with nothing else leaves no state behind.
    FakePool w(Limits(1, 0, 1, 0));
    ASSERT_EQ(w.Submit("@a", "a"), Admission::Run);
    ASSERT_EQ(w.Submit("@b", "b"), Admission::Refuse);
    EXPECT_EQ(w.Queue().Keys(), 1u);
}

TEST(FairQueue, AJobThatCouldNotStartIsUncounted) {
    FakePool w(Limits(2, 10, 1, 10));
    TWorkerJob job{"@a", [] {}};
    ASSERT_EQ(w.Queue().Admit(job), Admission::Run);
    w.Queue().Withdraw("@a", job.Lane);
    EXPECT_EQ(w.Queue().Running(), 0);
    EXPECT_EQ(w.Queue().Keys(), 0u);
    // Its place is free again for the next request of its key.
    EXPECT_EQ(w.Submit("@a", "a2"), Admission::Run);
}

TEST(WorkerOutcome, ALongRequestThatEndedWithoutWhatItWaitedForIsASilentTarget) {
    struct Case {
        const char* What;
        bool Succeeded;
        jov::TPeerNotes Notes;  // answers, time-outs, reached or partial, time-outs at the end
        bool OverSockets;
        int64_t ElapsedMs;
        Outcome Expected;
    } const cases[] = {
        {"quick answer", true, {1, 0, 0, 0}, true, 5, Outcome::Answered},
        {"ping series that answered", true, {20, 0, 0, 0}, true, 20000, Outcome::Answered},
        {"ping series that lost a packet", true, {19, 1, 0, 0}, true, 20000, Outcome::Answered},
        {"ping series that lost its last packet", true, {19, 1, 0, 1}, true, 20000,
         Outcome::Answered},
        {"refused at once", false, {1, 0, 0, 0}, true, 3, Outcome::Answered},
        {"slow device that answered", false, {1, 0, 0, 0}, true, 10000, Outcome::Answered},
        // What the request waited for came, on a later try: the device answers, slowly.
        {"answered on its second try", true, {1, 1, 0, 0}, true, 2500, Outcome::Answered},
        {"answered on its third try", true, {1, 2, 0, 0}, true, 4500, Outcome::Answered},
        {"trace that reached its target past silent hops", true, {1, 6, 0, 0}, true, 20000,
         Outcome::Answered},
        {"a quick time-out", false, {0, 1, 0, 1}, true, jov::kSilentAfterMs - 1,
         Outcome::Answered},
        {"silent device", false, {0, 1, 0, 1}, true, jov::kSilentAfterMs, Outcome::Silent},
        // A dark host reported dead in a "200" reply (a ping series, a DHCP check) is silent.
        {"dark host, 200", true, {0, 20, 0, 20}, true, 20000, Outcome::Silent},
        // However far the exchange got: the service held the request to its limit.
        {"accepted, never answered", false, {0, 1, 1, 1}, true, 10000, Outcome::Silent},
        {"banner, then hung", true, {0, 1, 2, 1}, true, 10000, Outcome::Silent},
        {"banner, HELO answered, hung at VRFY", true, {0, 1, 3, 1}, true, 10000,
         Outcome::Silent},
        // A router's time-exceeded notes nothing of the target.
        {"trace to a dead host behind routers", true, {0, 28, 0, 28}, true, 30000,
         Outcome::Silent},
        {"discovery answered, then hung", false, {1, 2, 0, 2}, true, 6000, Outcome::Silent},
        {"lossy series", true, {2, 18, 0, 5}, true, 20000, Outcome::Silent},
        // Data sent with nothing to wait for, after a pause of its own.
        {"datagram sent, paused", true, {0, 0, 1, 0}, true, 3000, Outcome::Answered},
        // Nothing noted at all over the agent's own sockets: a wait that said nothing.
        {"no word at all", true, {0, 0, 0, 0}, true, 10000, Outcome::Silent},
        // A file on a UNC path is reached through the system's file client: its reply tells.
        {"UNC path, ok", true, {0, 0, 0, 0}, false, 20000, Outcome::Answered},
        {"UNC path, failed", false, {0, 0, 0, 0}, false, 20000, Outcome::Silent},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(jov::OutcomeOf(c.Succeeded, c.Notes, c.OverSockets, c.ElapsedMs), c.Expected)
            << c.What;
    }
}

TEST(FairQueue, SilentKeysShareOneBoundedLaneAndLeaveItWhenTheyAnswer) {
    TWorkerLimits l = Limits(8, 100, 4, 100);
    l.SilentThreads = 2;
    FakePool w(l);
    // Three devices were seen not to answer.
    for (const char* key : {"@a/udp:1", "@b/udp:1", "@c/udp:1"}) {
        ASSERT_EQ(w.Submit(key, "probe"), Admission::Run);
        w.End(key, Outcome::Silent);
        EXPECT_EQ(w.Queue().LaneOf(key), Lane::Silent);
    }
    // Together they run on two threads, whatever their number and each one's share.
    std::vector<Admission> got;
    for (const char* key : {"@a/udp:1", "@b/udp:1", "@c/udp:1", "@a/udp:1"}) {
        got.push_back(w.Submit(key, key));
    }
    EXPECT_EQ(got, (std::vector<Admission>{Admission::Run, Admission::Run, Admission::Wait,
                                           Admission::Wait}));
    EXPECT_EQ(w.Queue().Running(Lane::Silent), 2);
    // Local work and a device that answers still start at once.
    EXPECT_EQ(w.Submit("=GetInfo", "info"), Admission::Run);
    for (int i = 0; i < TFairQueue::kAnswersToTrust; ++i) {
        EXPECT_EQ(w.Submit("@d/udp:1", "live"), Admission::Run);
        EXPECT_EQ(w.End("@d/udp:1", Outcome::Answered), std::nullopt);
    }
    EXPECT_EQ(w.Queue().LaneOf("@d/udp:1"), Lane::Answering);
    // A silent request ends: the next one of the lane runs in its place.
    EXPECT_EQ(w.End("@b/udp:1", Outcome::Silent), "@c/udp:1");
    // One answer does not bring a device back: its waiting job runs in the lane still.
    EXPECT_EQ(w.End("@a/udp:1", Outcome::Answered), "@a/udp:1");
    EXPECT_EQ(w.Queue().LaneOf("@a/udp:1"), Lane::Silent);
    // Answers in a row do, taking its waiting jobs with it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(w.Submit("@a/udp:1", "again"), Admission::Wait);
    EXPECT_EQ(w.End("@a/udp:1", Outcome::Answered), "@a/udp:1");
    EXPECT_EQ(w.End("@a/udp:1", Outcome::Answered), "@a/udp:1");
    EXPECT_EQ(w.Queue().LaneOf("@a/udp:1"), Lane::Silent);
    EXPECT_EQ(w.End("@a/udp:1", Outcome::Answered), "@a/udp:1");
    EXPECT_EQ(w.Queue().LaneOf("@a/udp:1"), Lane::Answering);
    EXPECT_EQ(w.Queue().Running(Lane::Silent), 1);
    EXPECT_EQ(w.Queue().Running(Lane::Answering), 1);
}

TEST(FairQueue, NewKeysAreBoundedTogetherAndAKeyThatAnswersMayBorrowFreeThreads) {
    TWorkerLimits l = jov::ShareLimits(16, 1000);  // share 4, new 4, silent 2, reserve 4
    FakePool w(l);
    // Trusted on answers in a row enough to go beyond its share.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(w.Submit("@live/TEST-Ping", "first"), Admission::Run);
        ASSERT_EQ(w.End("@live/TEST-Ping", Outcome::Answered), std::nullopt);
    }
    ASSERT_EQ(w.Queue().LaneOf("@live/TEST-Ping"), Lane::Answering);
    // Twelve requests to three devices never seen: four run, the rest wait.
    int ran = 0;
    for (int i = 0; i < 12; ++i) {
        ran += w.Submit("@10.0.0." + std::to_string(i % 3) + "/TEST-Ping", "p") == Admission::Run;
    }
    EXPECT_EQ(ran, l.NewThreads);
    EXPECT_EQ(w.Queue().Running(Lane::New), l.NewThreads);
    // One more device never seen still gets its first thread beyond the lane.
    EXPECT_EQ(w.Submit("@10.0.0.9/TEST-Ping", "first"), Admission::Run);
    // A key that answers runs its share of 4 whatever else runs (5 + 4), and beyond it only
    // while a quarter of the pool stays free: 3 more.
    std::vector<Admission> got;
    for (int i = 0; i < 8; ++i) got.push_back(w.Submit("@live/TEST-Ping", "series"));
    EXPECT_EQ(got, (std::vector<Admission>{Admission::Run, Admission::Run, Admission::Run,
                                           Admission::Run, Admission::Run, Admission::Run,
                                           Admission::Run, Admission::Wait}));
    // Nor does a new device's first request take the reserve.
    EXPECT_EQ(w.Submit("@10.0.0.10/TEST-Ping", "first"), Admission::Wait);
    // ... and local work still finds that quarter free.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(w.Submit("=GetInfo", "info"), Admission::Run) << i;
    EXPECT_EQ(w.Queue().Running(), 16);
}

// Trusted is not unbounded: beyond its share a key goes only while its answers in a row are
// at least its requests under way, so two quick answers do not hand a service the pool.
TEST(FairQueue, AKeyGoesBeyondItsShareOnlyOnAsManyAnswersInARowAsItHasRunning) {
    TWorkerLimits l = jov::ShareLimits(16, 1000);  // share 4, reserve 4
    FakePool w(l);
    const std::string key = "@svc/tcp:25";
    for (int i = 0; i < TFairQueue::kAnswersToTrust; ++i) {
        ASSERT_EQ(w.Submit(key, "first"), Admission::Run);
        ASSERT_EQ(w.End(key, Outcome::Answered), std::nullopt);
    }
    ASSERT_EQ(w.Queue().LaneOf(key), Lane::Answering);
    std::vector<Admission> got;
    for (int i = 0; i < 6; ++i) got.push_back(w.Submit(key, "r"));
    EXPECT_EQ(got, (std::vector<Admission>{Admission::Run, Admission::Run, Admission::Run,
                                           Admission::Run, Admission::Wait, Admission::Wait}));
    // Each answer lets one waiting request run in its place.
    EXPECT_EQ(w.End(key, Outcome::Answered), key);
    EXPECT_EQ(w.End(key, Outcome::Answered), key);
    EXPECT_EQ(w.Queue().Running(key), 4);
    // Four answers in a row, four running: one more beyond the share, and no further.
    EXPECT_EQ(w.Submit(key, "r"), Admission::Run);
    EXPECT_EQ(w.Submit(key, "r"), Admission::Wait);
    // Answers of requests still out count in the row too: a live ping series goes on.
    w.Queue().Learn(key, Outcome::Answered, 2);
    TWorkerJob next;
    EXPECT_TRUE(w.Queue().Next(next));
    EXPECT_EQ(w.Queue().Running(key), 6);
}

TEST(FairQueue, AFirstReplyLetsTheRestOfALongSeriesRunBesideADarkSite) {
    TWorkerLimits l = jov::ShareLimits(16, 1000);  // share 4, new 4, reserve 4
    FakePool w(l);
    // Dark devices never seen fill the lane of new keys.
    for (int i = 0; i < 16; ++i) w.Submit("@dark" + std::to_string(i % 4) + "/udp:161", "d");
    ASSERT_EQ(w.Queue().Running(Lane::New), 4);
    // A ping series to a live address: its first request gets a thread of its own, the
    // others wait behind the dark devices.
    std::vector<Admission> got;
    for (int i = 0; i < 4; ++i) got.push_back(w.Submit("@live/TEST-Ping", "series"));
    EXPECT_EQ(got, (std::vector<Admission>{Admission::Run, Admission::Wait, Admission::Wait,
                                           Admission::Wait}));
    // Its replies come long before it ends: the rest of the series may run now.
    w.Queue().Learn("@live/TEST-Ping", Outcome::Answered, 2);
    int started = 0;
    for (TWorkerJob next; w.Queue().Next(next); ++started) EXPECT_EQ(next.Key, "@live/TEST-Ping");
    EXPECT_EQ(started, 3);
    EXPECT_EQ(w.Queue().Waiting("@live/TEST-Ping"), 0);
    EXPECT_EQ(w.Queue().Running("@live/TEST-Ping"), 4);
}

TEST(FairQueue, WaitingIsBoundedByCostAndSilentKeysLeaveRoomForTheRest) {
    TWorkerLimits l = jov::ShareLimits(4, 10000);  // unproven keys wait in 5000 at most
    FakePool w(l);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(w.Submit("=Busy" + std::to_string(i), "busy"), Admission::Run);
    }
    // Many cheap requests wait where a count of requests would have refused them.
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(w.Submit("=TEST-FileExists", "f", 100), Admission::Wait) << i;
    }
    // Silent and new devices fill their part of the queue, and no more.
    int waited = 0, refused = 0;
    for (int i = 0; i < 200; ++i) {
        const Admission a = w.Submit("@dark" + std::to_string(i % 16) + "/udp:161", "s", 100);
        waited += a == Admission::Wait;
        refused += a == Admission::Refuse;
    }
    EXPECT_EQ(waited, 50);
    EXPECT_EQ(refused, 150);
    // Local work and a device that answers still wait for their turn; one expensive request
    // that would overflow the queue is refused.
    EXPECT_EQ(w.Submit("=GetInfo", "info", 100), Admission::Wait);
    EXPECT_EQ(w.Submit("=TEST-FileExists", "big", 9000), Admission::Refuse);
    EXPECT_EQ(w.Queue().Waiting(), 40 * 100 + 50 * 100 + 100);
}

// Played with a clock of its own, as a real network fails: a number of devices stop
// answering at once, each asked 300 times in three seconds with requests that wait 10 s,
// beside a steady stream of local checks and of a live UDP and TCP device every 100 ms that
// take 5 ms, and, in one row, 100 ping series of 20 s to a live address. The others must
// start at once, nothing may be refused, and every request ends once.
TEST(FairQueue, NoNumberOfSilentDevicesDelaysTheOtherRequests) {
    struct Row {
        int SilentDevices;
        int PingSeries;
        int64_t OthersFrom;  // the live and local stream begins after the devices went dark
    } const rows[] = {{0, 0, 0},  {1, 0, 0},    {4, 0, 0},    {16, 0, 0},
                      {64, 0, 0}, {16, 100, 0}, {64, 0, 2000}};
    const TWorkerLimits limits = jov::ShareLimits(256, 64 << 20);
    for (const Row& row : rows) {
        TFairQueue queue(limits);
        enum Kind { kArrival, kEnd, kFirstReply };
        struct Event {
            int64_t At;
            Kind What;
            std::string Key;
            bool operator>(const Event& o) const { return At > o.At; }
        };
        std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
        const std::vector<std::string> others = {"@127.0.0.1/udp:7", "@127.0.0.1/tcp:7",
                                                 "=TEST-FileExists", "=GetInfo"};
        for (int64_t t = row.OthersFrom; t < 60000; t += 100) {
            for (const std::string& key : others) events.push({t, kArrival, key});
        }
        // The devices go dark once the live ones have been seen.
        for (int d = 0; d < row.SilentDevices; ++d) {
            for (int i = 0; i < 300; ++i) {
                events.push({1000 + i * 10, kArrival, "@10.9.0." + std::to_string(d) + "/udp:161"});
            }
        }
        // The series start as the devices go dark; each has its first reply after a second.
        for (int i = 0; i < row.PingSeries; ++i) {
            events.push({1000, kArrival, "@127.0.0.1/TEST-Ping"});
        }

        std::map<std::string, std::queue<int64_t>> arrivals;  // of the waiting requests
        std::multimap<std::string, jov::TWorkerLane> running;
        int64_t worstOthers = 0, worstPing = 0;
        int32_t mostUnproven = 0;
        int ended = 0, refused = 0, refusedOthers = 0;
        const int sent = static_cast<int>(events.size());
        auto start = [&](const TWorkerJob& job, int64_t now, int64_t arrived) {
            const bool silent = job.Key.starts_with("@10.9.");
            const bool ping = job.Key.ends_with("TEST-Ping");
            if (ping) worstPing = std::max(worstPing, now - arrived);
            if (!silent && !ping) worstOthers = std::max(worstOthers, now - arrived);
            running.emplace(job.Key, job.Lane);
            events.push({now + (silent ? 10000 : ping ? 20000 : 5), kEnd, job.Key});
            if (ping) events.push({now + 1000, kFirstReply, job.Key});
            mostUnproven =
                std::max(mostUnproven, queue.Running(Lane::Silent) + queue.Running(Lane::New));
        };
        while (!events.empty()) {
            const Event e = events.top();
            events.pop();
            auto startRunnable = [&](int64_t now) {
                TWorkerJob next;
                while (queue.Next(next)) {
                    const int64_t arrived = arrivals[next.Key].front();
                    arrivals[next.Key].pop();
                    start(next, now, arrived);
                }
            };
            if (e.What == kFirstReply) {
                queue.Learn(e.Key, Outcome::Answered, 2);
                startRunnable(e.At);
                continue;
            }
            if (e.What == kEnd) {
                ++ended;
                auto it = running.find(e.Key);
                const jov::TWorkerLane lane = it->second;
                running.erase(it);
                const bool silent = e.Key.starts_with("@10.9.");
                queue.Finish(e.Key, lane, silent ? Outcome::Silent : Outcome::Answered);
                startRunnable(e.At);
                continue;
            }
            TWorkerJob job{e.Key, [] {}, 600};
            switch (queue.Admit(job)) {
                case Admission::Run:
                    start(job, e.At, e.At);
                    break;
                case Admission::Wait:
                    arrivals[e.Key].push(e.At);
                    break;
                case Admission::Refuse:
                    ++refused;
                    refusedOthers += !e.Key.starts_with("@10.9.");
                    break;
            }
        }
        const std::string what = std::to_string(row.SilentDevices) + " silent devices, " +
                                 std::to_string(row.PingSeries) + " ping series, others from " +
                                 std::to_string(row.OthersFrom) + " ms";
        EXPECT_EQ(worstOthers, 0) << what;
        // The series wait at most for the first reply of the one that ran first.
        EXPECT_LE(worstPing, 1000) << what;
        EXPECT_EQ(refusedOthers, 0) << what;
        EXPECT_EQ(refused, 0) << what;
        EXPECT_EQ(ended + refused, sent) << what;
        EXPECT_LE(mostUnproven, limits.MaxThreads - limits.Reserve) << what;
        EXPECT_EQ(queue.Running(), 0) << what;
        EXPECT_EQ(queue.Waiting(), 0) << what;
    }
}

// Services that fail while their host stays up, played on a clock of its own: each device is
// asked 300 times, one request every 10 ms, beside a live UDP and TCP device and local checks
// every 100 ms that take 5 ms. A hung service accepts and lets every request wait out its
// limit; a lossy device answers one request in ten at once (the first answer coming before
// any time-out, or as the very first) and lets the others wait out their limit; a slow service
// answers every request after 3 s. The live and local requests must start at once, nothing
// may be refused, the hung and lossy devices must never be trusted on their quick answers,
// and the slow services that answer must never be taken for silent ones.
TEST(FairQueue, HungLossyAndSlowServicesLeaveTheOthersTheirThreads) {
    struct Kind {
        const char* Prefix;
        int64_t HoldMs;      // how long a request that gets no answer holds its thread
        int AnsweredEvery;   // 0: never answers; 1: always; 10: one in ten
        int FirstAnswered;   // which request of each ten is answered
        int64_t AnswerMs;    // how long an answered request takes
    };
    const Kind hung{"@10.1.", 10000, 0, 0, 0};
    const Kind lossy{"@10.2.", 10000, 10, 3, 2};
    const Kind lossyFirst{"@10.3.", 5000, 10, 0, 2};
    const Kind slow{"@10.4.", 0, 1, 0, 3000};
    struct Row {
        std::vector<std::pair<Kind, int>> Devices;
        const char* What;
    } const rows[] = {
        {{{hung, 2}}, "2 hung"},
        {{{hung, 4}}, "4 hung"},
        {{{hung, 16}}, "16 hung"},
        {{{lossy, 4}}, "4 lossy, 10 s"},
        {{{lossy, 16}}, "16 lossy, 10 s"},
        {{{lossyFirst, 4}}, "4 lossy answering first, 5 s"},
        {{{lossyFirst, 16}}, "16 lossy answering first, 5 s"},
        {{{slow, 2}}, "2 slow that answer"},
        {{{slow, 3}, {hung, 4}, {lossy, 4}}, "3 slow that answer, 4 hung, 4 lossy"},
    };
    const TWorkerLimits limits = jov::ShareLimits(256, 64 << 20);
    for (const Row& row : rows) {
        TFairQueue queue(limits);
        struct Event {
            int64_t At;
            bool End;
            std::string Key;
            int Index;  // the request's number for its device
            bool operator>(const Event& o) const { return At > o.At; }
        };
        std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
        const std::vector<std::string> others = {"@127.0.0.1/udp:7", "@127.0.0.1/tcp:7",
                                                 "=TEST-FileExists", "=GetInfo"};
        for (int64_t t = 0; t < 40000; t += 100) {
            for (const std::string& key : others) events.push({t, false, key, 0});
        }
        std::map<std::string, Kind> kindOf;
        int n = 0;
        for (const auto& [kind, count] : row.Devices) {
            for (int d = 0; d < count; ++d, ++n) {
                const std::string key = kind.Prefix + std::to_string(d) + "/udp:161";
                kindOf.emplace(key, kind);
                for (int i = 0; i < 300; ++i) events.push({1000 + i * 10, false, key, i});
            }
        }
        std::map<std::string, std::queue<std::pair<int64_t, int>>> waiting;
        std::multimap<std::string, Lane> running;
        int64_t worstOthers = 0, worstSlow = 0;
        int ended = 0, refused = 0, trustedOnQuickAnswers = 0, slowTakenForSilent = 0;
        const int sent = static_cast<int>(events.size());
        auto start = [&](const TWorkerJob& job, int64_t now, int64_t arrived, int index) {
            auto kind = kindOf.find(job.Key);
            int64_t hold = 5;
            Outcome outcome = Outcome::Answered;
            if (kind == kindOf.end()) {
                worstOthers = std::max(worstOthers, now - arrived);
            } else {
                const Kind& k = kind->second;
                const bool answered =
                    k.AnsweredEvery == 1 ||
                    (k.AnsweredEvery > 1 && index % k.AnsweredEvery == k.FirstAnswered);
                hold = answered ? k.AnswerMs : k.HoldMs;
                outcome = answered ? Outcome::Answered : Outcome::Silent;
                if (k.AnsweredEvery == 1) {
                    worstSlow = std::max(worstSlow, now - arrived);
                    slowTakenForSilent += job.Lane == Lane::Silent;
                } else {
                    trustedOnQuickAnswers += job.Lane == Lane::Answering;
                }
            }
            running.emplace(job.Key, job.Lane);
            events.push({now + hold, true, job.Key, outcome == Outcome::Answered ? 1 : 0});
        };
        while (!events.empty()) {
            const Event e = events.top();
            events.pop();
            if (e.End) {
                ++ended;
                auto it = running.find(e.Key);
                const Lane lane = it->second;
                running.erase(it);
                queue.Finish(e.Key, lane, e.Index == 1 ? Outcome::Answered : Outcome::Silent);
                for (TWorkerJob next; queue.Next(next);) {
                    const auto [arrived, index] = waiting[next.Key].front();
                    waiting[next.Key].pop();
                    start(next, e.At, arrived, index);
                }
                continue;
            }
            TWorkerJob job{e.Key, [] {}, 600};
            switch (queue.Admit(job)) {
                case Admission::Run:
                    start(job, e.At, e.At, e.Index);
                    break;
                case Admission::Wait:
                    waiting[e.Key].push({e.At, e.Index});
                    break;
                case Admission::Refuse:
                    ++refused;
                    break;
            }
        }
        EXPECT_EQ(worstOthers, 0) << row.What;
        EXPECT_EQ(refused, 0) << row.What;
        EXPECT_EQ(ended, sent) << row.What;
        EXPECT_EQ(trustedOnQuickAnswers, 0) << row.What;
        EXPECT_EQ(slowTakenForSilent, 0) << row.What;
        // The slow services become trusted after two answers and then run at once.
        EXPECT_LE(worstSlow, 2 * 3000 + 300 / limits.KeyThreads * 3000) << row.What;
        EXPECT_EQ(queue.Running(), 0) << row.What;
        EXPECT_EQ(queue.Waiting(), 0) << row.What;
    }
}

// A lossy key's quick answers come back first, while its other requests still wait on their
// limit: they do not make it trusted, and once it is slow its window bounds how many of its
// requests run, halving with each time-out and growing by one with each answer.
TEST(FairQueue, QuickAnswersBeforeTheTimeOutsDoNotPromoteALossyKey) {
    TFairQueue q(jov::ShareLimits(64, 1 << 20));  // share 16, new 16, silent 8
    const std::string key = "@10.2.0.1/udp:161";
    auto submitTo = [&](const std::string& k) {
        TWorkerJob job{k, [] {}, 1};
        return q.Admit(job);
    };
    auto submit = [&] { return submitTo(key); };
    // A dark device holds half of the slow lane: beyond its window while the lane was free.
    const std::string dark = "@10.9.0.1/udp:161";
    ASSERT_EQ(submitTo(dark), Admission::Run);
    q.Finish(dark, Lane::New, Outcome::Silent);
    ASSERT_EQ(q.WindowOf(dark), 1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(submitTo(dark), Admission::Run) << i;
    EXPECT_EQ(submitTo(dark), Admission::Wait);
    EXPECT_EQ(q.Running(Lane::Silent), 4);
    auto runNext = [&] {
        TWorkerJob job;
        return q.Next(job);
    };
    for (int i = 0; i < 12; ++i) ASSERT_EQ(submit(), Admission::Run);
    // Two of the twelve answer at once: two answers in a row, but ten still under way.
    q.Finish(key, Lane::New, Outcome::Answered);
    q.Finish(key, Lane::New, Outcome::Answered);
    EXPECT_EQ(q.LaneOf(key), Lane::New);
    // The first time-out: the key is slow, its window half of the ten it ran.
    q.Finish(key, Lane::New, Outcome::Silent);
    EXPECT_EQ(q.LaneOf(key), Lane::Silent);
    EXPECT_EQ(q.WindowOf(key), 5);
    for (int i = 0; i < 9; ++i) q.Finish(key, Lane::New, Outcome::Silent);
    EXPECT_EQ(q.WindowOf(key), 1);
    // Now one request of it runs at a time, whatever waits.
    EXPECT_EQ(submit(), Admission::Run);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(submit(), Admission::Wait);
    // An answer grows the window by one.
    q.Finish(key, Lane::Silent, Outcome::Answered);
    EXPECT_EQ(q.WindowOf(key), 2);
    EXPECT_TRUE(runNext());
    EXPECT_TRUE(runNext());
    EXPECT_FALSE(runNext());
    // Three answers in a row, then a time-out: the window halves, the key stays slow.
    q.Finish(key, Lane::Silent, Outcome::Answered);
    q.Finish(key, Lane::Silent, Outcome::Answered);
    EXPECT_EQ(q.WindowOf(key), 4);
    EXPECT_TRUE(runNext());
    EXPECT_TRUE(runNext());
    EXPECT_TRUE(runNext());
    q.Finish(key, Lane::Silent, Outcome::Silent);
    EXPECT_EQ(q.WindowOf(key), 2);
    q.Finish(key, Lane::Silent, Outcome::Answered);
    q.Finish(key, Lane::Silent, Outcome::Answered);
    EXPECT_EQ(q.LaneOf(key), Lane::Silent);
    // Four answers in a row with no time-out among them bring it back.
    ASSERT_EQ(submit(), Admission::Run);
    ASSERT_EQ(submit(), Admission::Run);
    q.Finish(key, Lane::Silent, Outcome::Answered);
    EXPECT_EQ(q.LaneOf(key), Lane::Silent);
    q.Finish(key, Lane::Silent, Outcome::Answered);
    EXPECT_EQ(q.LaneOf(key), Lane::Answering);
    EXPECT_EQ(q.Running(), 4);
}

TEST(GiveBackMark, TrimsEachTimeABigPoolHasHalvedAndWhenItIsEmpty) {
    jov::TGiveBackMark mark;
    for (int32_t t = 1; t <= 100; ++t) mark.ThreadStarted(t);
    std::vector<int32_t> trimmedAt;
    for (int32_t t = 99; t >= 0; --t) {
        if (mark.ThreadEnded(t)) trimmedAt.push_back(t);
    }
    EXPECT_EQ(trimmedAt, (std::vector<int32_t>{50, 25, 12, 6, 3, 1, 0}));
    // A pool that stays small is not worth a trim.
    jov::TGiveBackMark small;
    for (int32_t t = 1; t <= jov::TGiveBackMark::kSmallPool; ++t) small.ThreadStarted(t);
    for (int32_t t = jov::TGiveBackMark::kSmallPool - 1; t >= 0; --t) {
        EXPECT_FALSE(small.ThreadEnded(t)) << t;
    }
}

}  // namespace

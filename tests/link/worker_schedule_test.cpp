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

// Jobs that only write their label into a log when run: the test plays the worker threads.
class FakeWorkers {
public:
    explicit FakeWorkers(TWorkerLimits limits) : queue_(limits) {}

    Admission Submit(const std::string& key, const std::string& label) {
        TWorkerJob job{key, [this, label] { log_.push_back(label); }};
        const Admission a = queue_.Admit(job);
        if (a == Admission::Run) job.Body();
        return a;
    }
    // A running job of `key` ends; the job handed out next, if any, runs at once. Its key.
    std::optional<std::string> End(const std::string& key) {
        TWorkerJob next;
        if (!queue_.Finish(key, next)) return std::nullopt;
        next.Body();
        return next.Key;
    }

    TFairQueue& Queue() { return queue_; }
    const std::vector<std::string>& Log() const { return log_; }

private:
    TFairQueue queue_;
    std::vector<std::string> log_;
};

TWorkerLimits Limits(int32_t threads, int32_t waiting, int32_t keyThreads, int32_t keyWaiting) {
    return {threads, waiting, keyThreads, keyWaiting};
}

TEST(ShareLimits, AKeyHoldsAQuarterOfTheThreadsAndThreeQuartersOfTheWaitingPlaces) {
    const TWorkerLimits d = jov::ShareLimits(256, 4096);
    EXPECT_EQ(d.MaxThreads, 256);
    EXPECT_EQ(d.MaxWaiting, 4096);
    EXPECT_EQ(d.KeyThreads, 64);
    EXPECT_EQ(d.KeyWaiting, 3072);
    // A tiny pool still lets every key run one request; nonsense bounds are clamped.
    const TWorkerLimits tiny = jov::ShareLimits(2, 3);
    EXPECT_EQ(tiny.KeyThreads, 1);
    EXPECT_EQ(tiny.KeyWaiting, 3);
    const TWorkerLimits none = jov::ShareLimits(0, -5);
    EXPECT_EQ(none.MaxThreads, 1);
    EXPECT_EQ(none.MaxWaiting, 0);
}

TEST(FairQueue, AKeyRunsOnlyItsShareWhileOtherKeysStillGetThreads) {
    FakeWorkers w(Limits(8, 100, 2, 100));
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(w.Submit("@silent", "s" + std::to_string(i)),
                  i <= 2 ? Admission::Run : Admission::Wait)
            << i;
    }
    EXPECT_EQ(w.Submit("@live", "l1"), Admission::Run);
    EXPECT_EQ(w.Submit("", "local1"), Admission::Run);
    EXPECT_EQ(w.Queue().Running(), 4);
    EXPECT_EQ(w.Queue().Running("@silent"), 2);
    EXPECT_EQ(w.Queue().Waiting("@silent"), 3);
    // Ending live or local work never hands a thread to the silent key beyond its share.
    EXPECT_EQ(w.End("@live"), std::nullopt);
    EXPECT_EQ(w.End(""), std::nullopt);
    // Each silent job that ends lets the next one of its key run, in arrival order.
    EXPECT_EQ(w.End("@silent"), "@silent");
    EXPECT_EQ(w.End("@silent"), "@silent");
    EXPECT_EQ(w.End("@silent"), "@silent");
    EXPECT_EQ(w.Log(), (std::vector<std::string>{"s1", "s2", "l1", "local1", "s3", "s4", "s5"}));
    EXPECT_EQ(w.Queue().Waiting(), 0);
}

TEST(FairQueue, WaitingJobsAreTakenRoundRobinAcrossKeysInArrivalOrderWithinOne) {
    FakeWorkers w(Limits(2, 100, 2, 100));
    ASSERT_EQ(w.Submit("@a", "a1"), Admission::Run);
    ASSERT_EQ(w.Submit("@a", "a2"), Admission::Run);
    // The pool is full: everything waits, whatever its key.
    for (const auto& [key, label] : std::vector<std::pair<std::string, std::string>>{
             {"@a", "a3"}, {"@a", "a4"}, {"@a", "a5"}, {"@b", "b1"}, {"@b", "b2"}, {"", "c1"}}) {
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
    FakeWorkers w(Limits(3, 100, 1, 100));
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
        FakeWorkers w(c.Limits);
        std::vector<Admission> got;
        for (size_t i = 0; i < c.Keys.size(); ++i) {
            got.push_back(w.Submit(c.Keys[i], std::to_string(i)));
        }
        EXPECT_EQ(got, c.Expected) << c.What;
    }
    // A refused job of a key with nothing else leaves no state behind.
    FakeWorkers w(Limits(1, 0, 1, 0));
    ASSERT_EQ(w.Submit("@a", "a"), Admission::Run);
    ASSERT_EQ(w.Submit("@b", "b"), Admission::Refuse);
    EXPECT_EQ(w.Queue().Keys(), 1u);
}

TEST(FairQueue, AJobThatCouldNotStartIsUncounted) {
    FakeWorkers w(Limits(2, 10, 1, 10));
    TWorkerJob job{"@a", [] {}};
    ASSERT_EQ(w.Queue().Admit(job), Admission::Run);
    w.Queue().Withdraw("@a");
    EXPECT_EQ(w.Queue().Running(), 0);
    EXPECT_EQ(w.Queue().Keys(), 0u);
    // Its place is free again for the next request of its key.
    EXPECT_EQ(w.Submit("@a", "a2"), Admission::Run);
}

// The soak's failure, played with a clock of its own: one device that never answers gets a
// steady stream of requests that each wait 4 s, beside a live device and local checks that
// take 5 ms. With the device's requests outnumbering the threads, the others must still start
// at once.
TEST(FairQueue, ASilentDeviceDoesNotDelayTheOtherRequests) {
    const TWorkerLimits limits = jov::ShareLimits(256, 4096);
    TFairQueue queue(limits);
    struct Event {
        int64_t At;
        int Kind;  // 0 arrival of a silent request, 1 of a live one, 2 of a local one, 3 end
        std::string Key;
        bool operator>(const Event& o) const { return At > o.At; }
    };
    std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
    const char* keys[] = {"@10.0.0.9", "@10.0.0.1", ""};
    const int64_t lengths[] = {4000, 5, 5};
    // 90 silent requests a second for 30 s, 20 live and 10 local ones a second.
    for (int64_t t = 0; t < 30000; t += 11) events.push({t, 0, keys[0]});
    for (int64_t t = 3; t < 30000; t += 50) events.push({t, 1, keys[1]});
    for (int64_t t = 7; t < 30000; t += 100) events.push({t, 2, keys[2]});

    std::map<std::string, std::queue<int64_t>> arrivals;  // of the waiting requests, per key
    int64_t worstOthers = 0;
    int32_t mostSilentRunning = 0;
    int answered = 0, refused = 0, sent = static_cast<int>(events.size());
    auto start = [&](const std::string& key, int64_t now, int64_t arrived) {
        if (key != keys[0]) worstOthers = std::max(worstOthers, now - arrived);
        const int64_t length = key == keys[0] ? lengths[0] : lengths[1];
        events.push({now + length, 3, key});
        mostSilentRunning = std::max(mostSilentRunning, queue.Running(keys[0]));
    };
    while (!events.empty()) {
        const Event e = events.top();
        events.pop();
        if (e.Kind == 3) {
            ++answered;
            TWorkerJob next;
            if (queue.Finish(e.Key, next)) {
                const int64_t arrived = arrivals[next.Key].front();
                arrivals[next.Key].pop();
                start(next.Key, e.At, arrived);
            }
            continue;
        }
        TWorkerJob job{e.Key, [] {}};
        switch (queue.Admit(job)) {
            case Admission::Run:
                start(e.Key, e.At, e.At);
                break;
            case Admission::Wait:
                arrivals[e.Key].push(e.At);
                break;
            case Admission::Refuse:
                ++refused;
                break;
        }
    }
    EXPECT_EQ(worstOthers, 0);
    EXPECT_EQ(mostSilentRunning, limits.KeyThreads);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(answered, sent);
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

// Which request runs next on the worker threads, and when the pool gives memory back.
// Requests are grouped by a key: the service a request reaches on another host, or the kind
// of a request that reaches no other host. A key runs at most its share of the threads at
// once; requests that wait are taken round-robin across keys and in arrival order within
// one. Keys are also sorted into lanes by what their requests were seen to do: a key whose
// requests end without an answer (a device that stopped answering) and a key not seen yet
// run only on a bounded part of the threads, all such keys together, so however many devices
// go dark at once the targets that answer and the local work keep threads of their own. A key
// leaves the slow lane only once its requests come back answered as a rule, and while in it
// runs no more requests at once than its window (more only while half the lane is free),
// which grows by one with each answer and halves with each time-out: a device that answers one request in ten, or a service that
// accepts connections and never answers, holds a thread or two, not the pool. The waiting
// requests are bounded by what they cost in memory, with the same split. This is bookkeeping
// only, done under the pool's lock; the threads are the pool's.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

namespace jov {

// Where a key's requests run. Local keys (requests that reach no other host) are always
// trusted; a remote key starts New, turns Silent (slow) at each time-out, and Answering once
// enough answers come in a row (kAnswersToTrust when new, kAnswersToReturn when slow, and
// never fewer than its requests under way).
enum class TWorkerLane : uint8_t { Local, Answering, New, Silent };

// How a finished request ended, as the scheduler learns it.
enum class TWorkerOutcome : uint8_t {
    Unknown,   // nothing learnt (a local request, an exception, no reply)
    Answered,  // the request ended with what it waited for, or soon
    Silent,    // the request held its thread long and ended without what it waited for
};

// A request that held its thread at least this long and ended without what it waited for
// waited on a service that did not answer; one that ends sooner holds no thread for long,
// whatever it says.
inline constexpr int64_t kSilentAfterMs = 1000;

// What a request's probes noted of its target while it ran.
struct TPeerNotes {
    int32_t Answers = 0;   // exchanges with the target completed (or a refusal)
    int32_t TimeOuts = 0;  // waits for the target that ran out their limit
    int32_t Reached = 0;   // the target reached or heard from, with nothing completed by it
    int32_t TimeOutsSinceAnswer = 0;  // time-outs after the last completed exchange
};

// How a request ended, for its service's lane. A request that ended within kSilentAfterMs is
// answered. A longer one is judged by how it ended, not by its first replies. Ended on a
// completed exchange (the last wait was answered), it is answered however many tries it
// took: a device that answers only after a retry is served at the rate it answers. Ended on
// a time-out, it is silent whatever came before in the same exchange (a banner, a reply to
// HELO, part of an answer, a router's time-exceeded are no completed exchanges and count
// nothing), unless it was a series of exchanges answered as a rule (a ping series that lost
// its last packet). One without any time-out is answered when its target answered or was
// reached (data sent with nothing to wait for); when nothing at all was noted, overSockets
// says whether that silence is the target's: a request that reaches its target through the
// system's file client (a UNC path) is judged by its reply alone. The reply code is no
// guide for the others: a ping series to a dark host, or a DHCP check of a silent server,
// ends "200".
TWorkerOutcome OutcomeOf(bool succeeded, const TPeerNotes& notes, bool overSockets,
                         int64_t elapsedMs);

struct TWorkerJob {
    std::string Key;
    std::function<void()> Body;
    int64_t Cost = 1;                       // what the job costs while it waits (bytes)
    TWorkerLane Lane = TWorkerLane::Local;  // set when the job is started
};

struct TWorkerLimits {
    int32_t MaxThreads = 1;       // running jobs, all keys together
    int64_t MaxWaiting = 0;       // cost of the waiting jobs, all keys together
    int32_t KeyThreads = 1;       // running jobs of one key: its share
    int64_t KeyWaiting = 0;       // cost of the waiting jobs of one key
    int32_t SilentThreads = 1;    // running jobs of all silent keys together
    int32_t NewThreads = 1;       // running jobs of all new keys together
    int64_t UnprovenWaiting = 0;  // cost of the waiting jobs of silent and new keys together
    // A key that is not silent may run beyond its share while this many threads stay free
    // for everyone else, and, when remote, only while its answers in a row are at least its
    // requests under way: long work that answers (a ping series, a big walk) then runs at
    // once instead of in rounds, and a key trusted on two answers does not take the pool.
    // MaxThreads or more: never beyond the share.
    int32_t Reserve = 1;
    // Threads a remote key with a request under way never takes, whatever its lane: a request
    // of a key with none running (a live device asked now and then) and local work still
    // find a thread however many slow services hold their shares.
    int32_t QuickReserve = 0;
};

// The bounds for a pool of maxThreads threads and maxWaiting bytes of waiting requests: a
// quarter of the threads and three quarters of the waiting room per key; silent keys share
// an eighth of the threads, new keys a quarter (and one more each while a quarter of the
// threads stays free); silent and new keys together wait in at most half of the waiting room; a key
// goes beyond its share only while a quarter of the threads stays free; a sixteenth of the
// threads is kept for local work and for keys with no request under way.
TWorkerLimits ShareLimits(int32_t maxThreads, int64_t maxWaiting);

class TFairQueue {
public:
    enum class TAdmission { Run, Wait, Refuse };

    // Remote keys remembered after they went idle, the oldest forgotten first.
    static constexpr size_t kRememberedKeys = 4096;
    // Answers in a row, with no time-out among them, that take a key out of the slow lane:
    // one answer in ten is a lossy device, not a live one.
    static constexpr int32_t kAnswersToReturn = 4;
    // Answers in a row that make a new key an answering one.
    static constexpr int32_t kAnswersToTrust = 2;
    // Answers in a row are counted up to this many, more than a key ever runs at once.
    static constexpr int32_t kMostStreak = 1 << 20;

    explicit TFairQueue(TWorkerLimits limits) : limits_(limits) {}
    // Jobs already waiting are not re-examined: change the limits while the queue is idle.
    void SetLimits(TWorkerLimits limits) { limits_ = limits; }
    const TWorkerLimits& Limits() const { return limits_; }

    // A new job. Run: it is counted as running, its lane set, and the caller starts it.
    // Wait: it is kept (its body moved out of `job`). Refuse: it can neither run nor wait.
    TAdmission Admit(TWorkerJob& job);
    // A running job of `key`, started in `lane`, ended with `outcome`.
    void Finish(const std::string& key, TWorkerLane lane, TWorkerOutcome outcome);
    // What a job of `key` showed of its target, learnt before it ends (replies of a series),
    // `answers` times. The job's own end is then not counted again as an answer.
    void Learn(const std::string& key, TWorkerOutcome outcome, int32_t answers = 1);
    // A waiting job that may run now: counted as running, moved into `next`; false if none.
    bool Next(TWorkerJob& next);
    // A job admitted to run could not be started: it is uncounted, nothing is handed out.
    void Withdraw(const std::string& key, TWorkerLane lane);

    // Remote keys start with '@'; anything else reaches no other host.
    static bool IsLocalKey(const std::string& key) { return key.empty() || key[0] != '@'; }
    TWorkerLane LaneOf(const std::string& key) const;
    // How many requests of a slow key may run at once (0 for a key not in the slow lane).
    int32_t WindowOf(const std::string& key) const;

    int32_t Running() const { return running_; }
    int64_t Waiting() const { return waiting_; }  // cost
    int32_t Running(TWorkerLane lane) const { return laneRunning_[Index(lane)]; }
    int32_t Running(const std::string& key) const;
    int32_t Waiting(const std::string& key) const;  // jobs
    // Keys that still hold state (running or waiting jobs).
    size_t Keys() const { return keys_.size(); }

private:
    struct TKeyState {
        int32_t Running = 0;
        std::deque<TWorkerJob> Waiting;
        int64_t WaitingCost = 0;
        bool HasTurn = false;  // listed in turns_
    };
    using TKeys = std::unordered_map<std::string, TKeyState>;

    static size_t Index(TWorkerLane lane) { return static_cast<size_t>(lane); }
    static bool Unproven(TWorkerLane lane) {
        return lane == TWorkerLane::New || lane == TWorkerLane::Silent;
    }
    // What the remote keys' requests were seen to do. A key not listed is new.
    struct TStanding {
        TWorkerLane Lane = TWorkerLane::New;
        int32_t Streak = 0;  // answers since the last time-out
        int32_t Window = 1;  // requests that may run at once while slow
    };
    const TStanding* StandingOf(const std::string& key) const;
    bool MayRun(const std::string& key, const TKeyState& state, TWorkerLane lane) const;
    void Move(const std::string& key, TWorkerLane before, TWorkerLane now);
    void Start(TKeyState& state, TWorkerLane lane);
    TStanding& Remember(const std::string& key);
    void ForgetIfIdle(TKeys::iterator it);

    TWorkerLimits limits_;
    TKeys keys_;
    std::deque<std::string> turns_;  // keys with waiting jobs, the next turn first
    int32_t running_ = 0;
    int64_t waiting_ = 0;
    int64_t unprovenWaiting_ = 0;
    int32_t laneRunning_[4] = {0, 0, 0, 0};
    std::unordered_map<std::string, TStanding> standing_;
    std::deque<std::string> standingOrder_;  // the order keys were first remembered in
};

// When the pool has shrunk enough to give memory back: the threads of a burst leave freed
// blocks in the allocator's per-thread arenas, which stay resident until trimmed. Once the
// pool has been larger than a handful of threads, a trim is due each time the thread count
// has halved since the last one, and when the last thread has ended.
class TGiveBackMark {
public:
    static constexpr int32_t kSmallPool = 8;
    void ThreadStarted(int32_t threads) {
        if (threads > mark_) mark_ = threads;
        if (threads > kSmallPool) grown_ = true;
    }
    // True when the caller should trim now.
    bool ThreadEnded(int32_t threads) {
        if (!grown_ || (threads > 0 && threads * 2 > mark_)) return false;
        mark_ = threads;
        grown_ = threads > 0;
        return true;
    }

private:
    int32_t mark_ = 0;    // the most threads since the last trim
    bool grown_ = false;  // the pool outgrew kSmallPool since it was last empty
};

}  // namespace jov

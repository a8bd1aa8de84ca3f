// Which request runs next on the worker threads, and when the pool gives memory back.
// Requests are grouped by a key: the service a request reaches on another host, or the kind
// of a request that reaches no other host. A key runs at most its share of the threads at
// once; requests that wait are taken round-robin across keys and in arrival order within
// one. Keys are also sorted into lanes by what their requests were seen to do: a key whose
// requests end without an answer (a device that stopped answering) and a key not seen yet
// run only on a bounded part of the threads, all such keys together, so however many devices
// go dark at once the targets that answer and the local work keep threads of their own. The
// waiting requests are bounded by what they cost in memory, with the same split. This is
// bookkeeping only, done under the pool's lock; the threads are the pool's.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

namespace jov {

// Where a key's requests run. Local keys (requests that reach no other host) are always
// trusted; a remote key starts New and moves with each outcome of its requests.
enum class TWorkerLane : uint8_t { Local, Answering, New, Silent };

// How a finished request ended, as the scheduler learns it.
enum class TWorkerOutcome : uint8_t {
    Unknown,   // nothing learnt (a local request, an exception, no reply)
    Answered,  // the target answered, or refused at once
    Silent,    // the request waited long and ended without an answer
};

// A request that took at least this long without a word from its target waited on a target
// that did not answer; one that ends sooner holds no thread for long, whatever it says.
inline constexpr int64_t kSilentAfterMs = 1000;
// How a request ended, for its service's lane. peerAnswered: a probe's socket received
// something from the target during the request. overSockets: the request reaches its target
// through the agent's own sockets, so their silence is the target's; a request that reaches
// it otherwise (a file on a UNC path, through the system's file client) is judged by its
// reply alone. The reply code is no guide for the others: a ping series to a dark host, or a
// DHCP check of a silent server, ends "200" with the target reported dead.
TWorkerOutcome OutcomeOf(bool succeeded, bool peerAnswered, bool overSockets, int64_t elapsedMs);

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
    // for everyone else: long work that answers (a ping series, a big walk) then runs at
    // once instead of in rounds. MaxThreads or more: never beyond the share.
    int32_t Reserve = 1;
};

// The bounds for a pool of maxThreads threads and maxWaiting bytes of waiting requests: a
// quarter of the threads and three quarters of the waiting room per key; silent keys share
// an eighth of the threads, new keys a quarter (and one more each while a quarter of the
// threads stays free); silent and new keys together wait in at most half of the waiting room; a key
// goes beyond its share only while a quarter of the threads stays free.
TWorkerLimits ShareLimits(int32_t maxThreads, int64_t maxWaiting);

class TFairQueue {
public:
    enum class TAdmission { Run, Wait, Refuse };

    // Remote keys remembered after they went idle, the oldest forgotten first.
    static constexpr size_t kRememberedKeys = 4096;

    explicit TFairQueue(TWorkerLimits limits) : limits_(limits) {}
    // Jobs already waiting are not re-examined: change the limits while the queue is idle.
    void SetLimits(TWorkerLimits limits) { limits_ = limits; }
    const TWorkerLimits& Limits() const { return limits_; }

    // A new job. Run: it is counted as running, its lane set, and the caller starts it.
    // Wait: it is kept (its body moved out of `job`). Refuse: it can neither run nor wait.
    TAdmission Admit(TWorkerJob& job);
    // A running job of `key`, started in `lane`, ended with `outcome`.
    void Finish(const std::string& key, TWorkerLane lane, TWorkerOutcome outcome);
    // What a job of `key` showed of its target, learnt before it ends (a first reply).
    void Learn(const std::string& key, TWorkerOutcome outcome);
    // A waiting job that may run now: counted as running, moved into `next`; false if none.
    bool Next(TWorkerJob& next);
    // A job admitted to run could not be started: it is uncounted, nothing is handed out.
    void Withdraw(const std::string& key, TWorkerLane lane);

    // Remote keys start with '@'; anything else reaches no other host.
    static bool IsLocalKey(const std::string& key) { return key.empty() || key[0] != '@'; }
    TWorkerLane LaneOf(const std::string& key) const;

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
    bool MayRun(const TKeyState& state, TWorkerLane lane) const;
    void Start(TKeyState& state, TWorkerLane lane);
    void Remember(const std::string& key, TWorkerLane lane);
    void ForgetIfIdle(TKeys::iterator it);

    TWorkerLimits limits_;
    TKeys keys_;
    std::deque<std::string> turns_;  // keys with waiting jobs, the next turn first
    int32_t running_ = 0;
    int64_t waiting_ = 0;
    int64_t unprovenWaiting_ = 0;
    int32_t laneRunning_[4] = {0, 0, 0, 0};
    // What the remote keys' requests were last seen to do; a key not listed is new.
    std::unordered_map<std::string, TWorkerLane> standing_;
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

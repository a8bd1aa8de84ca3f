// Which request runs next on the worker threads, and when the pool gives memory back.
// Requests are grouped by a key: the host a request reaches, or one key shared by the
// requests that reach no other host. A key runs at most its share of the threads at once, so
// a device that does not answer holds only that share while every other target and the local
// checks go on; requests that wait are taken round-robin across keys and in arrival order
// within one. This is bookkeeping only, done under the pool's lock; the threads are the
// pool's.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

namespace jov {

struct TWorkerJob {
    std::string Key;
    std::function<void()> Body;
};

struct TWorkerLimits {
    int32_t MaxThreads = 1;  // running jobs, all keys together
    int32_t MaxWaiting = 0;  // waiting jobs, all keys together
    int32_t KeyThreads = 1;  // running jobs of one key
    int32_t KeyWaiting = 0;  // waiting jobs of one key
};

// The global bounds with a quarter of the threads and three quarters of the waiting places
// for one key (at least one thread): a silent device keeps its requests queued while a
// quarter of the queue stays open to everything else.
TWorkerLimits ShareLimits(int32_t maxThreads, int32_t maxWaiting);

class TFairQueue {
public:
    enum class TAdmission { Run, Wait, Refuse };

    explicit TFairQueue(TWorkerLimits limits) : limits_(limits) {}
    // Jobs already waiting are not re-examined: change the limits while the queue is idle.
    void SetLimits(TWorkerLimits limits) { limits_ = limits; }
    const TWorkerLimits& Limits() const { return limits_; }

    // A new job. Run: it is counted as running and the caller starts it. Wait: it is kept
    // (its body moved out of `job`). Refuse: it can neither run nor wait.
    TAdmission Admit(TWorkerJob& job);
    // A running job of `key` ended. When a waiting job may run now, it is counted as running,
    // moved into `next`, and true is returned.
    bool Finish(const std::string& key, TWorkerJob& next);
    // A job admitted to run could not be started: it is uncounted, nothing is handed out.
    void Withdraw(const std::string& key);

    int32_t Running() const { return running_; }
    int32_t Waiting() const { return waiting_; }
    int32_t Running(const std::string& key) const;
    int32_t Waiting(const std::string& key) const;
    // Keys that still hold state (running or waiting jobs).
    size_t Keys() const { return keys_.size(); }

private:
    struct TKeyState {
        int32_t Running = 0;
        std::deque<std::function<void()>> Waiting;
        bool HasTurn = false;  // listed in turns_
    };
    using TKeys = std::unordered_map<std::string, TKeyState>;

    bool MayRun(const TKeyState& state) const {
        return running_ < limits_.MaxThreads && state.Running < limits_.KeyThreads;
    }
    void ForgetIfIdle(TKeys::iterator it);

    TWorkerLimits limits_;
    TKeys keys_;
    std::deque<std::string> turns_;  // keys with waiting jobs, the next turn first
    int32_t running_ = 0;
    int32_t waiting_ = 0;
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

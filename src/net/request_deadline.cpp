/*
 * Keeps per-thread request state in thread_local variables: the current deadline pointer and the
 * noted arrival time. The two scope classes set these and restore the values they replaced, so
 * scopes may nest. The Cap functions read the current deadline of the calling thread only, and the
 * runner clock is shared under a mutex so tests can swap it.
 */
#include "net/request_deadline.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace jov {

namespace {
// Points at a deadline owned by whoever made the TRequestDeadlineScope; valid only while that
// scope lives.
thread_local const TRequestDeadline* tCurrent = nullptr;
// When the request this thread is about to serve arrived; unset outside a worker.
thread_local bool tArrivalNoted = false;
thread_local std::chrono::steady_clock::time_point tArrival{};
}

const TDeadlineClock& SteadyDeadlineClock() {
    static const TDeadlineClock clock = [] { return std::chrono::steady_clock::now(); };
    return clock;
}

TRequestDeadline::TRequestDeadline(int64_t budgetMs, TDeadlineClock clock)
    : clock_(std::move(clock)) {
    // A negative budget counts as 0, so the deadline has already passed when construction ends.
    end_ = clock_() + std::chrono::milliseconds(std::max<int64_t>(budgetMs, 0));
}

TRequestDeadline::TRequestDeadline(time_point start, int64_t budgetMs, TDeadlineClock clock)
    : clock_(std::move(clock)), end_(start + std::chrono::milliseconds(std::max<int64_t>(budgetMs, 0))) {}

int64_t TRequestDeadline::LeftMs() const {
    const auto left = end_ - Now();
    if (left <= left.zero()) return 0;
    // Rounded up: 0.3 ms left gives 1, not 0, so a wait of LeftMs does not end before End().
    return std::chrono::ceil<std::chrono::milliseconds>(left).count();
}

int64_t TRequestDeadline::CapMs(int64_t ownLimitMs) const {
    const int64_t left = LeftMs();
    // Example: own limit 5000 with 1200 left gives 1200; own limit 0 gives 1200.
    if (ownLimitMs <= 0) return left;
    return std::min(ownLimitMs, left);
}

const TRequestDeadline* CurrentRequestDeadline() {
    return tCurrent;
}

int64_t CapToRequestDeadline(int64_t ownLimitMs) {
    return tCurrent ? tCurrent->CapMs(ownLimitMs) : ownLimitMs;
}

int64_t CapSocketWaitMs(int64_t ownLimitMs, bool zeroIsEndless) {
    // A poll (below 0, or 0 when zero is not endless) and a thread with no deadline pass through
    // unchanged.
    if (!tCurrent || ownLimitMs < 0 || (ownLimitMs == 0 && !zeroIsEndless)) return ownLimitMs;
    const int64_t left = tCurrent->LeftMs();
    if (left <= 0) return -1;
    return ownLimitMs == 0 ? left : std::min(ownLimitMs, left);
}

int64_t CapProbeWaitMs(int64_t ownLimitMs) {
    // Once the deadline has passed LeftMs is 0, so the minimum is 0 and the probe does not wait.
    if (!tCurrent || ownLimitMs <= 0) return ownLimitMs;
    return std::min(ownLimitMs, tCurrent->LeftMs());
}

std::chrono::steady_clock::time_point CapWaitEnd(std::chrono::steady_clock::time_point ownEnd) {
    if (!tCurrent) return ownEnd;
    // The time left is measured on the deadline's clock and then added to the system clock's
    // present.
    return std::min(ownEnd, std::chrono::steady_clock::now() + std::chrono::milliseconds(tCurrent->LeftMs()));
}

bool RequestDeadlinePassed() {
    return tCurrent && tCurrent->Passed();
}

namespace {

std::mutex gClockLock;
TDeadlineClock gRunnerClock;

}  // namespace

int64_t RequestCeilingMs() {
    static const int64_t ceiling = [] {
        const char* text = std::getenv("JOV_TEST_REQUEST_CEILING_MS");
        if (!text || !*text) return kRequestWaitCeilingMs;
        char* end = nullptr;
        // The whole text must be a number: "5000x", "0" or a value above the ceiling leave the
        // ceiling as it is.
        const long long ms = std::strtoll(text, &end, 10);
        // Only ever shorter: a stray setting must not lift the ceiling.
        if (*end != '\0' || ms <= 0 || ms > kRequestWaitCeilingMs) return kRequestWaitCeilingMs;
        return static_cast<int64_t>(ms);
    }();
    return ceiling;
}

void SetRequestDeadlineClock(TDeadlineClock clock) {
    const std::lock_guard<std::mutex> guard(gClockLock);
    gRunnerClock = std::move(clock);
}

namespace {

TDeadlineClock RunnerClock() {
    const std::lock_guard<std::mutex> guard(gClockLock);
    // A copy is returned, so replacing the clock does not affect a copy another thread is using;
    // an empty function falls back to the steady clock.
    return gRunnerClock ? gRunnerClock : SteadyDeadlineClock();
}

}  // namespace

std::chrono::steady_clock::time_point RequestClockNow() {
    return RunnerClock()();
}

TRequestDeadline StartRequestDeadline() {
    TDeadlineClock clock = RunnerClock();
    // Counting from the noted arrival: a request that waited 10000 ms for a thread starts with
    // 10000 ms less than the ceiling.
    if (tArrivalNoted) return TRequestDeadline(tArrival, RequestCeilingMs(), std::move(clock));
    return TRequestDeadline(RequestCeilingMs(), std::move(clock));
}

bool RequestArrivedOutOfTime() {
    // False when no arrival was noted; otherwise true once the clock has reached arrival plus
    // ceiling.
    return tArrivalNoted && !(RunnerClock()() < tArrival + std::chrono::milliseconds(RequestCeilingMs()));
}

TRequestArrivalScope::TRequestArrivalScope(std::chrono::steady_clock::time_point arrival)
    : hadPrevious_(tArrivalNoted), previous_(tArrival) {
    tArrivalNoted = true;
    tArrival = arrival;
}

TRequestArrivalScope::~TRequestArrivalScope() {
    tArrivalNoted = hadPrevious_;
    tArrival = previous_;
}

TRequestDeadlineScope::TRequestDeadlineScope(const TRequestDeadline& deadline)
    : previous_(tCurrent) {
    tCurrent = &deadline;
}

TRequestDeadlineScope::~TRequestDeadlineScope() {
    tCurrent = previous_;
}

}  // namespace jov

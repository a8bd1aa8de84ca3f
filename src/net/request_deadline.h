// The deadline of the request a worker thread is serving. A request that waits on the
// network may take at most kRequestWaitCeilingMs from its arrival (the time it waited for a
// worker included), however many connects, tries, hops or packets it makes: every wait
// inside it is the smaller of its own limit and the time left, so a request ends at its
// deadline the way it ends on a time-out at that step instead of being refused for numbers
// whose product only might run long.
//
// The worker notes the request's arrival (TRequestArrivalScope) and the runner sets the
// deadline for the thread that runs the handler (TRequestDeadlineScope); probes and senders
// below the handlers read it through CurrentRequestDeadline() or CapToRequestDeadline(). A
// thread that serves no request has no deadline and waits its own limits. The clock is
// injected so that time-outs can be tested without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "net/sync_socket.h"

namespace jov {

using TDeadlineClock = std::function<std::chrono::steady_clock::time_point()>;

// The monotonic clock of the system.
const TDeadlineClock& SteadyDeadlineClock();

class TRequestDeadline {
public:
    using time_point = std::chrono::steady_clock::time_point;

    // The deadline lies budgetMs (at least 0) after the clock's present moment.
    explicit TRequestDeadline(int64_t budgetMs = kRequestWaitCeilingMs,
                              TDeadlineClock clock = SteadyDeadlineClock());
    // The deadline lies budgetMs (at least 0) after `start`, a moment of the clock.
    TRequestDeadline(time_point start, int64_t budgetMs, TDeadlineClock clock);

    time_point Now() const { return clock_(); }
    time_point End() const { return end_; }
    // Milliseconds left, 0 once the deadline has passed (rounded up, so that a wait of the
    // remaining time does not end a fraction of a millisecond early).
    int64_t LeftMs() const;
    bool Passed() const { return Now() >= end_; }
    // The smaller of a wait's own limit and the time left. An own limit of 0 or below (a
    // wait without end, or a poll, in the socket classes' convention) becomes the time left.
    int64_t CapMs(int64_t ownLimitMs) const;
    const TDeadlineClock& Clock() const { return clock_; }

private:
    TDeadlineClock clock_;
    time_point end_;
};

// The deadline of the request the calling thread serves; null when it serves none.
const TRequestDeadline* CurrentRequestDeadline();

// CapMs of the current request's deadline; ownLimitMs unchanged when the thread serves no
// request.
int64_t CapToRequestDeadline(int64_t ownLimitMs);

// A wait of the socket classes' convention (0 without end, below 0 only a poll) that ends by
// the current request's deadline: a poll stays a poll, any other wait becomes the smaller of
// its own limit and the time left, and once the deadline has passed only a poll (-1).
// Unchanged when the thread serves no request.
int64_t CapSocketWaitMs(int64_t ownLimitMs, bool zeroIsEndless);
// A probe's time limit (0 or below: no wait at all) capped by the current deadline; 0 once
// the deadline has passed, so the step ends at once the way it ends on a time-out.
int64_t CapProbeWaitMs(int64_t ownLimitMs);
// The end of a wait on the system's monotonic clock, moved up to the current request's
// deadline when that comes first (the time left measured now); unchanged outside a request.
std::chrono::steady_clock::time_point CapWaitEnd(std::chrono::steady_clock::time_point ownEnd);
// True when the calling thread serves a request whose deadline has passed.
bool RequestDeadlinePassed();

// What the request runner gives every request it runs: the ceiling and the clock. Tests
// replace the clock (an empty function restores the system's); the ceiling is
// kRequestWaitCeilingMs, unless the environment variable JOV_TEST_REQUEST_CEILING_MS, read
// once, names a shorter one. That variable exists only so that end-to-end tests can show a
// request ending at its deadline without waiting ten minutes; nothing in production sets it.
int64_t RequestCeilingMs();
void SetRequestDeadlineClock(TDeadlineClock clock);
// The present moment on the runner's clock: what a request's arrival is noted as.
std::chrono::steady_clock::time_point RequestClockNow();
// A deadline RequestCeilingMs() after the arrival of the request the calling thread serves
// (TRequestArrivalScope), on the runner's clock; from now when no arrival was noted. A
// request that waited for a worker has only what is left of its time, and none once it
// waited all of it.
TRequestDeadline StartRequestDeadline();
// True when the request the calling thread is about to serve (TRequestArrivalScope) waited
// out its whole time before its turn came: it ends at once, and how it ends tells nothing of
// its target.
bool RequestArrivedOutOfTime();

// Notes when the request the calling thread is about to serve arrived, for the scope's
// lifetime.
class TRequestArrivalScope {
public:
    explicit TRequestArrivalScope(std::chrono::steady_clock::time_point arrival);
    ~TRequestArrivalScope();
    TRequestArrivalScope(const TRequestArrivalScope&) = delete;
    TRequestArrivalScope& operator=(const TRequestArrivalScope&) = delete;

private:
    bool hadPrevious_;
    std::chrono::steady_clock::time_point previous_;
};

// Makes a deadline the calling thread's current one for the scope's lifetime; the one it
// replaced (if any) comes back at the end.
class TRequestDeadlineScope {
public:
    explicit TRequestDeadlineScope(const TRequestDeadline& deadline);
    ~TRequestDeadlineScope();
    TRequestDeadlineScope(const TRequestDeadlineScope&) = delete;
    TRequestDeadlineScope& operator=(const TRequestDeadlineScope&) = delete;

private:
    const TRequestDeadline* previous_;
};

}  // namespace jov

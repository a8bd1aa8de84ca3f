#include "net/request_deadline.h"

#include <algorithm>

namespace jov {

namespace {
thread_local const TRequestDeadline* tCurrent = nullptr;
}

const TDeadlineClock& SteadyDeadlineClock() {
    static const TDeadlineClock clock = [] { return std::chrono::steady_clock::now(); };
    return clock;
}

TRequestDeadline::TRequestDeadline(int64_t budgetMs, TDeadlineClock clock)
    : clock_(std::move(clock)) {
    end_ = clock_() + std::chrono::milliseconds(std::max<int64_t>(budgetMs, 0));
}

int64_t TRequestDeadline::LeftMs() const {
    const auto left = end_ - Now();
    if (left <= left.zero()) return 0;
    return std::chrono::ceil<std::chrono::milliseconds>(left).count();
}

int64_t TRequestDeadline::CapMs(int64_t ownLimitMs) const {
    const int64_t left = LeftMs();
    if (ownLimitMs <= 0) return left;
    return std::min(ownLimitMs, left);
}

const TRequestDeadline* CurrentRequestDeadline() {
    return tCurrent;
}

int64_t CapToRequestDeadline(int64_t ownLimitMs) {
    return tCurrent ? tCurrent->CapMs(ownLimitMs) : ownLimitMs;
}

TRequestDeadlineScope::TRequestDeadlineScope(const TRequestDeadline& deadline)
    : previous_(tCurrent) {
    tCurrent = &deadline;
}

TRequestDeadlineScope::~TRequestDeadlineScope() {
    tCurrent = previous_;
}

}  // namespace jov

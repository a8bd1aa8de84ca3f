#include "net/request_deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace jov {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    TDeadlineClock Fn() {
        return [this] { return now; };
    }
};

TEST(RequestDeadline, CapsEachWaitToTheTimeLeft) {
    FakeClock clock;
    TRequestDeadline deadline(600'000, clock.Fn());
    EXPECT_EQ(deadline.LeftMs(), 600'000);
    EXPECT_EQ(deadline.CapMs(5'000), 5'000);
    EXPECT_EQ(deadline.CapMs(0), 600'000);  // a wait without end waits the time left
    clock.now += 598'000ms;
    EXPECT_EQ(deadline.CapMs(5'000), 2'000);
    clock.now += 1'999'500us;  // half a millisecond left rounds up, never down to "no wait"
    EXPECT_EQ(deadline.LeftMs(), 1);
    EXPECT_FALSE(deadline.Passed());
    clock.now += 1ms;
    EXPECT_TRUE(deadline.Passed());
    EXPECT_EQ(deadline.CapMs(5'000), 0);
    EXPECT_EQ(deadline.CapMs(-1), 0);
}

TEST(RequestDeadline, BelongsToTheThreadThatServesTheRequest) {
    FakeClock clock;
    EXPECT_EQ(CurrentRequestDeadline(), nullptr);
    EXPECT_EQ(CapToRequestDeadline(900'000), 900'000);
    TRequestDeadline outer(10'000, clock.Fn());
    {
        TRequestDeadlineScope scope(outer);
        EXPECT_EQ(CapToRequestDeadline(900'000), 10'000);
        int64_t other = -2;
        std::thread([&] { other = CapToRequestDeadline(900'000); }).join();
        EXPECT_EQ(other, 900'000);
        TRequestDeadline inner(3'000, clock.Fn());
        {
            TRequestDeadlineScope nested(inner);
            EXPECT_EQ(CapToRequestDeadline(900'000), 3'000);
        }
        EXPECT_EQ(CurrentRequestDeadline(), &outer);
    }
    EXPECT_EQ(CurrentRequestDeadline(), nullptr);
}

}  // namespace
}  // namespace jov

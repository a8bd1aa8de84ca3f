#include "net/request_deadline.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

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

// The socket classes' limits: a poll stays a poll, a wait without end gets the time left, and
// once the deadline has passed every wait is a mere poll (never 0, which would mean no end).
TEST(RequestDeadline, SocketAndProbeWaitsKeepTheirConventions) {
    FakeClock clock;
    struct Case {
        int64_t own;
        bool zeroIsEndless;
        int64_t outside, left10s, passed;
    } cases[] = {
        {5'000, true, 5'000, 5'000, -1},
        {60'000, true, 60'000, 10'000, -1},
        {0, true, 0, 10'000, -1},  // without end
        {0, false, 0, 0, 0},       // a poll
        {-1, true, -1, -1, -1},
    };
    TRequestDeadline deadline(10'000, clock.Fn());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.own);
        EXPECT_EQ(CapSocketWaitMs(c.own, c.zeroIsEndless), c.outside);
        TRequestDeadlineScope scope(deadline);
        clock.now = deadline.End() - 10s;
        EXPECT_EQ(CapSocketWaitMs(c.own, c.zeroIsEndless), c.left10s);
        clock.now = deadline.End();
        EXPECT_EQ(CapSocketWaitMs(c.own, c.zeroIsEndless), c.passed);
        EXPECT_TRUE(RequestDeadlinePassed());
    }
    // A probe's limit of 0 is no wait at all, also once the deadline has passed.
    TRequestDeadlineScope scope(deadline);
    EXPECT_EQ(CapProbeWaitMs(0), 0);
    EXPECT_EQ(CapProbeWaitMs(5'000), 0);
    clock.now = deadline.End() - 2s;
    EXPECT_EQ(CapProbeWaitMs(5'000), 2'000);
}

// A read given no time limit, on a thread that serves a request, ends at the request's
// deadline instead of holding the worker for as long as the peer stays silent.
TEST(RequestDeadline, AnEndlessReadOfARequestEndsAtItsDeadline) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    TSyncSocket socket(1);
    socket.SetSocket(fds[0]);
    const TRequestDeadline deadline(200);
    const TRequestDeadlineScope scope(deadline);
    char byte = 0;
    EXPECT_THROW(socket.RecvBuffer(&byte, 1, 0), EDaxSyncSockError);
    EXPECT_TRUE(deadline.Passed());
    EXPECT_FALSE(socket.WaitReadable(0));
    ::close(fds[1]);
}

}  // namespace
}  // namespace jov

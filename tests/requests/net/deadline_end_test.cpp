// Long traces and ping series end at the request's deadline with the answer they give on a
// time-out at that step, on a simulated clock: no test here waits for real time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/stamp.h"
#include "net/request_deadline.h"
#include "requests/net/ping_handlers.h"

namespace jov {
namespace {

using namespace std::chrono_literals;

struct SimClock {
    std::chrono::steady_clock::time_point start{std::chrono::hours(1000)};
    std::chrono::steady_clock::time_point now = start;
    TDeadlineClock Fn() {
        return [this] { return now; };
    }
    int64_t ElapsedMs() const { return std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count(); }
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1) {
        lines.push_back(text.substr(from, at - from));
    }
    lines.push_back(text.substr(from));
    return lines;
}

// A path on which nothing answers: each try waits out the limit it is given.
TEST(DeadlineEnd, ATraceOverASilentPathEndsAtItsLimitOrAtTheDeadline) {
    struct Case {
        const char* what;
        int timeout, hops, tries, errorHops;
        int lastHop;        // the hop the trace ends at
        int64_t endMs;      // simulated time at the end
        bool limitHit;
    } cases[] = {
        // The defaults of a trace: the error-hop limit ends it at hop 33, long before 600 s.
        {"defaults", 5000, 255, 1, 32, 33, 165'000, true},
        {"64 hops, 3 tries of 4 s", 4000, 64, 3, 32, 33, 396'000, true},
        // Without the error-hop limit the deadline ends it: 50 hops of 12 s.
        {"no error-hop limit", 4000, 64, 3, 255, 50, 600'000, false},
        // 85 hops of 7 s leave 5 s: the last try waits only those.
        {"a try cut short", 7000, 255, 1, 255, 86, 600'000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimClock clock;
        const TRequestDeadline deadline(kRequestWaitCeilingMs, clock.Fn());
        const TRequestDeadlineScope scope(deadline);
        std::vector<int32_t> waits;
        TTraceEnv env;
        env.Now = [&clock] { return 45000.0 + static_cast<double>(clock.ElapsedMs()) / 86'400'000.0; };
        env.Exchange = [&](TPINGSend& pinger, const std::string&) {
            waits.push_back(pinger.Timeout);
            clock.now += std::chrono::milliseconds(pinger.Timeout);
            return false;
        };
        TTestHostRec rec;
        std::string reply;
        RunTestTrace(reply,
                     "127.0.0.1\n" + std::to_string(c.timeout) + "\n" + std::to_string(c.hops) +
                         "\n32\n" + std::to_string(c.tries) + "\n" + std::to_string(c.errorHops) + "\n250",
                     rec, env);
        EXPECT_EQ(clock.ElapsedMs(), c.endMs);
        const std::vector<std::string> lines = Lines(reply);
        ASSERT_EQ(lines.size(), 15u) << reply;
        EXPECT_EQ(lines[0], "200");
        EXPECT_EQ(lines[1], c.limitHit ? "1" : "0");
        EXPECT_EQ(lines[2], std::to_string(c.lastHop + 1)) << "a timed-out line per hop and the end line";
        EXPECT_EQ(lines[4], std::to_string(c.endMs)) << "the elapsed time of the trace";
        const std::string end = "Hop: " + std::to_string(c.lastHop + 1) +
                                "  Error: target not reached within " + std::to_string(c.lastHop) + " hops";
        EXPECT_EQ(lines[8].substr(lines[8].size() - end.size()), end);
        EXPECT_EQ(waits.size(), static_cast<size_t>(c.lastHop * c.tries));
        EXPECT_EQ(rec.Alive, !c.limitHit);
        if (std::string(c.what) == "a try cut short") {
            EXPECT_EQ(waits.back(), 5000);
        }
    }
}

// A device that answers every echo 1 ms before the limit: 5 s each and a pause of 1 s.
class SlowEchoSeries : public ::testing::Test {
protected:
    std::string Run(const std::string& stopMode, int count, int interval) {
        const TRequestDeadline deadline(kRequestWaitCeilingMs, clock.Fn());
        const TRequestDeadlineScope scope(deadline);
        TPingEnv env;
        env.Tick = [this] { return clock.ElapsedMs(); };
        env.Sleep = [this](int32_t ms) { clock.now += std::chrono::milliseconds(ms); };
        env.Echo = [this](const std::string&, int32_t limitMs) {
            ++echoes;
            TEchoOutcome o;
            o.Answered = o.EchoReply = limitMs >= kAnswerMs;
            clock.now += std::chrono::milliseconds(o.Answered ? kAnswerMs : limitMs);
            return o;
        };
        TTestHostRec rec;
        std::string reply;
        RunTestPing(reply,
                    stopMode + "\n127.0.0.1\n5000\n32\n" + std::to_string(count) + "\n0\n" +
                        std::to_string(interval) + "\n",
                    rec, env);
        return reply;
    }
    static constexpr int kAnswerMs = 4999;
    SimClock clock;
    int echoes = 0;
};

TEST_F(SlowEchoSeries, ASeriesThatFitsRunsWhole) {
    // 100 packets of 4999 ms with 99 pauses of 1001 ms: 599 s.
    EXPECT_EQ(Run("0", 100, 1001), "200\n100\n100\n4999\n4999\n4999\n0");
    EXPECT_EQ(echoes, 100);
    EXPECT_LE(clock.ElapsedMs(), kRequestWaitCeilingMs);
}

TEST_F(SlowEchoSeries, ALongerSeriesCountsThePacketsNotAnsweredByTheDeadlineAsLost) {
    // 100 answers take 599.9 s; the 101st packet may wait only 100 ms and is lost.
    EXPECT_EQ(Run("0", 300, 1000), "200\n300\n100\n4999\n4999\n4999\n0");
    EXPECT_EQ(echoes, 101);
    EXPECT_EQ(clock.ElapsedMs(), kRequestWaitCeilingMs);
}

TEST_F(SlowEchoSeries, ASeriesThatEndsAtItsFirstLossEndsAtTheDeadlinesLoss) {
    EXPECT_EQ(Run("3", 300, 1000), "200\n101\n100\n4999\n4999\n4999\n0");
    EXPECT_EQ(clock.ElapsedMs(), kRequestWaitCeilingMs);
}

}  // namespace
}  // namespace jov

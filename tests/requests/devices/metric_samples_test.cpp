/*
 * Checks how MetricSampleLines builds its reply from a sampler callback. It takes one sample, and
 * takes a second one after a pause only when the first sample's time is below the previous time
 * passed in. SetUp swaps the pause hook for one that records the requested milliseconds, so no
 * case sleeps, and TearDown restores the old hook. FakeDevice hands out scripted answers in order
 * and counts how many were asked for.
 */
#include "requests/devices/metric_samples.h"

#include <gtest/gtest.h>

#include <vector>

namespace jov {
namespace {

// A device whose samples come from a list, each a time and a value, or a failure text.
struct FakeDevice {
    // One scripted reply: the sample time, plus an error text that marks a failed sample when it
    // is not empty.
    struct Answer {
        int64_t time;
        std::string error;
    };
    std::vector<Answer> answers;
    size_t asked = 0;
    TMetricSampler Sampler() {
        // The lambda captures this, so the FakeDevice must outlive the sampler it returns.
        return [this](TMetricSample& s, std::string& errorText) {
            // at() throws if the code asks for more samples than the case lists, so an extra
            // sample fails the case instead of reading past the end.
            const Answer& a = answers.at(asked);
            // The value is 10 times the call index plus 1, so the first sample reads 1 and the
            // second 11, as the expected bodies show; the third field is always -2.
            s = {a.time, 10 * static_cast<int64_t>(asked) + 1, -2};
            ++asked;
            errorText = a.error;
            return a.error.empty();
        };
    }
};

class MetricSamplesTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = SetSecondSamplePause([this](int32_t ms) { pauses_.push_back(ms); });
    }
    void TearDown() override { SetSecondSamplePause(previous_); }

    std::vector<int32_t> pauses_;
    TSamplePause previous_;
};

TEST_F(MetricSamplesTest, SecondSampleOnlyWhenTheDeviceClockIsBehind) {
    struct Case {
        int64_t previous;
        std::vector<FakeDevice::Answer> answers;
        bool ok;
        std::string body, error;
        size_t samples;
    } cases[] = {
        {0, {{500, ""}}, true, "1\n500\n1\n-2", "", 1},
        {500, {{500, ""}}, true, "1\n500\n1\n-2", "", 1},
        {501, {{500, ""}, {800, ""}}, true, "2\n500\n1\n-2\n800\n11\n-2", "", 2},
        // Times above the signed 32-bit range compare as the large numbers they are.
        {4294967295LL, {{3000000000LL, ""}, {3000000300LL, ""}}, true,
         "2\n3000000000\n1\n-2\n3000000300\n11\n-2", "", 2},
        {0, {{0, "Timeout"}}, false, "", "Timeout", 1},
        {900, {{500, ""}, {0, "SNMP error: General error"}}, false, "", "SNMP error: General error", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.previous);
        pauses_.clear();
        FakeDevice device{c.answers};
        std::string body, error;
        EXPECT_EQ(MetricSampleLines(c.previous, device.Sampler(), body, error), c.ok);
        if (c.ok) {
            EXPECT_EQ(body, c.body);
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(device.asked, c.samples);
        // A 3000 ms pause is recorded exactly when two samples were taken; one-sample cases expect
        // no pause at all.
        EXPECT_EQ(pauses_, c.samples == 2 ? std::vector<int32_t>{3000} : std::vector<int32_t>{});
    }
}

}  // namespace
}  // namespace jov

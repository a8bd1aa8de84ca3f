/*
 * Checks a day-number calendar: a double counting days from 30 Dec 1899 (day 0), with the time of
 * day as its fraction. It covers conversion to and from 14-digit DDMMYYYYhhmmss text, validation
 * of dates and times, splitting a value into parts, and Unix-time conversion.
 */
#include "base/stamp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace jov {
namespace {

// Turns a clock time into seconds and divides by kSecsPerDay, giving the day fraction that the
// tests add to whole day numbers.
double At(int32_t h, int32_t n, int32_t s) {
    return (h * 3600.0 + n * 60.0 + s) / kSecsPerDay;
}

// Days before day 0 are negative. The 25569 for 1970-01-01 is also what UnixToDateTime(0) must
// return. The bad list covers 29 Feb in non-leap years (1900 included), month 0 or 13, 31 April,
// day 0, and years outside 1..9999.
TEST(Stamp, EncodeDateKnownDays) {
    const struct {
        int32_t y, m, d;
        double days;
    } cases[] = {
        {1899, 12, 30, 0},   {1899, 12, 29, -1}, {1970, 1, 1, 25569},     {2000, 2, 29, 36585},
        {2026, 1, 1, 46023}, {1, 1, 1, -693593}, {9999, 12, 31, 2958465},
    };
    for (const auto& c : cases) EXPECT_EQ(EncodeDate(c.y, c.m, c.d), c.days) << c.y << c.m << c.d;

    const struct {
        int32_t y, m, d;
    } bad[] = {{2026, 2, 29}, {1900, 2, 29}, {2026, 13, 1}, {2026, 0, 1},
               {2026, 4, 31}, {0, 1, 1},     {10000, 1, 1}, {2026, 1, 0}};
    for (const auto& c : bad) {
        EXPECT_THROW(EncodeDate(c.y, c.m, c.d), EConvertError) << c.y << "-" << c.m << "-" << c.d;
    }
    EXPECT_THROW(EncodeTime(24, 0, 0, 0), EConvertError);
    EXPECT_THROW(EncodeTime(0, 60, 0, 0), EConvertError);
    EXPECT_THROW(EncodeTime(0, 0, 0, 1000), EConvertError);
    EXPECT_DOUBLE_EQ(EncodeTime(12, 0, 0, 0), 0.5);
}

// Traced: -1.25 has whole part -1, which is 29 Dec, and the fraction .25 is shown as 06:00. Day
// 46023 at 23:59:59.9996 carries over into 02012026 000000. NaN formats as day 0, and huge values
// are clamped to the years 0001 to 9999.
TEST(Stamp, FormatStamp) {
    const struct {
        double value;
        std::string stamp;
    } cases[] = {
        {46086 + At(7, 4, 9), "05032026070409"},
        {46387 + At(23, 59, 58), "31122026235958"},
        {0, "30121899000000"},
        {1.5, "31121899120000"},
        {-1.25, "29121899060000"},  // before the epoch the time counts back
        {46023 + At(23, 59, 59) + 0.9996 / kSecsPerDay, "02012026000000"},  // rounds to ms first
        {std::numeric_limits<double>::quiet_NaN(), "30121899000000"},
        {1e12, "31129999235959"},  // clamped, never more than 14 digits
        {-1e12, "01010001235959"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatStamp(c.value), c.stamp) << c.value;
}

// Eight digits give a date only. Lengths other than 14 beyond that ignore the time, as the 12- and
// 17-digit cases show. DecodeStamp and ParseStamp must agree on every case.
TEST(Stamp, DecodeStamp) {
    const struct {
        std::string text;
        double value;
    } cases[] = {
        {"01012026", 46023},
        {"31122026235959", 46387 + At(23, 59, 59)},
        {"311220262359", 46387},          // 12 digits: the time is ignored
        {"31122026235959999", 46387},     // more than 14 as well
        {"30121899000100", At(0, 1, 0)},  // a one-minute span
        {"29121899060000", -1.25},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(DecodeStamp(c.text), c.value, 1e-9) << c.text;
        EXPECT_NEAR(ParseStamp(c.text), c.value, 1e-9) << c.text;
    }
    // A stamp that is too short must raise a std::runtime_error with the message "invalid date"
    // that is not an EConvertError. The EConvertError handler comes first so that this type is
    // rejected even if it derives from std::runtime_error.
    try {
        DecodeStamp("0101202");
        FAIL() << "a 7-digit stamp was accepted";
    } catch (const EConvertError&) {
        FAIL() << "wrong exception for a short stamp";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid date");
    }
    // An invalid day, hour 24, minute 60, non-digits, a zero day and month, and separators must
    // each raise EConvertError.
    for (const char* bad : {"31022026", "31022026120000", "01012026240000", "01012026006000",
                            "xx012026", "00002026", "01/01/26"}) {
        EXPECT_THROW(DecodeStamp(bad), EConvertError) << bad;
    }
}

TEST(Stamp, RoundTripAndDecomposition) {
    // FormatStamp keeps whole seconds, so the round trip is exact only for values on a second
    // boundary, and all of these are.
    for (double v : {0.0, 1.0, 36585.75, 46387 + At(23, 59, 59), 2958465.0}) {
        EXPECT_NEAR(ParseStamp(FormatStamp(v)), v, 1e-9) << v;
    }
    const TDateTimeParts p = DecodeDateTime(36585 + At(13, 14, 15) + 0.123 / kSecsPerDay);
    EXPECT_EQ(p.Year, 2000);
    EXPECT_EQ(p.Month, 2);
    EXPECT_EQ(p.Day, 29);
    EXPECT_EQ(p.Hour, 13);
    EXPECT_EQ(p.Minute, 14);
    EXPECT_EQ(p.Second, 15);
    EXPECT_EQ(p.Millisecond, 123);
    // The time part is added to positive days but subtracted from negative ones, so day -1 with
    // 0.25 gives -1.25, which matches the formatting of negative values above.
    EXPECT_DOUBLE_EQ(ComposeDateTime(-1, 0.25), -1.25);
    EXPECT_DOUBLE_EQ(ComposeDateTime(2, 0.25), 2.25);
}

TEST(Stamp, UnixTime) {
    // 86400 + 43200 seconds is 1.5 days, so the result is 25569 + 1.5 = 25570.5.
    EXPECT_DOUBLE_EQ(UnixToDateTime(0), 25569.0);
    EXPECT_DOUBLE_EQ(UnixToDateTime(86400 + 43200), 25570.5);
    // Local time differs from UTC by the zone offset only, never by more than a day.
    EXPECT_LT(std::fabs(UnixToLocalDateTime(1700000000) - UnixToDateTime(1700000000)), 1.0);
    const double now = NowLocal();
    // The upper bound 2958466 is one past the day number of 9999-12-31.
    EXPECT_GT(now, 45000.0);
    EXPECT_LT(now, 2958466.0);
}

}  // namespace
}  // namespace jov

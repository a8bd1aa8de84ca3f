/*
 * Converts between calendar dates, the day-count doubles of TDateTime and the 14-digit text
 * stamps. Encoding checks each field, then counts days with DaysFromCivil relative to 30 December
 * 1899. Decoding rounds to the millisecond, clamps the value into the years 1 to 9999 and maps the
 * day count back with CivilFromDays. FormatStamp and DecodeStamp build on these, so a stamp
 * written by one reads back through the other to the second.
 */
#include "base/stamp.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace jov {

namespace {

// Days from 1 January 1970 of a civil date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    // Years are counted from March so that the leap day falls at the end of the year; January and
    // February belong to the year before.
    y -= m <= 2;
    // The calendar repeats in eras of 400 years (146097 days); subtracting 399 first makes the
    // division round down for negative years.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Day of the March-based year: for January m + 9 = 10 and (153*10+2)/5 = 306, so 1 January is
    // day 306.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int32_t& y, int32_t& m, int32_t& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March (0) to February (11); values 10 and 11 are January and February,
    // which the year step below moves forward.
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int32_t>(yoe + era * 400 + (m <= 2));
}

// Bounds in milliseconds from 30 Dec 1899: 1 Jan 0001 and 31 Dec 9999, each at 23:59:59.999
// (before 1899 the time of day counts backwards from the day).
constexpr int64_t kMsPerDay = 86400000;
// Counting 693593 days back from 30 December 1899 reaches 1 January 0001; the extra day minus one
// millisecond covers a time of day counted backwards.
constexpr int64_t kMinTotalMs = -(693593 * kMsPerDay + kMsPerDay - 1);
constexpr int64_t kMaxTotalMs = 2958466 * kMsPerDay - 1;

bool IsLeapYear(int32_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int32_t DaysInMonth(int32_t y, int32_t m) {
    static constexpr int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Writes only the last two decimal digits of v, so wider numbers are split first, as FormatStamp
// does with the year.
void Put2(std::string& out, int32_t v) {
    out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
}

// A stamp digit pair read as the stored files and peers write it: no check of the
// characters, so that the date encoding is the one that refuses nonsense.
int32_t Digits(std::string_view s, size_t pos, size_t count) {
    int32_t v = 0;
    for (size_t i = 0; i < count; ++i) v = v * 10 + (s[pos + i] - '0');
    return v;
}

}  // namespace

// The result is the signed day difference from 30 December 1899: 31 December 1899 gives 1, 29
// December gives -1. On failure out is left untouched.
bool TryEncodeDate(int32_t year, int32_t month, int32_t day, TDateTime& out) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month))
        return false;
    out = static_cast<double>(DaysFromCivil(year, month, day) - DaysFromCivil(1899, 12, 30));
    return true;
}

bool TryEncodeTime(int32_t hour, int32_t minute, int32_t second, int32_t ms, TDateTime& out) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || ms < 0 ||
        ms > 999)
        return false;
    out = ((hour * 3600 + minute * 60 + second) * 1000.0 + ms) / kMSecsPerDay;
    return true;
}

TDateTime EncodeDate(int32_t year, int32_t month, int32_t day) {
    TDateTime out = 0;
    if (!TryEncodeDate(year, month, day, out))
        throw EConvertError("Invalid argument to date encode");
    return out;
}

TDateTime EncodeTime(int32_t hour, int32_t minute, int32_t second, int32_t ms) {
    TDateTime out = 0;
    if (!TryEncodeTime(hour, minute, second, ms, out))
        throw EConvertError("Invalid argument to time encode");
    return out;
}

// Keeps the whole days of date and the magnitude of time's fraction, subtracted for negative days:
// date -1 with time 0.25 gives -1.25.
TDateTime ComposeDateTime(TDateTime date, TDateTime time) {
    const double day = std::trunc(date);
    const double frac = std::fabs(time - std::trunc(time));
    return day < 0 ? day - frac : day + frac;
}

TDateTimeParts DecodeDateTime(TDateTime value) {
    if (!std::isfinite(value)) value = 0;
    // Round to the millisecond first, so that 23:59:59.9996 becomes the next day.
    const double clamped = std::fmax(-1e7, std::fmin(1e7, value));
    const int64_t total =
        std::clamp<int64_t>(std::llround(clamped * kMSecsPerDay), kMinTotalMs, kMaxTotalMs);
    const int64_t days = total / kMsPerDay;  // towards zero: negative values count back
    // The time of day comes from the magnitude: -1.25 gives total -108000000, days -1 and ms
    // 21600000, i.e. 29 December 1899 06:00.
    int64_t ms = (total < 0 ? -total : total) % kMsPerDay;
    TDateTimeParts p;
    CivilFromDays(days + DaysFromCivil(1899, 12, 30), p.Year, p.Month, p.Day);
    p.Hour = static_cast<int32_t>(ms / 3600000);
    ms %= 3600000;
    p.Minute = static_cast<int32_t>(ms / 60000);
    ms %= 60000;
    p.Second = static_cast<int32_t>(ms / 1000);
    p.Millisecond = static_cast<int32_t>(ms % 1000);
    return p;
}

TDateTime NowLocal() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return UnixToLocalDateTime(ts.tv_sec) + ts.tv_nsec / 1e6 / kMSecsPerDay;
}

TDateTime UnixToDateTime(int64_t unixSeconds) {
    return kUnixDateDelta + static_cast<double>(unixSeconds) / kSecsPerDay;
}

TDateTime UnixToLocalDateTime(int64_t unixSeconds) {
    const time_t t = static_cast<time_t>(unixSeconds);
    tm local{};
    if (localtime_r(&t, &local) == nullptr) return UnixToDateTime(unixSeconds);
    // tm_gmtoff is the zone's offset east of UTC at that instant, so daylight saving is included;
    // if localtime_r fails the value stays UTC.
    return UnixToDateTime(unixSeconds + local.tm_gmtoff);
}

std::string FormatStamp(TDateTime value) {
    const TDateTimeParts p = DecodeDateTime(value);
    std::string out;
    out.reserve(14);
    Put2(out, p.Day);
    Put2(out, p.Month);
    Put2(out, p.Year / 100);
    Put2(out, p.Year % 100);
    Put2(out, p.Hour);
    Put2(out, p.Minute);
    Put2(out, p.Second);
    return out;
}

TDateTime DecodeStamp(std::string_view text) {
    if (text.size() < 8) throw std::runtime_error("invalid date");
    // Day comes from characters 0-1, month from 2-3 and year from 4-7. A non-digit is caught only
    // when the number it yields is out of range for EncodeDate.
    const TDateTime date = EncodeDate(Digits(text, 4, 4), Digits(text, 2, 2), Digits(text, 0, 2));
    if (text.size() != 14) return date;
    return ComposeDateTime(
        date, EncodeTime(Digits(text, 8, 2), Digits(text, 10, 2), Digits(text, 12, 2), 0));
}

TDateTime ParseStamp(std::string_view text) {
    return DecodeStamp(text);
}

}  // namespace jov

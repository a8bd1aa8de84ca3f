// Points in time as the agent and its peers count them: a double holding days since
// 30 December 1899 00:00, the fraction being the time of day (1.5 is 31 December 1899 at
// 12:00). On the wire they travel as 14-digit stamps "DDMMYYYYHHNNSS" of local time.
//
// Everything here is pure arithmetic except NowLocal and UnixToLocalDateTime, which read
// the clock and the time zone; code that needs to be tested takes the time as a value.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace jov {

using TDateTime = double;

inline constexpr double kMSecsPerDay = 86400000.0;
inline constexpr double kSecsPerDay = 86400.0;
inline constexpr double kOneSecond = 1.0 / kSecsPerDay;
inline constexpr double kOneMillisecond = 1.0 / kMSecsPerDay;
// The day count of 1 January 1970, the Unix epoch.
inline constexpr double kUnixDateDelta = 25569.0;

// Raised when numbers do not form a valid date or time.
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TDateTimeParts {
    int32_t Year = 1899, Month = 12, Day = 30;
    int32_t Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

// Year 1-9999, month 1-12, a day of that month; else EConvertError.
TDateTime EncodeDate(int32_t year, int32_t month, int32_t day);
// Hour 0-23, minute and second 0-59, ms 0-999; else EConvertError.
TDateTime EncodeTime(int32_t hour, int32_t minute, int32_t second, int32_t ms);
bool TryEncodeDate(int32_t year, int32_t month, int32_t day, TDateTime& out);
bool TryEncodeTime(int32_t hour, int32_t minute, int32_t second, int32_t ms, TDateTime& out);
// A date and a time of day combined (for dates before 1899 the time counts backwards,
// as the day count is negative).
TDateTime ComposeDateTime(TDateTime date, TDateTime time);
// Splits a value, rounded to the millisecond. Values that are not finite, or outside the
// years 1 to 9999, are clamped into that range.
TDateTimeParts DecodeDateTime(TDateTime value);

// The current local wall-clock time.
TDateTime NowLocal();
// Unix seconds to a UTC date-time value, and to local time.
TDateTime UnixToDateTime(int64_t unixSeconds);
TDateTime UnixToLocalDateTime(int64_t unixSeconds);

// The 14-digit stamp DDMMYYYYHHNNSS of the value, written unchanged (no zone conversion).
std::string FormatStamp(TDateTime value);
// "DDMMYYYY" or "DDMMYYYYHHNNSS" to a date-time. Fewer than 8 characters raise
// std::runtime_error("invalid date"); digits that form no valid date or time raise
// EConvertError. A length other than 8 or 14 gives the date at midnight.
TDateTime DecodeStamp(std::string_view text);
// The stamp reader of the message layer: DecodeStamp.
TDateTime ParseStamp(std::string_view text);

}  // namespace jov

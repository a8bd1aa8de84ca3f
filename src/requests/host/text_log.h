// The text-log test: each request reads only the lines added to a log file since the
// previous request and reports a line that passes one of two line filters. The server
// keeps the reading state (position, remembered size and time) and sends it back with the
// next request; the agent keeps nothing between requests.
//
// "TEST-TextLog2" reads the file as bytes, "TEST-TextLog3" in a Unicode encoding.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/vocabulary.h"
#include "requests/host/file_compare.h"
#include "requests/handler_contract.h"

namespace jov {

// The log is read in blocks of this size: large enough that the system call per block
// costs little beside the search through it, small enough to stay in the processor's cache.
inline constexpr size_t kTextLogBlock = 128 * 1024;
// The longest part of one log line that is kept and searched (bytes; for UTF-16 and UTF-32
// files the same memory in UTF-16 units). A longer line is still consumed whole.
inline constexpr size_t kMaxLogLine = 4u << 20;
// Characters (bytes, or UTF-16 units) of the reported line that travel in the reply.
inline constexpr size_t kReportedLineLength = 1024;

// Waits between attempts to open the log; tests pass one that does not sleep.
using TTextLogPause = std::function<void(int32_t ms)>;

// Searches the lines added since `position`. Result: -1 failure (text says why), 0 no line
// passed a filter, above 0 the offset of the matching line's counted bytes plus the match
// value. With allMatches the last matching line is reported; without it the search stops
// at the first and leaves the remembered size and time alone, so the next request reads
// on. Lines are split at CR and LF; an unterminated last line is left for later.
int64_t SearchTextLog(const std::string& path, int64_t& position, int64_t& rememberedSize,
                      int64_t& rememberedTime, const TTextLogFilter& filter1,
                      const TTextLogFilter& filter2, bool useFilter2, bool allMatches,
                      bool& matchedByFilter1, std::string& line, std::string& text,
                      int64_t& currentSize, const TTextLogPause& pause = {});

// The same for a file in an encoding (teUTF8 to teUTF32be); filter texts arrive as hex
// UTF-16 and the line is reported as UTF-16. Another encoding fails with
// "Invalid text encoding mode" before anything is read.
int64_t SearchTextLogEnc(const std::string& path, int64_t& position, int64_t& rememberedSize,
                         int64_t& rememberedTime, const TTextLogFilter& filter1,
                         const TTextLogFilter& filter2, bool useFilter2, bool allMatches,
                         bool& matchedByFilter1, std::u16string& line, std::string& text,
                         int64_t& currentSize, int32_t encoding, const TTextLogPause& pause = {});

// "TEST-TextLog2" (unicode false) and "TEST-TextLog3" (unicode true).
void HandleTestTextLog(std::string& reply, const std::string& params, TTestHostRec& rec,
                       bool unicode);
// The two requests as rows of the request table.
void HandleTestTextLog2(std::string& reply, const std::string& params, TTestHostRec& rec);
void HandleTestTextLog3(std::string& reply, const std::string& params, TTestHostRec& rec);

}  // namespace jov

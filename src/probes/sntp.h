// SNTP client query (RFC 4330): asks a time server for its time with one 48-byte client
// request, retrying after time-outs and transport errors, and gives the server's transmit
// time as a date-time value (days since 1899-12-30, UTC).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/stamp.h"

namespace jov {

inline constexpr size_t kSntpPacketSize = 48;
inline constexpr int32_t kSntpNotSynchronized = -100;
inline constexpr int32_t kSntpIncorrectReply = -101;
inline constexpr std::string_view kSntpNotSynchronizedText = "server's clock not synchronized";
inline constexpr std::string_view kSntpIncorrectReplyText = "incorrect reply packet";

// The request: 0x0B (leap 0, version 1, client mode) and 47 zero bytes.
std::string BuildSntpRequest();

// A time stamp (whole seconds since 1900 and the fraction in 1/2^32, both unsigned) as a
// date-time value; the fraction is kept to the ten-thousandth of a second.
TDateTime NtpStampToDateTime(uint32_t seconds, uint32_t fraction);

// Judges one answer of `received` bytes (the whole datagram is in `answer`):
//   48 or more and valid: `received`, time set;
//   fewer than 48 bytes, or not a server-mode answer: -101 "incorrect reply packet";
//   leap indicator 3 or a zero transmit stamp: -100 "server's clock not synchronized".
int32_t ReadSntpAnswer(std::string_view answer, TDateTime& time, std::string& errorText);

// One exchange: sends the request, puts the answer in `answer`; results as UdpExchange
// (bytes, 0 "Timeout", negative codes).
using TSntpExchange = std::function<int32_t(std::string_view request, std::string& answer,
                                            std::string& errorText)>;

// Asks host:port; each try waits timeLimitSec whole seconds (at least one). Tries below 1
// still send one request. Another try follows only a time-out (0), a failed send (-4) or
// a failed read (-5). Only the server asked can answer (connected socket).
// Result: bytes of the accepted answer (time set), 0 "Timeout", -100, -101, or the negative
// socket codes with their texts. The time is written only for an accepted answer.
int32_t SntpQuery(const std::string& host, uint16_t port, int32_t timeLimitSec, int32_t tries,
                  TDateTime& time, std::string& errorText);
int32_t SntpQuery(const TSntpExchange& exchange, int32_t tries, TDateTime& time,
                  std::string& errorText);

}  // namespace jov

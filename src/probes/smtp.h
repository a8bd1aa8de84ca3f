// SMTP check: does a mail server greet, answer HELO and, when asked, confirm an address
// with VRFY? One short dialogue over one TCP connection; no mail is sent.
//
// Result codes (host-status numbers, which the server reads):
//   1  greeted with 220 and HELO answered with 250; no address to verify
//   7  as 1, and VRFY answered with 250 or 251
//   8  greeting not 220, HELO not answered with 250, or VRFY answered otherwise
//   2  time-out or connection failure (socket codes 0, -4, -5, -6, -8)
//   3  socket codes -1, -3, -7 or any other failure
//   4  the host name did not resolve (socket code -2)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace jov {

inline constexpr int32_t kSmtpGreeted = 1;
inline constexpr int32_t kSmtpConnectionFailed = 2;
inline constexpr int32_t kSmtpOtherFailure = 3;
inline constexpr int32_t kSmtpNotResolved = 4;
inline constexpr int32_t kSmtpVerified = 7;
inline constexpr int32_t kSmtpRefused = 8;

// Longest reply read while looking for its last line; a server that sends more without
// ending the reply is judged by what came.
inline constexpr size_t kSmtpMaxReply = 65536;

// The first three characters of the line as a decimal number; 0 when they are not three
// digits. A continuation line ("250-...") and a final line ("250 ...") give the same.
int32_t SmtpReplyCode(std::string_view line);

// True when `reply` holds a whole reply: a line ended by LF whose fourth character is not
// '-' (the last line of a multi-line reply). `length` receives the bytes up to and with that
// line's LF.
bool SmtpReplyComplete(std::string_view reply, size_t& length);

// An address that can go into a VRFY command unchanged: no control bytes, which could end
// the command early and start another.
bool SmtpAddressIsSafe(std::string_view address);

// Runs the dialogue. The time limit (ms, above 0) bounds the connect, each send and the
// reading of each whole reply. An empty address skips VRFY. Never raises.
int32_t CheckSmtpServer(const std::string& host, uint16_t port, int32_t timeoutMs,
                        const std::string& address, bool startLibrary);

}  // namespace jov

// Tests that a mail, RADIUS or time server answers its own protocol. Each runs its probe
// once and answers "200" whenever the probe ran: the probe's result code travels in the
// first value line and the server judges it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/stamp.h"
#include "requests/handler_contract.h"

namespace jov {

// TEST-SMTP: 1 host, 2 port, 3 time limit ms, 4 address to verify (may be empty).
// "200\n" + result of CheckSmtpServer + "\n" + elapsed ms. Alive for 1, 7 and 8.
void HandleTestSMTP(std::string& reply, const std::string& params, TTestHostRec& rec);
// TEST-RADIUS: 1 host, 2 port, 3 time limit s, 4 user, 5 password, 6 shared secret.
// "200\n" + result + "\n" + escaped error text + "\n" + elapsed ms. Alive unless 0.
void HandleTestRADIUS(std::string& reply, const std::string& params, TTestHostRec& rec);
// TEST-NTP: 1 host, 2 port, 3 time limit s, 4 tries.
// "200\n" + result + "\n" + elapsed ms + "\n" + local time stamp + "\n" + server time stamp
// (UTC; 0 when nothing was accepted). Alive when an answer was accepted.
void HandleTestNTP(std::string& reply, const std::string& params, TTestHostRec& rec);

// The probes and clock the handlers use; tests put their own in. Empty members are the real
// ones.
struct TServiceProbeEnv {
    std::function<int32_t(const std::string& host, uint16_t port, int32_t timeoutMs,
                          const std::string& address)>
        Smtp;
    std::function<int32_t(const std::string& host, uint16_t port, int32_t timeoutSec,
                          const std::string& user, const std::string& password,
                          const std::string& secret, std::string& errorText)>
        Radius;
    std::function<int32_t(const std::string& host, uint16_t port, int32_t timeLimitSec,
                          int32_t tries, TDateTime& time, std::string& errorText)>
        Sntp;
    std::function<TDateTime()> Now;  // local wall-clock time
};

void RunTestSMTP(std::string& reply, const std::string& params, TTestHostRec& rec,
                 const TServiceProbeEnv& env);
void RunTestRADIUS(std::string& reply, const std::string& params, TTestHostRec& rec,
                   const TServiceProbeEnv& env);
void RunTestNTP(std::string& reply, const std::string& params, TTestHostRec& rec,
                const TServiceProbeEnv& env);

}  // namespace jov

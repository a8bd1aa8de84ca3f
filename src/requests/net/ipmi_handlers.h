// The two requests about a server's management controller: the RMCP presence-ping series
// and the IPMI test (controller health, sensor values, sensor states).
#pragma once

#include <cstdint>
#include <string>

#include "probes/ipmi/ipmi_sensors.h"
#include "requests/handler_contract.h"
#include "requests/net/ping_handlers.h"

namespace jov {

// TEST-ipmiPing: 1 stop mode, 2 host, 3 port, 4 timeout ms, 5 packet count, 6 interval ms.
// "200\n" sent, received, smallest, largest, average and deviation, or "301\n" and why.
void HandleTestIpmiPing(std::string& reply, const std::string& params, TTestHostRec& rec);
// TEST-ipmi: 1 mode (0 health, 1 sensor values, 2 sensor states), 2 host, 3 port, 4 user,
// 5 password, 6 timeout ms, 7 retries, 8 privilege, 9-11 algorithms, 12 sensor type,
// 13 name part, 14 warn flag, 15 maximum flag, 16 state mask.
void HandleTestIpmi(std::string& reply, const std::string& params, TTestHostRec& rec);

// The presence-ping series (the series routine of TEST-Ping) with its exchange, clock and
// pause given.
void RunTestIpmiPing(std::string& reply, const std::string& params, TTestHostRec& rec,
                     const TPingEnv& env);
// The IPMI test with its cache folder and lock wait given.
void RunTestIpmi(std::string& reply, const std::string& params, TTestHostRec& rec,
                 const TIpmiTestEnv& env);

}  // namespace jov

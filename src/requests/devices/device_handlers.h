// TEST handlers of the vendor health checks: each request names a mode, each mode has its
// own enable switch and runs one check whose raw figures make the reply.
#pragma once

#include <string>

#include "requests/handler_contract.h"

namespace jov {

void HandleTestNetApp(std::string& reply, const std::string& params, TTestHostRec& rec);
void HandleTestJuniper(std::string& reply, const std::string& params, TTestHostRec& rec);
void HandleTestSyn(std::string& reply, const std::string& params, TTestHostRec& rec);
void HandleTestQnap(std::string& reply, const std::string& params, TTestHostRec& rec);
void HandleTestUPS(std::string& reply, const std::string& params, TTestHostRec& rec);
void HandleTestBigIP(std::string& reply, const std::string& params, TTestHostRec& rec);
void HandleTestNScaler(std::string& reply, const std::string& params, TTestHostRec& rec);

}  // namespace jov

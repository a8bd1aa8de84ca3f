// "TEST_CISCO": the environment, temperature, fan and power checks of a Cisco device, one
// enable switch per mode.
#pragma once

#include <string>

#include "base/vocabulary.h"
#include "requests/handler_contract.h"

namespace jov {

void HandleTestCisco(std::string& reply, const std::string& params, TTestHostRec& rec);

// The count, then per sensor its description (line breaks escaped), value, threshold, low
// threshold and state, each on a line of its own.
std::string FormatCiscoSensorList(const TCiscoTempArray& sensors);

}  // namespace jov

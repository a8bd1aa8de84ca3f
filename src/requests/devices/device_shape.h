// What the vendor health handlers share: reading the mode, the SNMP target and the mode
// arguments in one of two line layouts, the mode table with one enable switch per mode,
// and the guarded run of a check that turns its result into the reply.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "config/switches.h"
#include "snmp/snmp_tool_rec.h"

namespace jov {

// A: line 1 mode, target from line 2, arguments after it.
// B: target from line 1, then the mode line, then the arguments.
enum class TVendorLayout : uint8_t { A, B };

struct TVendorRequest {
    TSnmpToolRec Target;
    int32_t Mode = 0;
    int32_t ArgLine = 0;  // line number of the first mode argument
};

// Reads mode and target and checks the mode against `modes` (index = mode) and its switch.
// False with the reply set ("501\nWrong test mode", the target's error reply,
// "501\nWrong parameter", "501\nUnknown test mode", "600\ntest is not allowed").
// `lowByteMode`: only the low 8 bits of the mode pick the entry.
// `readArgs` reads the mode's arguments (request.Mode as sent, ArgLine set) inside the
// parse guard, before the mode is checked; it may be empty.
using TVendorArgReader = std::function<void(const std::string& params, TVendorRequest& request)>;
bool ReadVendorRequest(const std::string& params, TVendorLayout layout,
                       std::span<const TestSwitch> modes, bool lowByteMode,
                       TVendorRequest& request, std::string& reply,
                       const TVendorArgReader& readArgs = {});

// Runs `check` under an exception guard: true gives "200\n" + body, false "301\n" + error,
// an exception "301\n" + the message with its line breaks escaped.
using TVendorCheck = std::function<bool(std::string& body, std::string& errorText)>;
void RunVendorCheck(std::string& reply, const TVendorCheck& check);

// Milliseconds since `startDays` on the wall clock (NowLocal), for the replies that carry
// the check's duration.
int64_t VendorElapsedMs(double startDays);
double VendorClockStart();

}  // namespace jov

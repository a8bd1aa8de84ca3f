// Requests that look at the agent's own host: an external program run as a test or as an
// action, a shell script, the disk space of a path, whether a process runs, the process
// list and the CPU usage. The process, process-list and CPU requests refuse any target
// other than this machine.
#pragma once

#include <string>
#include <string_view>

#include "requests/handler_contract.h"
#include "os/unixtests.h"

namespace jov {

// TEST-ExternalPrg: 1 command line, 2 working folder (empty or missing: the program's
// folder), 3 a number the agent does not use, 4 time limit ms. "200\n" and the exit code.
void HandleTestExternalPrg(std::string& reply, const std::string& params, TTestHostRec& rec);
// ACT-ExternalCmd: the same lines; a time limit of -1 starts the command without waiting.
void HandleActionExternalCmd(std::string& reply, const std::string& params);
// TEST-ShellScript (also a service request): 1 start command with "%script%" and
// "%params%", 2 script text, 3 parameters text (both with escaped line breaks), 4 time
// limit s, 5 output line limit. "200\n", the result line and the output, both escaped.
void HandleTestShellScript(std::string& reply, const std::string& params, TTestHostRec& rec);
// TEST-UNC: 1 path. "200\n" and total, free and available bytes and the elapsed ms.
void HandleTestUNC(std::string& reply, const std::string& params, TTestHostRec& rec);
// TEST-Process: 1 host (this machine only), 2 process name. "200\n" and the count.
void HandleTestProcess(std::string& reply, const std::string& params, TTestHostRec& rec);
// Service request GetProcessesList: 1 host (this machine only). "200\n" and the names,
// each followed by an escaped line feed.
void HandleServiceGetProcessesList(std::string& reply, const std::string& params);
// TEST-CPU: 1 host (this machine only), 2 unused, connect-as lines ignored. "200\n" and the
// usage in percent over two seconds.
void HandleTestCPU(std::string& reply, const std::string& params, TTestHostRec& rec);

// HandleTestCPU with another source of stat figures and another pause.
void RunTestCPU(std::string& reply, const std::string& params, TTestHostRec& rec,
                const TCpuSampler& sampler);

// The CPU test measures over this many milliseconds.
inline constexpr int32_t kCpuTestDelayMs = 2000;

// True for a target text (already prepared by the caller) that names this machine: empty,
// "<local computer>", "localhost", or beginning with "127.0.0".
bool IsLocalTarget(std::string_view host);

}  // namespace jov

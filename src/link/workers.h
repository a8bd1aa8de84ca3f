// Request headers of tests, actions and service requests, the result messages that carry
// their replies back to the server, and the short-lived worker threads that run one handler
// each. The header readers and message builders are pure; the workers reach the rest of the
// program only through IWorkerHost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "link/worker_schedule.h"
#include "requests/registry.h"

namespace jov {

// ---- Request names ----


// ---- Request headers ----

struct TTestRequestHeader {
    int32_t Code = -2;  // TestCodeOfName of the name
    const TRequestRow* Row = nullptr;  // null for a name the agent does not know
    int32_t RequestId = 0;
    int32_t ReqValue = 0;
    std::string TestName;
};

// Reads the binary "TESTWrap1" header ([int32 id][1 byte][int32 value][name LF]) from the front
// of `params`. For any code other than -2 the header and the name line are removed.
TTestRequestHeader ParseTestRequest(std::string& params);

struct TActionRequestHeader {
    int32_t Code = -2;  // ActionCodeOfName of the name
    const TRequestRow* Row = nullptr;
    int32_t Number1 = 0, Number2 = 0, Number3 = 0;
    std::string ActionLabel;
    bool Flag = false;
};

// Reads the six "ACTWrap1" lines (three numbers, label, flag, action name) from the front of
// `params`. For any code other than -2 the six lines are removed.
TActionRequestHeader ParseActionRequest(std::string& params);

// ---- Result messages ----

// "jovcTestResults\n" + [int32 1][int32 |R|][int32 id] + R + "\n\r"; R is the reply, preceded
// by "201\n<hostIP>\n" when hostIP is not 0.
std::string BuildTestResult(int32_t requestId, uint32_t hostIP, std::string_view reply);
// "jovcActionRes\n<flag>\n<n1>\n<n2>\n<n3>\n<label>\n" + reply + "\n\r".
std::string BuildActionResult(const TActionRequestHeader& header, std::string_view reply);
// "GUISReply\n<id>\n<number>\n" + reply + "\n\r".
std::string BuildServiceResult(int32_t requestId, int32_t number, std::string_view reply);

// ---- Handlers as the workers call them ----

using TTestHandlerFn =
    std::function<void(std::string& reply, const std::string& params, TTestHostRec& rec)>;
using TPlainHandlerFn = std::function<void(std::string& reply, const std::string& params)>;

// ---- Worker threads ----

// What a worker needs from the program. Implementations must stay valid until
// WaitForWorkers reports that every worker has ended.
class IWorkerHost {
public:
    virtual ~IWorkerHost() = default;
    // Queues a finished result message on the server link (any thread).
    virtual void QueueResult(std::string message) = 0;
    // Runs the handler of a service word; the reply stays empty when there is none.
    virtual void RunService(std::string_view word, std::string& reply,
                            const std::string& params) = 0;
    // Runs in the main thread (and waits for it): publish the running-worker count, report the
    // status change and print the console line when it is not empty.
    virtual void SyncStatus(int32_t runningWorkers, const std::string& consoleLine) = 0;
};

// Running workers of each kind (process-wide).
int32_t RunningTests();
int32_t RunningActions();
int32_t RunningServices();
inline int32_t RunningWorkers() {
    return RunningTests() + RunningActions() + RunningServices();
}

// Workers run on a bounded number of threads; further requests wait in a queue bounded by
// what the waiting requests cost in memory. A request that can neither run nor wait is
// answered with a "300" failure. Requests are keyed by the service they reach (RequestKey):
// one key holds at most a quarter of the threads (more only while a quarter stays free) and
// three quarters of the waiting room, and waiting requests are taken round-robin across
// keys, in arrival order within one. Keys whose requests wait out their limits (however far
// the exchange got), and keys not seen yet, run on bounded parts of the threads all together
// (TFairQueue).
inline constexpr int32_t kDefaultMaxWorkerThreads = 256;
inline constexpr int64_t kDefaultMaxWaitingBytes = 64 << 20;
// What a waiting request costs beyond its parameter text: its record, closure and queue place.
inline constexpr int64_t kWaitingJobOverhead = 512;
int64_t WaitingCost(size_t paramBytes);
TWorkerLimits DefaultWorkerLimits();
void SetWorkerLimits(const TWorkerLimits& limits);

// The key of a request. A request that reaches another host: "@", the host named on its
// row's target line (lower case, without a port, an "::ipv4"/"::ipv6" suffix or leading
// backslashes, one text for the numeric forms of one address), "/" and the service: the
// transport and port ("udp:161"), or the request's name where the row names no port. A
// request that reaches no other host: "=" and its name (rows with a path line: when the path
// is not a UNC path), "=" alone without a row. `params` starts at the request's first
// parameter line, or `skipLines` lines before it (the service word).
std::string RequestKey(const TRequestRow* row, const std::string& params, int skipLines = 0);

// The lane the pool has put a key in, as the scheduler last judged its requests.
TWorkerLane WorkerLaneOf(const std::string& key);

// Waits until no worker runs or waits, or the time is up; true when none is left.
bool WaitForWorkers(std::chrono::milliseconds limit);

// Each Start* call runs in the main thread: it counts the worker, reports the status and
// hands the job to a detached pool thread with a 4 MiB stack (or to the waiting queue), which
// runs the handler, queues the result and reports again. The request's deadline counts from the
// call, its arrival, so that time spent waiting for a thread is part of it. It returns an error text, empty when
// the job was taken; a job that was not taken is uncounted again and its request is answered
// with "300\n" and the error text.
class TTestThread {
public:
    static std::string Start(IWorkerHost& host, const TTestRequestHeader& header,
                             std::string params, TTestHandlerFn handler);
};

class TActionThread {
public:
    static std::string Start(IWorkerHost& host, const TActionRequestHeader& header,
                             std::string params, TPlainHandlerFn handler);
};

class TServiceThread {
public:
    static std::string Start(IWorkerHost& host, int32_t requestId, int32_t number,
                             std::string params);
};

}  // namespace jov

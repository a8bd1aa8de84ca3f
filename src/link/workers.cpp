#include "link/workers.h"

#include <pthread.h>

#include <cstring>
#include <thread>
#include <utility>

#include "base/message_codec.h"
#include "base/text_utils.h"
#include "base/vocabulary.h"

namespace jov {

namespace {

std::atomic<int32_t> gRunningTests{0};
std::atomic<int32_t> gRunningActions{0};
std::atomic<int32_t> gRunningServices{0};
// Threads that have not yet finished touching their host; the three counters above drop
// before the final status report, this one only after it.
std::atomic<int32_t> gLiveWorkers{0};

constexpr size_t kWorkerStackSize = 4 * 1024 * 1024;

// Starts `job` on a detached thread with the agent's worker stack size; the thread owns the
// job. Returns an error text, empty on success.
std::string StartDetached(std::unique_ptr<std::function<void()>> job) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return std::strerror(rc);
    pthread_attr_setstacksize(&attr, kWorkerStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    auto* raw = job.release();
    rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
            (*body)();
            return nullptr;
        },
        raw);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete raw;
        return std::string("Cannot start worker thread: ") + std::strerror(rc);
    }
    return {};
}

std::string Verdict(std::string_view reply) {
    return reply.substr(0, 3) == "200" ? "done" : "error";
}

// Counts a worker in, reports, and starts its body; on a failed start the count is undone.
std::string Launch(IWorkerHost& host, std::atomic<int32_t>& counter, std::function<void()> body) {
    counter.fetch_add(1);
    gLiveWorkers.fetch_add(1);
    host.SyncStatus(RunningWorkers(), {});
    std::string error = StartDetached(std::make_unique<std::function<void()>>(std::move(body)));
    if (!error.empty()) {
        counter.fetch_sub(1);
        gLiveWorkers.fetch_sub(1);
        host.SyncStatus(RunningWorkers(), {});
    }
    return error;
}

// The end of every worker body: uncount, then report in the main thread.
void Finish(IWorkerHost& host, std::atomic<int32_t>& counter, const std::string& consoleLine) {
    counter.fetch_sub(1);
    try {
        host.SyncStatus(RunningWorkers(), consoleLine);
    } catch (...) {
        // The report is cosmetic; the worker must still end cleanly.
    }
    gLiveWorkers.fetch_sub(1);
}

std::string ExceptionText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

TTestRequestHeader ParseTestRequest(std::string& params) {
    TTestRequestHeader header;
    if (params.size() < 12) return header;
    header.RequestId = static_cast<int32_t>(ReadInt32Field(params));
    header.ReqValue = static_cast<int32_t>(ReadInt32Field(std::string_view(params).substr(5)));
    // The name runs from offset 9 to the first LF, looked for within 100 bytes.
    const std::string_view area = std::string_view(params).substr(9, 100);
    const size_t lf = area.find('\n');
    const std::string_view raw = lf == std::string_view::npos ? area : area.substr(0, lf);
    header.TestName = Trim(raw);
    header.Row = FindRequest(TRequestKind::Test, header.TestName);
    header.Code = header.Row ? header.Row->Code : TestCodeOfName(header.TestName);
    if (header.Code != -2) params.erase(0, std::min(params.size(), raw.size() + 10));
    return header;
}

TActionRequestHeader ParseActionRequest(std::string& params) {
    TActionRequestHeader header;
    if (!TryStrToInt32(GetLine(params, 1, true), header.Number1) ||
        !TryStrToInt32(GetLine(params, 2, true), header.Number2) ||
        !TryStrToInt32(GetLine(params, 3, true), header.Number3)) {
        return header;
    }
    header.ActionLabel = GetLine(params, 4, true);
    header.Flag = IsTrueText(GetLine(params, 5, true));
    const std::string name = GetLine(params, 6, true);
    header.Row = FindRequest(TRequestKind::Action, name);
    header.Code = header.Row ? header.Row->Code : ActionCodeOfName(name);
    if (header.Code != -2) DropLines(params, 6);
    return header;
}

std::string BuildTestResult(int32_t requestId, uint32_t hostIP, std::string_view reply) {
    std::string r;
    if (hostIP != 0) r = "201\n" + std::to_string(hostIP) + "\n";
    r.append(reply);
    std::string message = "jovcTestResults\n";
    message += Int32ToBytes(1);
    message += Int32ToBytes(static_cast<int32_t>(r.size()));
    message += Int32ToBytes(requestId);
    message += r;
    message += "\n\r";
    return message;
}

std::string BuildActionResult(const TActionRequestHeader& header, std::string_view reply) {
    std::string message = "jovcActionRes\n";
    message += BoolChar(header.Flag);
    message += "\n" + std::to_string(header.Number1) + "\n" + std::to_string(header.Number2) +
               "\n" + std::to_string(header.Number3) + "\n" + header.ActionLabel + "\n";
    message.append(reply);
    message += "\n\r";
    return message;
}

std::string BuildServiceResult(int32_t requestId, int32_t number, std::string_view reply) {
    std::string message =
        "GUISReply\n" + std::to_string(requestId) + "\n" + std::to_string(number) + "\n";
    message.append(reply);
    message += "\n\r";
    return message;
}

int32_t RunningTests() {
    return gRunningTests.load();
}
int32_t RunningActions() {
    return gRunningActions.load();
}
int32_t RunningServices() {
    return gRunningServices.load();
}

bool WaitForWorkers(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (gLiveWorkers.load() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string TTestThread::Start(IWorkerHost& host, const TTestRequestHeader& header,
                               std::string params, TTestHandlerFn handler) {
    auto body = [&host, header, params = std::move(params), handler = std::move(handler)] {
        std::string consoleLine = TestCodeCaption(header.Code) + " test .. ";
        try {
            TTestHostRec rec;
            rec.ReqValue = header.ReqValue;
            rec.HostIP = 0;
            rec.TestCaps = static_cast<int32_t>(TestKindCapability(header.Code));
            rec.Alive = false;
            std::string reply;
            handler(reply, params, rec);
            if (!reply.empty()) {
                consoleLine += Verdict(reply);
                host.QueueResult(BuildTestResult(header.RequestId, rec.HostIP, reply));
            }
        } catch (...) {
            consoleLine += ExceptionText(std::current_exception());
        }
        Finish(host, gRunningTests, consoleLine);
    };
    return Launch(host, gRunningTests, std::move(body));
}

std::string TActionThread::Start(IWorkerHost& host, const TActionRequestHeader& header,
                                 std::string params, TPlainHandlerFn handler) {
    auto body = [&host, header, params = std::move(params), handler = std::move(handler)] {
        std::string consoleLine = header.ActionLabel + " action .. ";
        try {
            std::string reply;
            handler(reply, params);
            if (!reply.empty()) {
                consoleLine += Verdict(reply);
                host.QueueResult(BuildActionResult(header, reply));
            }
        } catch (...) {
            consoleLine += ExceptionText(std::current_exception());
        }
        Finish(host, gRunningActions, consoleLine);
    };
    return Launch(host, gRunningActions, std::move(body));
}

std::string TServiceThread::Start(IWorkerHost& host, int32_t requestId, int32_t number,
                                  std::string params) {
    auto body = [&host, requestId, number, params = std::move(params)]() mutable {
        std::string consoleLine = "Service request .. ";
        try {
            const std::string word = GetLine(params, 1, true);
            DropLines(params, 1);
            std::string reply;
            host.RunService(word, reply, params);
            if (!reply.empty()) {
                consoleLine += Verdict(reply);
            } else {
                consoleLine += "not implemented";
                reply = "500\nnot implemented";
            }
            host.QueueResult(BuildServiceResult(requestId, number, reply));
        } catch (...) {
            consoleLine += ExceptionText(std::current_exception());
        }
        Finish(host, gRunningServices, consoleLine);
    };
    return Launch(host, gRunningServices, std::move(body));
}

}  // namespace jov

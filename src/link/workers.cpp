#include "link/workers.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/message_codec.h"
#include "base/text_utils.h"
#include "base/vocabulary.h"
#include "link/worker_schedule.h"
#include "net/peer_answer.h"
#include "net/request_deadline.h"

namespace jov {

namespace {

std::atomic<int32_t> gRunningTests{0};
std::atomic<int32_t> gRunningActions{0};
std::atomic<int32_t> gRunningServices{0};
// Threads that have not yet finished touching their host; the three counters above drop
// before the final status report, this one only after it and after the pool has recorded how
// the job ended.
std::atomic<int32_t> gLiveWorkers{0};

constexpr size_t kWorkerStackSize = 4 * 1024 * 1024;

// How the job this thread runs ended; its body sets it, the pool reads it when it ends.
thread_local TWorkerOutcome tJobOutcome = TWorkerOutcome::Unknown;
// What the probes of the job this thread runs noted of its target so far.
thread_local TPeerNotes tPeerNotes;
// Whether the pool has learnt from this job's first reply already.
thread_local bool tAnswerLearnt = false;

std::string Verdict(std::string_view reply) {
    return reply.substr(0, 3) == "200" ? "done" : "error";
}

// Times a handler, so that the pool learns whether its target answered.
class TOutcomeWatch {
public:
    // row: the request's row (null for a name the agent does not know).
    explicit TOutcomeWatch(const TRequestRow* row)
        : overSockets_(row == nullptr || !row->Target.Path), late_(RequestArrivedOutOfTime()) {}

    // The reply the handler gave; an empty one tells nothing, and neither does the at-once
    // time-out of a request that waited out its time in the queue: taken as a quick answer,
    // a backlog of those would bring a dark service back among the trusted ones.
    void Ended(std::string_view reply) const {
        if (reply.empty() || late_) return;
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start_);
        tJobOutcome =
            OutcomeOf(reply.substr(0, 3) == "200", tPeerNotes, overSockets_, elapsed.count());
    }

private:
    bool overSockets_;
    bool late_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Workers run on at most MaxThreads threads; requests beyond them, or beyond their key's
// share, wait (TFairQueue) and are taken up by the next thread that finishes its job. A
// flood therefore costs queued texts, not threads, a thread that cannot start no longer
// loses the request, and a target that does not answer delays only its own requests.
// A thread without a job stays parked for a while and takes the next request itself: a new
// thread per request costs a stack mapped and unmapped, and a new thread is often scheduled
// only after the running one's time slice. Parked threads that time out end, and their
// stacks go back to the system with them.
constexpr std::chrono::seconds kParkedThreadLife{5};

// One parked thread; it lives on that thread's stack.
struct TParkedThread {
    std::condition_variable Ready;
    TWorkerJob Job;
    bool Reserved = false;  // taken off the parked list: a job is on its way
};

struct TWorkerPool {
    std::mutex Lock;
    TFairQueue Queue{ShareLimits(kDefaultMaxWorkerThreads, kDefaultMaxWaitingBytes)};
    std::vector<TParkedThread*> Parked;  // the most recently parked last
    int32_t Threads = 0;                 // running a job or parked
    TGiveBackMark GiveBack;
};

// Arenas the allocator may make for the worker threads. By default it makes up to eight per
// processor, one for each thread that finds the others busy; a burst of workers then leaves
// its freed blocks spread over dozens of arenas. The workers mostly wait on the network, so
// a few arenas cost them nothing. A site's own MALLOC_ARENA_MAX is left alone.
constexpr int kWorkerArenas = 4;

void OnPeerEvent(TPeerEvent event);

TWorkerPool& Pool() {
    // Never destroyed: parked threads may still wait on it while the process ends.
    static TWorkerPool* pool = [] {
        if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, kWorkerArenas);
        SetPeerAnswerHook(&OnPeerEvent);
        return new TWorkerPool;
    }();
    return *pool;
}

// The memory a burst of workers left in the allocator goes back to the system: free blocks
// of every arena, not only the top of the main heap.
void GiveMemoryBack() {
    malloc_trim(0);
}

void RunJobs(TWorkerJob job);

// Hands a job counted as running to a parked thread (under the pool's lock); false when none
// is parked and the caller must start a thread for it.
bool HandToParked(TWorkerPool& pool, TWorkerJob& job) {
    if (pool.Parked.empty()) return false;
    TParkedThread* parked = pool.Parked.back();
    pool.Parked.pop_back();
    parked->Reserved = true;
    parked->Job = std::move(job);
    parked->Ready.notify_one();
    return true;
}

// Starts a thread with the agent's worker stack size that runs `job` and then takes up
// further jobs. Returns an error text, empty on success; on failure `job` is left as it was.
std::string StartThreadFor(TWorkerJob& job) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return std::strerror(rc);
    pthread_attr_setstacksize(&attr, kWorkerStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto owned = std::make_unique<TWorkerJob>(std::move(job));
    pthread_t thread;
    rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            std::unique_ptr<TWorkerJob> first(static_cast<TWorkerJob*>(arg));
            RunJobs(std::move(*first));
            return nullptr;
        },
        owned.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        job = std::move(*owned);
        return std::string("Cannot start worker thread: ") + std::strerror(rc);
    }
    owned.release();
    return {};
}

// Jobs this thread took on because no other thread could be started for them; they stay
// counted as running and run after its current one.
thread_local std::deque<TWorkerJob> tOwnJobs;
// The key of the job this thread runs, while its body runs.
thread_local const std::string* tJobKey = nullptr;

// Under the pool's lock: every waiting job that may run now goes to a parked thread, or is
// counted as a new thread and returned, to be started outside the lock.
std::vector<TWorkerJob> TakeRunnable(TWorkerPool& pool) {
    std::vector<TWorkerJob> more;
    for (TWorkerJob extra; pool.Queue.Next(extra);) {
        if (HandToParked(pool, extra)) continue;
        ++pool.Threads;
        pool.GiveBack.ThreadStarted(pool.Threads);
        more.push_back(std::move(extra));
    }
    return more;
}

// Outside the lock: a thread for each job; a job no thread could be started for is run by
// this thread later.
void StartThreads(TWorkerPool& pool, std::vector<TWorkerJob>& more) {
    for (TWorkerJob& extra : more) {
        if (StartThreadFor(extra).empty()) continue;
        std::lock_guard<std::mutex> guard(pool.Lock);
        --pool.Threads;
        tOwnJobs.push_back(std::move(extra));
    }
}

// A probe's note. A request that goes on completing exchanges with its target (a second
// reply it waited for, and no wait run out yet) tells the pool at once that its target
// answers, so its waiting requests need not wait for this one to end: a ping series runs for
// its whole length. Only completed exchanges count: a banner, a reply to HELO, part of an
// answer or a router's time-exceeded are not what the request waits for, and a service that
// sends them and then hangs would pass for a live one. The second answer counts both, each
// further one once, up to as many as bring a slow key back.
void OnPeerEvent(TPeerEvent event) {
    if (tJobKey == nullptr) return;
    switch (event) {
        case TPeerEvent::Answered:
            ++tPeerNotes.Answers;
            tPeerNotes.TimeOutsSinceAnswer = 0;
            break;
        case TPeerEvent::Reached:
        case TPeerEvent::Partial:
            ++tPeerNotes.Reached;
            return;
        case TPeerEvent::Relayed:
            return;
        case TPeerEvent::TimedOut:
            ++tPeerNotes.TimeOuts;
            ++tPeerNotes.TimeOutsSinceAnswer;
            return;
    }
    const int32_t answers = tPeerNotes.Answers;
    if (tPeerNotes.TimeOuts != 0 || answers < 2 || answers > TFairQueue::kAnswersToReturn + 1) {
        return;
    }
    tAnswerLearnt = true;
    TWorkerPool& pool = Pool();
    std::vector<TWorkerJob> more;
    {
        std::lock_guard<std::mutex> guard(pool.Lock);
        pool.Queue.Learn(*tJobKey, TWorkerOutcome::Answered, answers == 2 ? 2 : 1);
        more = TakeRunnable(pool);
    }
    StartThreads(pool, more);
}

void RunJobs(TWorkerJob job) {
    TWorkerPool& pool = Pool();
    TParkedThread parked;
    for (;;) {
        tJobOutcome = TWorkerOutcome::Unknown;
        tJobKey = &job.Key;
        tPeerNotes = TPeerNotes{};
        tAnswerLearnt = false;
        job.Body();
        tJobKey = nullptr;
        job.Body = nullptr;  // the request's texts are freed outside the lock
        const std::string key = std::move(job.Key);
        // An answer learnt while the job ran is not counted twice.
        const TWorkerOutcome outcome =
            tAnswerLearnt && tJobOutcome == TWorkerOutcome::Answered ? TWorkerOutcome::Unknown
                                                              : tJobOutcome;
        std::unique_lock<std::mutex> guard(pool.Lock);
        pool.Queue.Finish(key, job.Lane, outcome);
        // Only now is the job over for WaitForWorkers: what its target did is learned.
        gLiveWorkers.fetch_sub(1);
        bool found = false;
        if (!tOwnJobs.empty()) {
            job = std::move(tOwnJobs.front());
            tOwnJobs.pop_front();
            found = true;
        } else {
            found = pool.Queue.Next(job);
        }
        if (found) {
            // An outcome may have let more than one waiting job run (a key found answering
            // again): the others go to parked threads or new ones.
            std::vector<TWorkerJob> more = TakeRunnable(pool);
            guard.unlock();
            StartThreads(pool, more);
            continue;
        }
        parked.Reserved = false;
        pool.Parked.push_back(&parked);
        const auto until = std::chrono::steady_clock::now() + kParkedThreadLife;
        while (!parked.Job.Body) {
            if (parked.Reserved) {
                parked.Ready.wait(guard);
            } else if (parked.Ready.wait_until(guard, until) == std::cv_status::timeout &&
                       !parked.Reserved) {
                pool.Parked.erase(std::find(pool.Parked.begin(), pool.Parked.end(), &parked));
                --pool.Threads;
                const bool giveBack = pool.GiveBack.ThreadEnded(pool.Threads);
                guard.unlock();
                if (giveBack) GiveMemoryBack();
                return;
            }
        }
        job = std::move(parked.Job);
        parked.Job = TWorkerJob{};
    }
}

// Counts a worker in, reports, and runs its body on a pool thread or queues it; when it can
// do neither the count is undone and the error returned.
std::string Launch(IWorkerHost& host, std::atomic<int32_t>& counter, TWorkerJob job) {
    TWorkerPool& pool = Pool();
    TParkedThread* parked = nullptr;
    bool queued = false;
    {
        std::lock_guard<std::mutex> guard(pool.Lock);
        switch (pool.Queue.Admit(job)) {
            case TFairQueue::TAdmission::Refuse:
                return "Too many requests waiting";
            case TFairQueue::TAdmission::Wait:
                queued = true;
                break;
            case TFairQueue::TAdmission::Run:
                if (!pool.Parked.empty()) {
                    parked = pool.Parked.back();
                    pool.Parked.pop_back();
                    parked->Reserved = true;
                } else {
                    ++pool.Threads;
                    pool.GiveBack.ThreadStarted(pool.Threads);
                }
                break;
        }
        counter.fetch_add(1);
        gLiveWorkers.fetch_add(1);
    }
    host.SyncStatus(RunningWorkers(), {});
    if (queued) return {};
    if (parked) {
        std::lock_guard<std::mutex> guard(pool.Lock);
        parked->Job = std::move(job);
        parked->Ready.notify_one();
        return {};
    }
    const std::string key = job.Key;
    const TWorkerLane lane = job.Lane;
    std::string error = StartThreadFor(job);
    if (!error.empty()) {
        {
            std::lock_guard<std::mutex> guard(pool.Lock);
            --pool.Threads;
            pool.Queue.Withdraw(key, lane);
        }
        counter.fetch_sub(1);
        gLiveWorkers.fetch_sub(1);
        host.SyncStatus(RunningWorkers(), {});
    }
    return error;
}

// The failure reply of a request that could not run: the server gets an answer, not silence.
std::string CannotRunReply(const std::string& error) {
    return "300\n" + error;
}

// The end of every worker body: uncount, then report in the main thread. The worker stays
// live (gLiveWorkers) until its pool thread has also recorded how the job ended.
void Finish(IWorkerHost& host, std::atomic<int32_t>& counter, const std::string& consoleLine) {
    counter.fetch_sub(1);
    try {
        host.SyncStatus(RunningWorkers(), consoleLine);
    } catch (...) {
        // The report is cosmetic; the worker must still end cleanly.
    }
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
    // Appended piece by piece: the chained temporaries trip a false -Wrestrict in g++ 12 -O3.
    for (const int32_t n : {header.Number1, header.Number2, header.Number3}) {
        message += '\n';
        message += std::to_string(n);
    }
    message += '\n';
    message += header.ActionLabel;
    message += '\n';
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

void SetWorkerLimits(const TWorkerLimits& limits) {
    TWorkerPool& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.Lock);
    pool.Queue.SetLimits(limits);
}

TWorkerLimits DefaultWorkerLimits() {
    return ShareLimits(kDefaultMaxWorkerThreads, kDefaultMaxWaitingBytes);
}

int64_t WaitingCost(size_t paramBytes) {
    return static_cast<int64_t>(paramBytes) + kWaitingJobOverhead;
}

namespace {

// A host line comes from the server and may be of any length; no host name is longer.
constexpr size_t kLongestHost = 255;

// The host as the handlers' target normaliser reads it, without asking a resolver (the key is
// taken in the main thread): backslashes, case, an "::ipv" suffix and a port go, and the
// numeric forms the socket layer accepts for one address become one text.
std::string KeyHost(std::string host) {
    if (host.size() > kLongestHost) host.resize(kLongestHost);
    if (host.starts_with("\\\\")) host.erase(0, 2);
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const size_t at = host.find("::ipv"); at != std::string::npos) host.resize(at);
    const size_t colon = host.find(':');
    if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) {
        host.resize(colon);
    }
    char text[INET6_ADDRSTRLEN] = {};
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof(text));
        } else {
            inet_ntop(AF_INET6, &v6, text, sizeof(text));
        }
        return text;
    }
    // inet_aton takes the short ("127.1"), decimal, octal and hex forms, as the resolver does
    // for a numeric host; it also stops at a blank, which a host never holds.
    in_addr v4{};
    if (!host.empty() && host.find_first_of(" \t") == std::string::npos &&
        inet_aton(host.c_str(), &v4) != 0) {
        inet_ntop(AF_INET, &v4, text, sizeof(text));
        return text;
    }
    return host;
}

// The service on the host: the transport and port, or the request kind where the row names
// no port.
std::string KeyService(const TRequestRow& row, const std::string& params, int skipLines) {
    const TTargetLine& t = row.Target;
    if (t.Transport.empty()) return std::string(row.Name);
    // The handlers keep the low 16 bits of a port line (66123 runs on 587, -1 on 65535); one
    // that comes out as 0 keys like the line "0", on the default port.
    int32_t line = 0;
    uint16_t port = 0;
    if (t.PortLine != 0 && TryStrToInt32(GetLine(params, t.PortLine + skipLines, true), line)) {
        port = static_cast<uint16_t>(static_cast<uint32_t>(line) & 0xFFFFu);
    }
    if (port == 0) port = t.DefaultPort;
    if (port == 0) return std::string(row.Name);
    std::string_view transport = t.Transport;
    if (t.TcpLine != 0) {
        const std::string pick = GetLine(params, t.TcpLine + skipLines, true);
        if (t.TcpIfZero ? pick == "0" : IsTrueText(pick)) transport = "tcp";
    }
    return std::string(transport) + ":" + std::to_string(port);
}

}  // namespace

std::string RequestKey(const TRequestRow* row, const std::string& params, int skipLines) {
    if (row == nullptr) return "=";
    const TTargetLine& t = row->Target;
    const std::string local = "=" + std::string(row->Name);
    if (t.Line == 0) return local;
    if (t.OnlyIfLine != 0 && !IsTrueText(GetLine(params, t.OnlyIfLine + skipLines, true))) {
        return local;
    }
    std::string host = GetLine(params, t.Line + skipLines, true);
    if (t.Path) {
        // \\server\share\file reaches server; any other path is this host's own.
        if (!host.starts_with("\\\\")) return local;
        host = host.substr(2, host.find('\\', 2) - 2);
    }
    return "@" + KeyHost(std::move(host)) + "/" + KeyService(*row, params, skipLines);
}

TWorkerLane WorkerLaneOf(const std::string& key) {
    TWorkerPool& pool = Pool();
    std::lock_guard<std::mutex> guard(pool.Lock);
    return pool.Queue.LaneOf(key);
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
    std::string key = RequestKey(header.Row, params);
    const int64_t cost = WaitingCost(params.size() + header.TestName.size());
    auto body = [&host, header, params = std::move(params), handler = std::move(handler),
                 arrived = RequestClockNow()] {
        const TRequestArrivalScope arrival(arrived);
        std::string consoleLine = TestCodeCaption(header.Code) + " test .. ";
        try {
            TTestHostRec rec;
            rec.ReqValue = header.ReqValue;
            rec.HostIP = 0;
            rec.TestCaps = static_cast<int32_t>(TestKindCapability(header.Code));
            rec.Alive = false;
            std::string reply;
            const TOutcomeWatch watch(header.Row);
            handler(reply, params, rec);
            watch.Ended(reply);
            if (!reply.empty()) {
                consoleLine += Verdict(reply);
                host.QueueResult(BuildTestResult(header.RequestId, rec.HostIP, reply));
            }
        } catch (...) {
            consoleLine += ExceptionText(std::current_exception());
        }
        Finish(host, gRunningTests, consoleLine);
    };
    const int32_t requestId = header.RequestId;
    std::string error = Launch(host, gRunningTests, {std::move(key), std::move(body), cost});
    if (!error.empty()) host.QueueResult(BuildTestResult(requestId, 0, CannotRunReply(error)));
    return error;
}

std::string TActionThread::Start(IWorkerHost& host, const TActionRequestHeader& header,
                                 std::string params, TPlainHandlerFn handler) {
    std::string key = RequestKey(header.Row, params);
    const int64_t cost = WaitingCost(params.size() + header.ActionLabel.size());
    auto body = [&host, header, params = std::move(params), handler = std::move(handler),
                 arrived = RequestClockNow()] {
        const TRequestArrivalScope arrival(arrived);
        std::string consoleLine = header.ActionLabel + " action .. ";
        try {
            std::string reply;
            const TOutcomeWatch watch(header.Row);
            handler(reply, params);
            watch.Ended(reply);
            if (!reply.empty()) {
                consoleLine += Verdict(reply);
                host.QueueResult(BuildActionResult(header, reply));
            }
        } catch (...) {
            consoleLine += ExceptionText(std::current_exception());
        }
        Finish(host, gRunningActions, consoleLine);
    };
    std::string error = Launch(host, gRunningActions, {std::move(key), std::move(body), cost});
    if (!error.empty()) host.QueueResult(BuildActionResult(header, CannotRunReply(error)));
    return error;
}

std::string TServiceThread::Start(IWorkerHost& host, int32_t requestId, int32_t number,
                                  std::string params) {
    // The service word is the first line; the row's target line counts after it.
    std::string key =
        RequestKey(FindRequest(TRequestKind::Service, GetLine(params, 1, true)), params, 1);
    const int64_t cost = WaitingCost(params.size());
    auto body = [&host, requestId, number, params = std::move(params),
                 arrived = RequestClockNow()]() mutable {
        const TRequestArrivalScope arrival(arrived);
        std::string consoleLine = "Service request .. ";
        try {
            const std::string word = GetLine(params, 1, true);
            DropLines(params, 1);
            std::string reply;
            const TOutcomeWatch watch(FindRequest(TRequestKind::Service, word));
            host.RunService(word, reply, params);
            watch.Ended(reply);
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
    std::string error = Launch(host, gRunningServices, {std::move(key), std::move(body), cost});
    if (!error.empty()) {
        host.QueueResult(BuildServiceResult(requestId, number, CannotRunReply(error)));
    }
    return error;
}

}  // namespace jov

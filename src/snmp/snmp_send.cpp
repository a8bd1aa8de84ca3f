/*
 * Sends one SNMP query over a connected UDP socket and waits, try by try, for a datagram that
 * decodes, matches the query's version, PDU type and ids, and, for authenticated SNMPv3, passes
 * VerifyAuth. SendRequest first runs SNMPv3 discovery through GetV3Sync, which calls GetV3EngineID
 * and, when the engine time is still 0, sends a second probe with the query's credentials. Both
 * probes reuse InternalSendRequest with their own record and the shared Reply. The target lookup
 * is cached per host and port, and a request deadline, the caller's or one the sender owns, caps
 * every wait; once it ends an exchange, every later exchange of the sender fails at once.
 */
#include "snmp/snmp_send.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "net/net_helpers.h"
#include "net/peer_answer.h"

namespace jov {

namespace {

// Process-wide tally behind SnmpDatagramsSent; relaxed ordering is enough because the count orders
// no other data.
std::atomic<uint64_t> g_datagramsSent{0};

// Closes the socket on every return or throw out of InternalSendRequest; -1 means there is nothing
// to close.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Whether a decoded reply answers the query that was sent with `sentId`.
bool Answers(const TSNMPRec& q, const TSNMPRec& r, int32_t sentId) {
    if (r.Version != q.Version) return false;
    // Only a Response (or a Report) answers: a device that reflects the query must not
    // pass the query's own NULL values off as the answer.
    if (r.PDUType != PDUGetResponse && r.PDUType != PDUReport) return false;
    // For SNMPv3 the message id must match as well as the request id.
    if (q.Version == 3) {
        if (r.MessageID != sentId) return false;
        // A report of the security layer may carry request id 0 when the scoped PDU could
        // not be read; the msgID already ties it to the query.
        return r.ID == sentId || r.PDUType == PDUReport;
    }
    // For v1 and v2c, the request id alone ties the reply to the query.
    return r.ID == sentId;
}

}  // namespace

uint64_t SnmpDatagramsSent() { return g_datagramsSent.load(std::memory_order_relaxed); }

namespace {

// Number and noun, singular only for exactly 1: Counted(2, "row", "rows") gives "2 rows".
std::string Counted(uint64_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

std::string SnmpDeadlineEndedText(uint64_t requests) {
    return "The check's time limit of 600 s ended it after " +
           Counted(requests, "SNMP request", "SNMP requests");
}

// A negative row count is shown as 0 instead of wrapping when cast to unsigned.
std::string SnmpWalkDeadlineEndedText(uint64_t requests, int64_t rows) {
    return "The check's time limit of 600 s ended the walk after " +
           Counted(requests, "request", "requests") + " and " +
           Counted(static_cast<uint64_t>(std::max<int64_t>(rows, 0)), "row", "rows");
}

// Returns the cached lookup when host and port match; otherwise it resolves anew and replaces the
// cache. A failed lookup is cached too, so its Result is reported again without another resolve
// until the host or port changes.
const TSNMPSend::TLookup& TSNMPSend::LookUpTarget() {
    if (lookup_ && lookup_->Host == TargetHost && lookup_->Port == TargetPort) return *lookup_;
    TLookup lookup;
    lookup.Host = TargetHost;
    lookup.Port = TargetPort;
    // The family suffix is split off a copy, so the cache key keeps TargetHost as it was given.
    std::string host = TargetHost;
    const int family = SplitFamilySuffix(host);
    const auto port = static_cast<uint16_t>(TargetPort);
    lookup.Result = Resolve ? Resolve(host, port, family, lookup.Address)
                            : LookupAddress(host, port, SOCK_DGRAM, 0, lookup.Address, family);
    // emplace replaces any old entry; the returned reference stays valid until a lookup with
    // another host or port.
    return lookup_.emplace(std::move(lookup));
}

// Before any request went out, the budget text applies; after that, the text says how many
// requests were sent.
std::string TSNMPSend::DeadlineText() const {
    return RequestsSent == 0 ? std::string(kSnmpBudgetUsedText) : SnmpDeadlineEndedText(RequestsSent);
}

// Query and Reply are declared before random_ and tick_, so they are built from random and tick
// before these are moved into the members.
TSNMPSend::TSNMPSend(RandomSource random, TickSource tick)
    : Query(random, tick), Reply(random, tick), random_(std::move(random)), tick_(std::move(tick)) {
    Query.Clear();
    Reply.Clear();
}

TSNMPSend::~TSNMPSend() = default;

// Runs one exchange: encodes q, sends it up to Retries times and decodes an accepted reply into r.
// It returns false with LastError for a failed lookup, socket error, refused datagram or timeout.
// Any exception raised inside, including a rethrown refusal, leaves wrapped with the "SNMP send
// error" prefix.
bool TSNMPSend::InternalSendRequest(TSNMPRec& q, TSNMPRec& r) {
    bool result = false;
    // r needs q's security settings and keys to decode and verify the reply.
    r.AuthMode = q.AuthMode;
    r.Password = q.Password;
    r.PrivMode = q.PrivMode;
    r.PrivPassword = q.PrivPassword;
    r.AuthPassKey = q.AuthPassKey;
    r.PrivPassKey = q.PrivPassKey;
    try {
        // The id that the reply must echo, as q holds it when sent.
        const int32_t sentId = q.ID;
        Buffer = q.EncodeBuf();
        const bool wantAuth = q.Version == 3 && q.Flags != NoAuthNoPriv;
        // Timeout is in milliseconds and is rounded down to whole seconds, with at least 1: 2500
        // gives 2 s per try, and 500 gives 1 s.
        int32_t seconds = Timeout / 1000;
        if (seconds <= 0) seconds = 1;
        int32_t tries = Retries;
        if (tries <= 0) {
            LastError = kSnmpNoTriesText;
            return false;
        }
        // Without a caller's deadline, the sender makes its own on its first exchange and keeps it
        // for all later ones.
        if (!deadline_) deadline_ = &ownDeadline_.emplace(kRequestWaitCeilingMs);

        const TLookup& lookup = LookUpTarget();
        if (lookup.Result != 0) {
            LastError = "Cannot resolve server name to IP address";
            return false;
        }
        const TSockAddr& target = lookup.Address;
        Fd sock;
        sock.fd = ::socket(target.Family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (sock.fd < 0) {
            LastError = OSErrorText(errno);
            return false;
        }
        // Connected: the kernel drops datagrams from any other address or port.
        if (::connect(sock.fd, target.Ptr(), target.Len) != 0) {
            LastError = OSErrorText(errno);
            return false;
        }
        std::string reply(kSnmpReplyBufferSize, '\0');
        // A copy of the encoded query, because Buffer is overwritten by each received datagram;
        // every retry resends this copy.
        const std::string request = Buffer;
        // Why the first datagram that could not be used was refused. Such a datagram does
        // not end the wait (the right answer may follow it, as after a stale one); it
        // becomes the outcome only when nothing better came in time.
        std::string refused;
        bool refusedRaised = false;
        auto refuse = [&](const std::string& why, bool raised) {
            NotePeerSentPart();
            if (!refused.empty()) return;
            refused = why;
            refusedRaised = raised;
        };
        // Retries of one request raise RequestsSent once but DatagramsSent on every send.
        bool counted = false;
        while (tries > 0) {
            // Checked before each try, so no datagram goes out once the deadline has passed or an
            // earlier try ran into it.
            if (deadlineReached_ || deadline_->Passed()) {
                deadlineReached_ = true;
                LastError = DeadlineText();
                return false;
            }
            // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
            if (::send(sock.fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
                LastError = OSErrorText(errno);
                return false;
            }
            if (!counted) {
                counted = true;
                ++RequestsSent;
            }
            ++DatagramsSent;
            g_datagramsSent.fetch_add(1, std::memory_order_relaxed);
            const int64_t tryMs = static_cast<int64_t>(seconds) * 1000;
            // The try's length cut to what the deadline leaves; a waitMs below tryMs later shows
            // that the deadline, not the timeout, ended the try.
            const int64_t waitMs = deadline_->CapMs(tryMs);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
            for (;;) {
                // The end of the try is fixed: skipped datagrams and EINTR do not extend it,
                // because the time left is recomputed on each turn.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count();
                if (left <= 0) {
                    NoteWaitTimedOut();
                    break;
                }
                pollfd p{sock.fd, POLLIN, 0};
                const int ready = ::poll(&p, 1, static_cast<int>(left));
                // EINTR restarts poll with the time that is left; any other poll failure, like a
                // timeout, ends this try.
                if (ready < 0 && errno == EINTR) continue;
                if (ready <= 0) {
                    if (ready == 0) NoteWaitTimedOut();
                    break;
                }
                // Non-blocking, so a wakeup without data loops back to poll instead of blocking
                // past the try's end.
                const ssize_t n = ::recv(sock.fd, reply.data(), reply.size(), MSG_DONTWAIT);
                if (n < 0) {
                    // A port-unreachable notice is no answer: the agent may still be
                    // starting; wait out the limit like an unconnected socket would.
                    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
                        errno == ECONNREFUSED)
                        continue;
                    LastError = OSErrorText(errno);
                    return false;
                }
                // Heard, but only an accepted reply completes the exchange: a stale, foreign
                // or forged datagram is not what the request waits for.
                if (n == 0) {
                    NotePeerSentPart();
                    continue;
                }
                // Buffer keeps the last datagram received.
                Buffer.assign(reply.data(), static_cast<size_t>(n));
                bool decoded = false;
                // A decode exception is a refusal, not a failure: its text is rethrown only if
                // nothing acceptable arrives before the try ends.
                try {
                    decoded = r.DecodeBuf(Buffer);
                } catch (const std::exception& e) {
                    refuse(e.what(), true);
                    continue;
                }
                if (!decoded) {
                    refuse("Invalid response from SNMP agent", false);
                    continue;
                }
                if (!Answers(q, r, sentId)) {  // a stale or foreign datagram
                    NotePeerSentPart();
                    continue;
                }
                if (wantAuth) {
                    // Only the security layer's own reports may come without authentication
                    // (unknown user, wrong digest, ...); they can only fail a request.
                    const bool unauthReport = r.Flags == NoAuthNoPriv && r.PDUType == PDUReport;
                    if (!unauthReport && !r.VerifyAuth()) {
                        refuse("Invalid response from SNMP agent", false);
                        continue;
                    }
                }
                NotePeerAnswered();
                return true;
            }
            // A try that ended with a refused datagram stops the request instead of retrying: a
            // raised refusal is rethrown (and wrapped below), and any other refusal becomes
            // LastError.
            if (refusedRaised) throw std::runtime_error(refused);
            if (!refused.empty()) {
                LastError = refused;
                return false;
            }
            // The deadline cut this try short, so no further try is made, and deadlineReached_
            // makes later exchanges fail at once.
            if (waitMs < tryMs) {
                deadlineReached_ = true;
                LastError = DeadlineText();
                return false;
            }
            // A plain timeout; "Timeout" remains LastError when no try is left.
            LastError = "Timeout";
            --tries;
        }
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("SNMP send error") + e.what());
    }
    return result;
}

// For SNMPv3, every request first runs discovery and copies the engine id, boots, time and stamp
// into Query as returned, even an empty engine id.
bool TSNMPSend::SendRequest() {
    if (Query.Version == 3) {
        const TV3Sync sync = GetV3Sync();
        Query.AuthEngineBoots = sync.EngineBoots;
        Query.AuthEngineTime = sync.EngineTime;
        Query.AuthEngineTimeStamp = sync.EngineStamp;
        Query.AuthEngineID = sync.EngineID;
    }
    return InternalSendRequest(Query, Reply);
}

// Sends an unauthenticated, reportable GetRequest with no user name; the agent's reply supplies
// its engine id in Reply. The probe takes Query's id and hands back the id it ended with, so the
// next request continues from there. Returns an empty string when the exchange fails.
std::string TSNMPSend::GetV3EngineID() {
    TSNMPRec discovery(random_, tick_);
    discovery.Version = 3;
    discovery.UserName.clear();
    discovery.FlagReportable = true;
    discovery.PDUType = PDUGetRequest;
    discovery.Flags = NoAuthNoPriv;
    discovery.ID = Query.ID;
    const bool ok = InternalSendRequest(discovery, Reply);
    Query.ID = discovery.ID;
    return ok ? Reply.AuthEngineID : std::string();
}

// Boots, time and stamp come from the discovery reply. When the time is 0, a second probe with
// Query's user and keys, addressed to the discovered engine, fetches them again. If that probe
// fails, the values from the first reply stay.
TV3Sync TSNMPSend::GetV3Sync() {
    TV3Sync sync;
    sync.EngineID = GetV3EngineID();
    sync.EngineBoots = Reply.AuthEngineBoots;
    sync.EngineTime = Reply.AuthEngineTime;
    sync.EngineStamp = Reply.AuthEngineTimeStamp;
    if (sync.EngineTime == 0) {
        TSNMPRec second(random_, tick_);
        second.Version = 3;
        second.UserName = Query.UserName;
        second.Password = Query.Password;
        second.Flags = Query.Flags;
        second.AuthMode = Query.AuthMode;
        second.PrivMode = Query.PrivMode;
        second.PrivPassword = Query.PrivPassword;
        second.AuthPassKey = Query.AuthPassKey;
        second.PrivPassKey = Query.PrivPassKey;
        second.FlagReportable = true;
        second.PDUType = PDUGetRequest;
        second.AuthEngineID = Reply.AuthEngineID;
        second.ID = Query.ID;
        const bool ok = InternalSendRequest(second, Reply);
        Query.ID = second.ID;
        if (ok) {
            sync.EngineBoots = Reply.AuthEngineBoots;
            sync.EngineTime = Reply.AuthEngineTime;
            sync.EngineStamp = Reply.AuthEngineTimeStamp;
        }
    }
    return sync;
}

}  // namespace jov

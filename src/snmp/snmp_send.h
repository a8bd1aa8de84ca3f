// The SNMP request sender: one query over UDP, the answer decoded into a second record,
// SNMPv3 engine discovery first. A reply counts only when it comes from the target's
// address and port (connected socket) and carries the request's id (and for SNMPv3 its
// msgID); anything else is skipped and the wait goes on within the time limit. An SNMPv3
// answer to an authenticated query must carry a valid HMAC-96.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/request_deadline.h"
#include "net/sync_socket.h"
#include "snmp/snmp_codec.h"

namespace jov {

struct TV3Sync {
    std::string EngineID;
    int32_t EngineBoots = 0;
    int32_t EngineTime = 0;
    uint32_t EngineStamp = 0;
};

// Datagrams sent by every sender of the process (benchmarks compare it with other tools).
uint64_t SnmpDatagramsSent();

// A full UDP datagram: large bulk answers are read whole.
inline constexpr size_t kSnmpReplyBufferSize = 65535;

// LastError of a request that may not be sent at all: with Retries 0 or below nothing goes
// out, and a failure without a reason would read like a device that stayed silent.
inline constexpr std::string_view kSnmpNoTriesText = "No request sent: the number of tries is below 1";

// LastError once the request's deadline has come before the sender sent anything: a device
// that answers every request just before its time limit must not stretch one check past the
// ceiling.
inline constexpr std::string_view kSnmpBudgetUsedText =
    "No request sent: the check's time limit of 600 s is used up";
// LastError once the deadline has ended a check whose sender had sent requests: how far it
// came, so that it does not read as a check that never started.
std::string SnmpDeadlineEndedText(uint64_t requests);
// The same for a walk, with the rows it had read.
std::string SnmpWalkDeadlineEndedText(uint64_t requests, int64_t rows);

// Looks the target up: 0 with its address, else the resolver's failure (LookupAddress).
using TSnmpResolver = std::function<int32_t(const std::string& host, uint16_t port, int family,
                                            TSockAddr& address)>;

class TSNMPSend {
public:
    explicit TSNMPSend(RandomSource random = SystemRandom(), TickSource tick = SystemTick());
    ~TSNMPSend();
    TSNMPSend(const TSNMPSend&) = delete;
    TSNMPSend& operator=(const TSNMPSend&) = delete;

    // Sends Query (after SNMPv3 discovery) and fills Reply. False with LastError when no
    // valid reply arrived; raises std::runtime_error "SNMP send error..." when encoding,
    // sending or decoding raised.
    bool SendRequest();
    bool DoIt() { return SendRequest(); }
    bool InternalSendRequest(TSNMPRec& q, TSNMPRec& r);
    std::string GetV3EngineID();
    TV3Sync GetV3Sync();

    std::string TargetHost = "127.0.0.1";
    int32_t TargetPort = 161;
    int32_t Retries = 1;
    int32_t Timeout = 5000;
    // The deadline the sender's exchanges end by: the request's it was made in; a sender
    // made outside any request gets its own, kRequestWaitCeilingMs from its first exchange.
    void UseDeadline(const TRequestDeadline* deadline) { deadline_ = deadline; }
    // How the target is looked up (empty: the system's resolver). Once per sender, that is
    // once per check: a walk's requests all go to the address its first one went to, and a
    // slow resolver costs its time once. Another host or port is looked up anew.
    TSnmpResolver Resolve;
    std::string LastError;
    std::string Buffer;
    TSNMPRec Query;
    TSNMPRec Reply;
    // Datagrams sent by this sender (benchmarks and tests count them).
    uint64_t DatagramsSent = 0;
    // Requests of which at least one datagram went out (each try of one counts once).
    uint64_t RequestsSent = 0;
    // True once the request's deadline ended an exchange of this sender.
    bool DeadlineEnded() const { return deadlineReached_; }

private:
    RandomSource random_;
    TickSource tick_;
    const TRequestDeadline* deadline_ = CurrentRequestDeadline();
    std::optional<TRequestDeadline> ownDeadline_;
    // A try cut short at the deadline ends every later exchange too: the cut wait may end a
    // moment before the deadline, and no try may slip out in that moment.
    bool deadlineReached_ = false;

    struct TLookup {
        std::string Host;
        int32_t Port = 0;
        int32_t Result = 0;
        TSockAddr Address;
    };
    std::optional<TLookup> lookup_;
    const TLookup& LookUpTarget();
    std::string DeadlineText() const;
};

}  // namespace jov

/*
 * Sends one DNS question and returns the answer's raw bytes. DnsQuery checks the name first,
 * resolves the server, opens a socket and takes the next identifier from DnsQueryCounter.
 * BuildDnsQuery makes the message. Over TCP the message is framed with its length, sent, and then
 * read by ReceiveTcp, which feeds chunks into a TDnsTcpAnswer until that answer is complete or too
 * long. Over UDP one sendto is followed by ReceiveUdp, which skips datagrams that come from
 * another address or carry another identifier. Connect, send and every wait share one deadline
 * that is fixed once, before the socket opens.
 */
#include "probes/dns_query.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "net/net_helpers.h"
#include "net/peer_answer.h"
#include "probes/probe_socket.h"

namespace jov {

// Each question adds one, and the new value cut to 16 bits is its identifier: the first question
// gets 1, and the 65536th gets 0.
std::atomic<uint32_t> DnsQueryCounter{0};

namespace {

constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxEncodedName = 255;

void PutU16(std::string& out, uint16_t value) {
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xFF);
}

}  // namespace

bool EncodeDnsName(std::string_view name, std::string& encoded, std::string& errorText) {
    encoded.clear();
    // Only one trailing dot is dropped, so "a.." becomes "a." and then fails on its empty last
    // label; "." becomes "" and skips the loop, leaving just the zero byte.
    if (name.ends_with('.')) name.remove_suffix(1);
    size_t start = 0;
    // After the last label start is size + 1, which ends the loop. Example "example.com": labels
    // of 7 and 3 bytes give "\7example\3com\0", 13 bytes.
    while (!name.empty() && start <= name.size()) {
        const size_t dot = std::min(name.find('.', start), name.size());
        const size_t length = dot - start;
        if (length == 0) {
            errorText = "Empty label in the name to query";
            return false;
        }
        if (length > kMaxLabel) {
            errorText = "Label longer than 63 bytes in the name to query";
            return false;
        }
        encoded += static_cast<char>(length);
        encoded.append(name.substr(start, length));
        start = dot + 1;
    }
    encoded += '\0';
    // The limit applies to the whole encoding, length bytes and final zero included.
    if (encoded.size() > kMaxEncodedName) {
        errorText = "Name to query longer than 255 bytes";
        return false;
    }
    return true;
}

void SetDnsFlags(std::string& header, uint8_t value) {
    // The value is ORed into byte 2, the first flags byte, and a header of 2 bytes or fewer is
    // left alone.
    if (header.size() > 2) header[2] = static_cast<char>(static_cast<uint8_t>(header[2]) | value);
}

bool BuildDnsQuery(std::string_view name, uint16_t qtype, uint8_t flags, uint16_t id,
                   std::string& message, std::string& errorText) {
    std::string qname;
    if (!EncodeDnsName(name, qname, errorText)) return false;
    message.clear();
    PutU16(message, id);
    message += '\0';  // flags byte 1
    message += '\0';  // flags byte 2
    // This must come after both flag bytes are appended, or SetDnsFlags would find the message too
    // short and do nothing.
    SetDnsFlags(message, flags);
    PutU16(message, 1);  // QDCOUNT
    // ANCOUNT, NSCOUNT and ARCOUNT are all zero for a question.
    PutU16(message, 0);
    PutU16(message, 0);
    PutU16(message, 0);
    message += qname;
    PutU16(message, qtype);
    PutU16(message, 1);  // class IN
    return true;
}

std::string FrameDnsTcp(std::string_view message) {
    std::string out;
    // The length is cut to 16 bits. A message from BuildDnsQuery is at most 12 + 255 + 4 = 271
    // bytes.
    PutU16(out, static_cast<uint16_t>(message.size()));
    out.append(message);
    return out;
}

bool IsDnsAnswerTo(std::string_view datagram, uint16_t id) {
    // The identifier is the first two bytes, big-endian, as BuildDnsQuery writes it with PutU16.
    if (datagram.size() < 2) return false;
    const uint16_t got = static_cast<uint16_t>((static_cast<uint8_t>(datagram[0]) << 8) |
                                               static_cast<uint8_t>(datagram[1]));
    return got == id;
}

size_t TDnsTcpAnswer::Feed(std::string_view bytes) {
    size_t used = 0;
    // Once the answer is complete or too long, Feed takes no more bytes.
    if (state_ != dsNeedMore) return 0;
    // This records whether the prefix was finished by an earlier call, so that the length is
    // decoded only in the call that completes it, even when its two bytes arrive in separate
    // calls.
    const bool hadPrefix = prefixGot_ == 2;
    while (prefixGot_ < 2 && used < bytes.size()) {
        prefix_[prefixGot_++] = static_cast<uint8_t>(bytes[used++]);
    }
    if (prefixGot_ < 2) return used;
    if (!hadPrefix) {
        announced_ = (static_cast<size_t>(prefix_[0]) << 8) | prefix_[1];
        // A longer answer is refused before any of its body is taken. An announced length of 0
        // completes at once, through the check below, with an empty message.
        if (announced_ > kDnsReplySize) {
            state_ = dsTooLong;
            return used;
        }
    }
    if (state_ != dsNeedMore) return used;
    // Feed never takes more than the announced length. Any bytes after it are left to the caller,
    // as the returned count shows.
    const size_t take = std::min(announced_ - message_.size(), bytes.size() - used);
    message_.append(bytes.substr(used, take));
    used += take;
    if (message_.size() == announced_) state_ = dsComplete;
    return used;
}

size_t TDnsTcpAnswer::Missing() const {
    if (state_ != dsNeedMore) return 0;
    // While the prefix is unread, only its remaining bytes are asked for, so the receive that
    // follows never reads past the prefix.
    if (prefixGot_ < 2) return 2 - prefixGot_;
    return announced_ - message_.size();
}

namespace {

int32_t Fail(int32_t code, std::string text, std::string& errorText) {
    errorText = std::move(text);
    return code;
}

int32_t ReceiveTcp(int fd, TProbeClock::time_point deadline, std::string& reply,
                   std::string& errorText) {
    TDnsTcpAnswer answer;
    char chunk[kDnsReplySize + 2];
    while (answer.State() == TDnsTcpAnswer::dsNeedMore) {
        const int w = WaitFdUntil(fd, POLLIN, deadline);
        if (w == 0) return Fail(kDnsNoAnswer, "Timeout", errorText);
        if (w < 0) return Fail(kDnsReceiveError, OSErrorText(errno), errorText);
        // The receive asks for no more than Missing(), so it cannot read past the answer.
        // MSG_DONTWAIT keeps a wake-up with nothing to read from blocking past the deadline, and
        // EAGAIN returns to the wait.
        const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, answer.Missing()), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            if (errno == ETIMEDOUT) return Fail(kDnsNoAnswer, "Timeout", errorText);
            return Fail(kDnsReceiveError, OSErrorText(errno), errorText);
        }
        // Part of the answer is no answer: a server that sends its length and hangs has
        // not answered the question.
        if (n > 0) NotePeerSentPart();
        // An orderly close before any byte means no answer, with empty text. A close after some
        // bytes is a receive error.
        if (n == 0) {
            if (!answer.Started()) return Fail(kDnsNoAnswer, "", errorText);
            return Fail(kDnsReceiveError, "Connection closed in the middle of the answer",
                        errorText);
        }
        answer.Feed(std::string_view(chunk, static_cast<size_t>(n)));
    }
    // This is reached for a complete answer and for a too-long one, and both count as the peer
    // answering.
    NotePeerAnswered();
    if (answer.State() == TDnsTcpAnswer::dsTooLong) {
        return Fail(kDnsReceiveError,
                    "Answer of " + std::to_string(answer.Announced()) +
                        " bytes is longer than 4096 bytes",
                    errorText);
    }
    reply = answer.Message();
    return static_cast<int32_t>(reply.size());
}

int32_t ReceiveUdp(int fd, const TSockAddr& server, uint16_t id, TProbeClock::time_point deadline,
                   std::string& reply, std::string& errorText) {
    // The buffer holds 4096 bytes. With MSG_TRUNC the count n can be larger, so got limits what is
    // copied and matched.
    std::string datagram(kDnsReplySize, '\0');
    for (;;) {
        const int w = WaitFdUntil(fd, POLLIN, deadline);
        if (w == 0) return Fail(kDnsNoAnswer, "Timeout", errorText);
        if (w < 0) return Fail(kDnsReceiveError, OSErrorText(errno), errorText);
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        // MSG_TRUNC reports the datagram's real length even when it does not fit.
        const ssize_t n = ::recvfrom(fd, datagram.data(), datagram.size(),
                                     MSG_DONTWAIT | MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            if (errno == ETIMEDOUT) return Fail(kDnsNoAnswer, "Timeout", errorText);
            return Fail(kDnsReceiveError, OSErrorText(errno), errorText);
        }
        const size_t got = std::min(static_cast<size_t>(n), datagram.size());
        // Anyone may send to our port; only the server's answer to this question counts.
        if (!SameSockAddr(from, server.Addr) || !IsDnsAnswerTo(std::string_view(datagram.data(), got), id)) {
            continue;
        }
        NotePeerAnswered();
        // An oversized datagram from the server, with the right identifier, still counts as
        // answered, but it is returned as an error with its real length.
        if (static_cast<size_t>(n) > kDnsReplySize) {
            return Fail(kDnsReceiveError,
                        "Answer of " + std::to_string(n) + " bytes is longer than 4096 bytes",
                        errorText);
        }
        reply.assign(datagram.data(), got);
        return static_cast<int32_t>(got);
    }
}

}  // namespace

int32_t DnsQuery(std::string_view name, const std::string& server, uint16_t port, uint16_t qtype,
                 bool useTcp, uint8_t flags, int32_t timeoutSeconds, std::string& reply,
                 std::string& errorText) {
    reply.clear();
    errorText.clear();
    std::string qname;
    // The name is checked before the resolver runs, so a name that cannot be asked sends nothing
    // and costs no lookup.
    if (!EncodeDnsName(name, qname, errorText)) return kDnsBadName;

    std::string host = server;
    const int family = SplitFamilySuffix(host);
    const int sockType = useTcp ? SOCK_STREAM : SOCK_DGRAM;
    TSockAddr address;
    if (LookupAddress(host, port, sockType, 0, address, family) != 0) {
        return Fail(kDnsResolveError, "Cannot resolve DNS server name to IP address", errorText);
    }
    // A negative limit counts as 0, and then every wait ends at once.
    const auto deadline = TProbeClock::now() + std::chrono::seconds(std::max(timeoutSeconds, 0));

    TProbeFd fd(::socket(address.Family(), sockType | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) return Fail(kDnsSendError, OSErrorText(errno), errorText);

    const uint16_t id = static_cast<uint16_t>(DnsQueryCounter.fetch_add(1) + 1);
    std::string message;
    // The result is not checked, because the same name was already encoded without error above.
    BuildDnsQuery(name, qtype, flags, id, message, errorText);

    if (useTcp) {
        // Connect, send and receive all use the one deadline, so the whole exchange fits within
        // timeoutSeconds.
        if (const int error = ConnectUntil(fd.Get(), address, deadline); error != 0) {
            return Fail(kDnsSendError, OSErrorText(error), errorText);
        }
        const std::string framed = FrameDnsTcp(message);
        if (const int error = SendAllUntil(fd.Get(), framed.data(), framed.size(), deadline);
            error != 0) {
            return Fail(kDnsSendError, OSErrorText(error), errorText);
        }
        return ReceiveTcp(fd.Get(), deadline, reply, errorText);
    }

    // The datagram must go out whole; a short or failed send is a send error.
    if (::sendto(fd.Get(), message.data(), message.size(), MSG_NOSIGNAL, address.Ptr(),
                 address.Len) != static_cast<ssize_t>(message.size())) {
        return Fail(kDnsSendError, OSErrorText(errno), errorText);
    }
    return ReceiveUdp(fd.Get(), address, id, deadline, reply, errorText);
}

}  // namespace jov

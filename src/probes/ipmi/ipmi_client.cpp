/*
 * Opens and runs an IPMI v2.0 (RMCP+) session over UDP and sends commands on it; it also sends
 * standalone RMCP presence pings. OpenSession resets all per-session state and walks four set-up
 * exchanges (Open Session, RAKP 1/2, RAKP 3/4), deriving and checking keys as it goes. Command
 * then frames each request, wraps it through codec_ and waits for the matching answer. Every
 * exchange shares SendUntilAccepted, which resends on timeout and passes over datagrams that its
 * accept function refuses. CloseSession and every failure path wipe the key material held in sik_,
 * k2_ and codec_.
 */
#include "probes/ipmi/ipmi_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "net/sync_socket.h"
#include "probes/ipmi/ipmi_text.h"

namespace jov {

namespace {

using Clock = std::chrono::steady_clock;

// The default transport, a TSyncSocket set up by the constructor arguments shown and connected by
// Connect.
class TUdpIpmiTransport : public TIpmiTransport {
public:
    TUdpIpmiTransport() : socket_(2, false) {}
    void Connect(const std::string& host, uint16_t port, int32_t timeoutMs) override {
        socket_.Connect(host, port, 0, timeoutMs);
    }
    void Send(std::string_view packet) override {
        socket_.SendBuffer(packet.data(), packet.size(), 5000);
    }
    // Returns false only when nothing became readable in time. A failed read still returns true
    // with an empty packet, which every accept function here refuses for being too short, so the
    // wait goes on.
    bool Receive(std::string& packet, int32_t timeoutMs) override {
        // A timeout of zero or less still waits 1 ms rather than passing a non-positive wait to
        // the socket.
        if (!socket_.WaitReadable(std::max(timeoutMs, 1))) return false;
        packet.assign(kIpmiMaxPacket, '\0');
        const int32_t n = socket_.RecvBuffer(packet.data(), packet.size(), std::max(timeoutMs, 1));
        packet.resize(static_cast<size_t>(std::max(n, 0)));
        return true;
    }

private:
    TSyncSocket socket_;
};

// Low 32 bits of the kernel id of the calling thread, so that sessions opened from different
// threads start with different console session ids.
uint32_t ThreadConsoleId() {
    return static_cast<uint32_t>(static_cast<uint64_t>(::syscall(SYS_gettid)) & 0xFFFFFFFFu);
}

// Copies count bytes from offset, throwing instead of returning a short copy when the range runs
// past the end.
std::string Bytes(std::string_view s, size_t offset, size_t count) {
    if (offset + count > s.size()) throw EIpmiError("Not enough data received");
    return std::string(s.substr(offset, count));
}

// Reports why SendUntilAccepted gave up: the last refusal if any datagram arrived, otherwise a
// socket read error meaning nothing came back at all.
[[noreturn]] void RaiseNoAnswer(const std::string& lastProblem) {
    if (!lastProblem.empty()) throw EIpmiError(lastProblem);
    throw EDaxSyncSockError(kSockReadError, 0, "");
}

}  // namespace

std::unique_ptr<TIpmiTransport> MakeUdpIpmiTransport() {
    return std::make_unique<TUdpIpmiTransport>();
}

// Returns what UdpExchange returned when that was zero or negative, 1 for a presence pong and 0
// for any other reply. The timeout is rounded down to whole seconds, never below 1: 2500 ms waits
// 2 s and 300 ms waits 1 s.
int32_t RmcpPresencePing(const std::string& address, uint16_t port, int32_t timeoutMs) {
    uint8_t tagByte = 0;
    SystemRandom()(&tagByte, 1);
    // The message tag is random, taken modulo 250, so it is always 0..249.
    const std::string ping = BuildPresencePing(static_cast<uint8_t>(tagByte % 250));
    char reply[32];
    std::string error;
    const int32_t n = UdpExchange(address, port, std::max(timeoutMs / 1000, 1), ping.data(), reply,
                                  static_cast<int32_t>(ping.size()), sizeof reply, error);
    if (n <= 0) return n;
    return IsPresencePong(std::string_view(reply, static_cast<size_t>(n))) ? 1 : 0;
}

// Takes the port from the address itself, converted from network order, and pings its numeric text
// form.
int32_t RmcpPing(const TSockAddr& address, int32_t timeoutMs) {
    uint16_t port = 0;
    if (address.Family() == AF_INET6) {
        port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address.Addr)->sin6_port);
    } else {
        port = ntohs(reinterpret_cast<const sockaddr_in*>(&address.Addr)->sin_port);
    }
    return RmcpPresencePing(SockAddrToText(address), port, timeoutMs);
}

// The user name is cut to 16 bytes, and the password is cut to 20 bytes and then NUL-padded, so
// password_ is always exactly 20 bytes as the RAKP HMACs use it. The algorithms given are only the
// ones asked for; OpenSession replaces them with the ones the BMC picks.
TIPMIClass::TIPMIClass(const std::string& host, const std::string& user,
                       const std::string& password, uint16_t port, uint8_t privilege,
                       uint8_t authentication, uint8_t integrity, uint8_t confidentiality)
    : host_(host),
      user_(user.substr(0, 16)),
      password_(password.substr(0, 20)),
      port_(port),
      privilege_(privilege),
      transport_(MakeUdpIpmiTransport()) {
    password_.resize(20, '\0');
    codec_.Auth = authentication;
    codec_.Integ = integrity;
    codec_.Conf = confidentiality;
}

// Wipes the password bytes in place before the string is freed.
TIPMIClass::~TIPMIClass() {
    if (sessionOpen_) CloseSession();
    std::fill(password_.begin(), password_.end(), '\0');
}

// Clears connected_ so that the next OpenSession connects the new transport first.
void TIPMIClass::SetTransport(std::unique_ptr<TIpmiTransport> transport) {
    transport_ = std::move(transport);
    connected_ = false;
}

// Overwrites each key with zeros before clearing it, so the key bytes do not stay in the buffers.
void TIPMIClass::ClearKeys() {
    std::fill(sik_.begin(), sik_.end(), '\0');
    std::fill(k2_.begin(), k2_.end(), '\0');
    std::fill(codec_.K1.begin(), codec_.K1.end(), '\0');
    std::fill(codec_.AesKey.begin(), codec_.AesKey.end(), '\0');
    sik_.clear();
    k2_.clear();
    codec_.K1.clear();
    codec_.AesKey.clear();
}

// Set-up messages go out outside the session, so the session sequence is reset to 0 before each
// one is wrapped.
std::string TIPMIClass::SetupPacket(uint8_t payloadType, std::string_view payload) {
    codec_.SessionSequence = 0;
    return WrapPayload(codec_, payloadType, payload, Random);
}

// Sends the packet up to Retries times and waits each time, within the time limit, for a
// datagram `accept` takes. Datagrams it refuses (a late answer to an earlier stage, try or
// request, a damaged one) are passed over while time remains.
bool TIPMIClass::SendUntilAccepted(const std::string& packet, const TAccept& accept,
                                   std::string& lastProblem) {
    // With Retries of zero or less, nothing is sent and the result is false. Each attempt gets its
    // own Timeout window, and lastProblem keeps the last refusal across attempts.
    for (int32_t attempt = 1; attempt <= Retries; ++attempt) {
        transport_->Send(packet);
        const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(Timeout, 1));
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - Clock::now()).count();
            std::string answer;
            // A Receive that times out ends this attempt; the packet is then sent again.
            if (left <= 0 || !transport_->Receive(answer, static_cast<int32_t>(left))) break;
            if (accept(answer, lastProblem)) return true;
        }
    }
    return false;
}

// Sends a set-up packet and waits for the answer of the expected type.
std::string TIPMIClass::Exchange(const std::string& packet, uint8_t expectedType) {
    std::string lastProblem, taken;
    const bool ok = SendUntilAccepted(
        packet,
        [&](const std::string& answer, std::string& problem) {
            // Anything of 17 bytes or fewer is refused before byte 5 is read.
            if (answer.size() <= 17) {
                problem = "Not enough data received";
                return false;
            }
            // Byte 5 carries the payload type; the top two bits are masked off before it is
            // compared with the expected type.
            if ((static_cast<uint8_t>(answer[5]) & 0x3F) != expectedType) {
                problem = "Invalid data received";
                return false;
            }
            taken = answer;
            return true;
        },
        lastProblem);
    if (ok) return taken;
    // With no retries allowed, an empty answer comes back instead of an exception; the caller's
    // length check then throws "Not enough data received".
    if (Retries <= 0) return {};
    RaiseNoAnswer(lastProblem);
}

// The session and its keys are set up only when every stage passes. Any failure leaves ErrorText
// set, the keys wiped and both open flags false. A failing Get Device ID afterwards sets ErrorText
// but does not change the true result.
bool TIPMIClass::OpenSession() {
    ErrorText.clear();
    std::string consoleRandom(16, '\0');
    Random(reinterpret_cast<uint8_t*>(consoleRandom.data()), consoleRandom.size());
    // ConsoleSessionIdSource, when set, overrides the thread-based id.
    codec_.ConsoleSessionId = ConsoleSessionIdSource ? ConsoleSessionIdSource() : ThreadConsoleId();
    codec_.BmcSessionId = 0;
    codec_.SessionSequence = 0;
    codec_.SessionOpen = false;
    deviceData_.clear();
    manufacturer_ = 0;
    seenSequences_.clear();
    ClearKeys();
    sessionOpen_ = false;
    try {
        // Asked-for algorithms that cannot be served are refused before anything is sent.
        if (!AlgorithmsSupported(codec_.Auth, codec_.Integ, codec_.Conf))
            throw EIpmiError(CipherModeRefusal(codec_.Auth, codec_.Integ, codec_.Conf));
        // The transport connects once and stays connected for later sessions, until SetTransport
        // replaces it.
        if (!connected_) {
            transport_->Connect(host_, port_, Timeout);
            connected_ = true;
        }
        const uint32_t consoleSid = codec_.ConsoleSessionId;

        // Open Session
        std::string a = Exchange(SetupPacket(ptOpenSessionRequest,
                                              BuildOpenSessionRequest(privilege_, consoleSid,
                                                                      codec_.Auth, codec_.Integ,
                                                                      codec_.Conf)),
                                 ptOpenSessionResponse);
        if (a.size() <= 17) throw EIpmiError("Not enough data received");
        TUnwrapped u = UnwrapPayload(codec_, a, ptOpenSessionResponse);
        std::string_view p = std::string_view(u.Packet).substr(kRmcpHeaderSize);
        if (p.empty() || static_cast<uint8_t>(p[0]) != kSetupMessageTag)
            throw EIpmiError("Invalid data received");
        if (p.size() < 2) throw EIpmiError("Not enough data received");
        if (p[1] != 0)
            throw EIpmiError("Host error (OSR): " + RmcpPlusStatusText(static_cast<uint8_t>(p[1])));
        // More than 51 bytes guarantees that the algorithm bytes at p offsets 16, 24 and 32 and
        // both session ids exist.
        if (u.Packet.size() <= 51) throw EIpmiError("Not enough data received");
        // The answer must carry the console session id sent in the request, so an answer meant for
        // another console is refused.
        if (ReadLe32(p, 4) != consoleSid) throw EIpmiError("Invalid SID");
        const uint32_t bmcSid = ReadLe32(p, 8);
        const uint8_t auth = static_cast<uint8_t>(p[16]);
        const uint8_t integ = static_cast<uint8_t>(p[24]);
        const uint8_t conf = static_cast<uint8_t>(p[32]);
        if (!AlgorithmsSupported(auth, integ, conf))
            throw EIpmiError("Such auth/integrity/confideality mode not implemented (" +
                             std::to_string(auth) + "/" + std::to_string(integ) + "/" +
                             std::to_string(conf) + ")");
        // From here on, the algorithms the BMC chose govern every HMAC and the packet codec.
        codec_.Auth = auth;
        codec_.Integ = integ;
        codec_.Conf = conf;
        codec_.BmcSessionId = bmcSid;

        // RAKP 1 and 2
        const uint8_t role = static_cast<uint8_t>(privilege_ | 0x10);
        a = Exchange(SetupPacket(ptRakp1, BuildRakp1(bmcSid, consoleRandom, role, user_)), ptRakp2);
        if (a.size() <= 17) throw EIpmiError("Not enough data received");
        u = UnwrapPayload(codec_, a, ptRakp2);
        p = std::string_view(u.Packet).substr(kRmcpHeaderSize);
        if (p.empty() || static_cast<uint8_t>(p[0]) != kSetupMessageTag)
            throw EIpmiError("Invalid data received");
        if (p.size() < 2) throw EIpmiError("Not enough data received");
        if (p[1] != 0)
            throw EIpmiError("Host error (RAKP2): " + RmcpPlusStatusText(static_cast<uint8_t>(p[1])));
        // More than 55 bytes guarantees that the random and the GUID at p offsets 8..39 are
        // present. Whatever follows offset 40 is the BMC's key exchange code.
        if (u.Packet.size() <= 55) throw EIpmiError("Not enough data received");
        if (ReadLe32(p, 4) != consoleSid) throw EIpmiError("Invalid SID");
        const std::string bmcRandom = Bytes(p, 8, 16);
        bmcGuid_ = Bytes(p, 24, 16);
        const std::string code(p.substr(40));
        std::string userPart;
        userPart += static_cast<char>(role);
        userPart += static_cast<char>(user_.size());
        userPart += user_;
        std::string sids;
        AppendLe32(sids, consoleSid);
        AppendLe32(sids, bmcSid);
        if (auth != kAuthNone) {
            // The expected code length is 20 bytes for HMAC-SHA1 and 32 for any other
            // authentication algorithm.
            const size_t want = auth == kAuthHmacSha1 ? 20 : 32;
            if (code.size() != want)
                throw EIpmiError("Invalid key exchange code(2a) " + std::to_string(code.size()));
            // Checking the BMC's code proves that it knows the same password before any key
            // derived from that password is used.
            const std::string expected = RakpHmac(
                auth, password_, sids + consoleRandom + bmcRandom + bmcGuid_ + userPart);
            if (!SameDigest(expected, code))
                throw EIpmiError(auth == kAuthHmacSha1 ? "Invalid key exchange code(2)"
                                                       : "Invalid key exchange code(4)");
        }
        // The session integrity key comes from both randoms and the user part, keyed with the
        // password. RAKP 4 is checked against it, and K1 and K2 are derived from it.
        sik_ = RakpHmac(auth, password_, consoleRandom + bmcRandom + userPart);
        std::string consoleSidBytes;
        AppendLe32(consoleSidBytes, consoleSid);
        const std::string rakp3Code = RakpHmac(auth, password_, bmcRandom + consoleSidBytes + userPart);

        // RAKP 3 and 4
        a = Exchange(SetupPacket(ptRakp3, BuildRakp3(bmcSid, rakp3Code)), ptRakp4);
        // For RAKP 4, p must hold at least 8 bytes, so that the status and the console session id
        // can be read before the check value.
        if (a.size() <= 23) throw EIpmiError("Not enough data received");
        u = UnwrapPayload(codec_, a, ptRakp4);
        p = std::string_view(u.Packet).substr(kRmcpHeaderSize);
        if (p.empty() || static_cast<uint8_t>(p[0]) != kSetupMessageTag)
            throw EIpmiError("Invalid data received");
        if (p.size() < 8) throw EIpmiError("Not enough data received");
        // Status 15 gets a hint in front, because a wrong password surfaces first at this stage.
        if (p[1] != 0)
            throw EIpmiError(std::string(p[1] == 15 ? "Invalid password? " : "") +
                             "Host error (RAKP4): " + RmcpPlusStatusText(static_cast<uint8_t>(p[1])));
        if (ReadLe32(p, 4) != consoleSid) throw EIpmiError("Invalid SID");
        if (auth != kAuthNone) {
            // A BMC that leaves the check value out has not proved it knows the session key.
            const std::string icv(p.substr(8));
            const size_t want = auth == kAuthHmacSha1 ? 12 : 16;
            if (icv.size() != want)
                throw EIpmiError("Invalid key exchange code(4a) " + std::to_string(icv.size()));
            std::string bmcSidBytes;
            AppendLe32(bmcSidBytes, bmcSid);
            // The BMC's check value is HMAC(SIK, console random + BMC session id + GUID), cut to
            // 12 bytes for SHA1 and 16 otherwise. The value received must match that length
            // exactly.
            std::string expected = RakpHmac(auth, sik_, consoleRandom + bmcSidBytes + bmcGuid_);
            expected.resize(want);
            if (!SameDigest(expected, icv)) throw EIpmiError("Invalid key exchange code(4)");
        }

        sessionOpen_ = true;
        // The request sequence starts at 4 and rises by 4 per command in Command.
        requestSequence_ = 4;
        // K1 and K2 are derived only when integrity or confidentiality is in use. The AES key is
        // the first 16 bytes of K2.
        if (codec_.Integ != kIntegNone || codec_.Conf != kConfNone) {
            codec_.K1 = RakpHmac(auth, sik_, std::string(20, '\x01'));
            k2_ = RakpHmac(auth, sik_, std::string(20, '\x02'));
            codec_.AesKey = k2_.substr(0, 16);
        }
        codec_.SessionOpen = true;
        // Session messages are numbered from 1, while set-up messages went out with 0.
        codec_.SessionSequence = 1;
    } catch (const std::exception& e) {
        ErrorText = e.what();
        sessionOpen_ = false;
        codec_.SessionOpen = false;
        ClearKeys();
        return false;
    }
    GetDeviceId();
    return true;
}

// Whatever the answer, the session counts as closed afterwards and the keys are wiped. The result
// is true only when the completion byte at offset 22 is 0.
bool TIPMIClass::CloseSession() {
    bool ok = false;
    try {
        std::string data;
        AppendLe32(data, codec_.BmcSessionId);
        std::string packet;
        // The trailing NUL reserves the checksum byte, which Command fills in. The BMC session id
        // goes in as the command's data.
        const int32_t end = Command(packet, std::string("\x20\x18\x00\x00\x00\x3C", 6) + data + '\0');
        ok = AnswerByte(packet, end, 22) == 0;
    } catch (const std::exception& e) {
        ErrorText = e.what();
    }
    sessionOpen_ = false;
    codec_.SessionOpen = false;
    ClearKeys();
    return ok;
}

// With end 24, offset 22 is readable but offset 23 throws, because byte 23 would be the checksum.
uint8_t TIPMIClass::AnswerByte(const std::string& packet, int32_t end, size_t offset) const {
    // The last byte of a message is its checksum, never a data byte.
    if (end < 0 || offset + 1 >= static_cast<size_t>(end) || offset >= packet.size())
        throw EIpmiError("Not enough data received");
    return static_cast<uint8_t>(packet[offset]);
}

// The message layout is: byte 2 takes the checksum of bytes 0..1, byte 3 is set here, byte 4 takes
// the request sequence, byte 5 is the command, and the last byte takes the checksum of bytes 3 up
// to the byte before it. The return value is the length of the accepted answer, which callers pass
// to AnswerByte as end.
int32_t TIPMIClass::Command(std::string& packet, std::string message) {
    // At least six bytes are needed, so that the command byte at offset 5 exists alongside the
    // trailing checksum.
    if (message.size() <= 5) throw EIpmiError("invalid IPMI command");
    if (!sessionOpen_) throw EIpmiError("Session is not open");
    message[2] = static_cast<char>(IpmiChecksum(std::string_view(message).substr(0, 2)));
    message[3] = '\x81';
    const uint8_t rqSeq = requestSequence_;
    // The uint8_t wraps, so the sequence runs 4, 8, ..., 252, 0, 4, ...
    requestSequence_ = static_cast<uint8_t>(requestSequence_ + 4);
    message[4] = static_cast<char>(rqSeq);
    message.back() = static_cast<char>(
        IpmiChecksum(std::string_view(message).substr(3, message.size() - 4)));
    const uint8_t netFn = static_cast<uint8_t>(message[1]) >> 2;
    const uint8_t command = static_cast<uint8_t>(message[5]);
    const std::string out = WrapPayload(codec_, ptIpmiMessage, message, Random);

    std::string lastProblem;
    const bool ok = SendUntilAccepted(
        out,
        [&](const std::string& answer, std::string& problem) {
            if (answer.size() <= 7) {
                problem = "Not enough data received";
                return false;
            }
            TUnwrapped u;
            try {
                // An answer that fails to unwrap (a bad integrity check, say) is recorded as the
                // problem and passed over, instead of ending the wait.
                u = UnwrapPayload(codec_, answer, ptIpmiMessage);
            } catch (const EIpmiError& e) {
                problem = e.what();
                return false;
            }
            // Only the answer to this request counts: a late or repeated answer to an
            // earlier one would shift every reading that follows.
            const std::string& m = u.Packet;
            // An answer must carry the request's network function plus one, the same request
            // sequence and the same command.
            if (m.size() < 23 || (static_cast<uint8_t>(m[17]) >> 2) != netFn + 1 ||
                static_cast<uint8_t>(m[20]) != rqSeq || static_cast<uint8_t>(m[21]) != command) {
                // A more specific problem recorded earlier, such as an unwrap failure, is kept
                // rather than replaced by this generic one.
                if (problem.empty()) problem = "Invalid data received";
                return false;
            }
            // A non-zero session sequence seen among the last 32 answers marks a replayed or
            // duplicated datagram. It is dropped without recording a problem. Sequence 0 is never
            // tracked.
            if (u.Sequence != 0 &&
                std::find(seenSequences_.begin(), seenSequences_.end(), u.Sequence) !=
                    seenSequences_.end())
                return false;
            if (u.Sequence != 0) {
                seenSequences_.push_back(u.Sequence);
                if (seenSequences_.size() > 32) seenSequences_.pop_front();
            }
            packet = m;
            return true;
        },
        lastProblem);
    if (!ok) RaiseNoAnswer(lastProblem);
    return static_cast<int32_t>(packet.size());
}

bool TIPMIClass::GetDeviceId() {
    try {
        std::string packet;
        const int32_t end = Command(packet, std::string("\x20\x18\x00\x00\x00\x01\x00", 7));
        // An end of at least 35 leaves at least 11 data bytes before the checksum, so
        // deviceData_[6..8] always exist. For example, end 35 gives dataEnd 34 and 11 bytes taken.
        if (end < 35) throw EIpmiError("Cannot retrive device ID");
        const uint8_t cc = AnswerByte(packet, end, 22);
        if (cc != 0) {
            ErrorText = IpmiCompletionCodeText(cc);
            return false;
        }
        const size_t dataEnd = static_cast<size_t>(end) - 1;
        deviceData_ = packet.substr(23, std::min<size_t>(16, dataEnd - 23));
        // The manufacturer id is the 24-bit little-endian value in data bytes 6..8.
        manufacturer_ = static_cast<uint8_t>(deviceData_[6]) |
                        static_cast<uint8_t>(deviceData_[7]) << 8 |
                        static_cast<uint8_t>(deviceData_[8]) << 16;
        return true;
    } catch (const std::exception& e) {
        ErrorText = e.what();
        return false;
    }
}

bool TIPMIClass::GetChassisStatus(std::array<uint8_t, 12>& status) {
    try {
        std::string packet;
        Command(packet, std::string("\x20\x18\x00\x00\x00\x01\x00", 7));
        // The completion byte is at 22 and the data starts at 23. Reading bytes 23..25 needs an
        // end of at least 27.
        const int32_t end = Command(packet, std::string("\x20\x00\x00\x00\x00\x01\x00", 7));
        const uint8_t cc = AnswerByte(packet, end, 22);
        if (cc != 0) {
            ErrorText = "Cannot retrive chassis status: " + IpmiCompletionCodeText(cc);
            return false;
        }
        const uint8_t d0 = AnswerByte(packet, end, 23);
        const uint8_t d1 = AnswerByte(packet, end, 24);
        const uint8_t d2 = AnswerByte(packet, end, 25);
        // Byte 0 yields five single-bit flags and a two-bit field from bits 5..6, byte 1 is kept
        // whole and byte 2 yields four flags. The last element is byte 26 only when end exceeds
        // 27; with end 27 that byte is the checksum, so 0 is stored instead.
        status = {static_cast<uint8_t>(d0 & 1),
                  static_cast<uint8_t>((d0 >> 1) & 1),
                  static_cast<uint8_t>((d0 >> 2) & 1),
                  static_cast<uint8_t>((d0 >> 3) & 1),
                  static_cast<uint8_t>((d0 >> 4) & 1),
                  static_cast<uint8_t>((d0 >> 5) & 3),
                  d1,
                  static_cast<uint8_t>(d2 & 1),
                  static_cast<uint8_t>((d2 >> 1) & 1),
                  static_cast<uint8_t>((d2 >> 2) & 1),
                  static_cast<uint8_t>((d2 >> 3) & 1),
                  static_cast<uint8_t>(end > 27 ? packet[26] : 0)};
        return true;
    } catch (const std::exception& e) {
        // The session stays open on the BMC whatever went wrong here: Close Session must
        // still go out, so the open flag stays as it is.
        ErrorText = e.what();
        return false;
    }
}

}  // namespace jov

#include "probes/dhcp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "net/net_helpers.h"
#include "net/peer_answer.h"
#include "net/request_deadline.h"
#include "net/sync_socket.h"
#include "probes/dhcp_client_port.h"
#include "probes/probe_socket.h"

namespace jov {

namespace {

constexpr size_t kOptionsStart = 240;
constexpr char kDefaultMac[] = "00-0c-6e-8c-d4-61";
constexpr char kVendorClass[] = "MSFT 5.0";
constexpr uint8_t kRequestedParameters[] = {1, 3, 6, 12, 15, 54};

uint32_t ReadU32(std::string_view bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    return value;
}

std::string SocketErrorText(int32_t code, int error) {
    return EDaxSyncSockError(code, error, OSErrorText(error)).what();
}

// The address this host sends from toward the server (host order): the one the server can
// answer, whichever interface the default route, if any, leaves by. 0 when there is no route.
uint32_t LocalAddressTowardServer(uint32_t server) {
    uint32_t address = 0;
    return LocalAddressToward(IPv4ToText(htonl(server)), address) ? ntohl(address) : 0;
}

}  // namespace

void BuildDhcpPacket(TPduBuffer& buffer, uint8_t messageType, uint32_t xid,
                     uint32_t serverAddress, uint32_t clientAddress, const TDhcpMac& mac,
                     uint8_t hardwareLength, std::string_view hostName) {
    buffer.Clear();
    PutPduInt(buffer, 1, 1);  // BOOTREQUEST
    PutPduInt(buffer, 1, 1);  // Ethernet
    PutPduInt(buffer, hardwareLength, 1);
    PutPduInt(buffer, 0, 1);  // hops
    PutPduInt(buffer, xid, 4);
    PutPduInt(buffer, 0, 2);  // secs
    // The ACK to a REQUEST goes to the requested address and our MAC unless we ask for a
    // broadcast: this host has neither (RFC 2131 4.1), so it asks.
    PutPduInt(buffer, messageType == kDhcpRequestType ? kDhcpBroadcastFlag : 0, 2);
    PutPduInt(buffer, messageType == kDhcpRequestType ? 0 : clientAddress, 4);
    PutPduInt(buffer, 0, 4);  // yiaddr
    PutPduInt(buffer, 0, 4);  // siaddr
    PutPduInt(buffer, 0, 4);  // giaddr
    PutPduBytes(buffer, mac.data(), mac.size());
    buffer.Pos = 236;  // the rest of chaddr, sname and file stay zero
    PutPduInt(buffer, kDhcpMagicCookie, 4);

    PutPduInt(buffer, 53, 1);
    PutPduInt(buffer, 1, 1);
    PutPduInt(buffer, messageType, 1);

    PutPduInt(buffer, 61, 1);
    PutPduInt(buffer, 7, 1);
    PutPduInt(buffer, 1, 1);
    PutPduBytes(buffer, mac.data(), mac.size());

    if (messageType == kDhcpRequestType) {
        PutPduInt(buffer, 50, 1);
        PutPduInt(buffer, 4, 1);
        PutPduInt(buffer, clientAddress, 4);
    }
    if (messageType == kDhcpInformType) {
        // The option length is one byte; a longer name is cut rather than mis-sized.
        const std::string_view name = hostName.substr(0, 255);
        PutPduInt(buffer, 12, 1);
        PutPduInt(buffer, static_cast<uint32_t>(name.size()), 1);
        PutPduText(buffer, name);
    } else {
        PutPduInt(buffer, 54, 1);
        PutPduInt(buffer, 4, 1);
        PutPduInt(buffer, serverAddress, 4);
    }

    PutPduInt(buffer, 60, 1);
    PutPduInt(buffer, sizeof kVendorClass - 1, 1);
    PutPduText(buffer, kVendorClass);

    if (messageType != kDhcpReleaseType) {
        PutPduInt(buffer, 55, 1);
        PutPduInt(buffer, sizeof kRequestedParameters, 1);
        PutPduBytes(buffer, kRequestedParameters, sizeof kRequestedParameters);
    }
    PutPduInt(buffer, 255, 1);
}

bool FindDhcpOption(std::string_view packet, uint8_t code, std::string_view& value) {
    if (packet.size() < kOptionsStart) return false;
    size_t pos = kOptionsStart;
    while (pos < packet.size()) {
        const uint8_t option = static_cast<uint8_t>(packet[pos]);
        if (option == 255) return false;
        if (option == 0) {  // pad
            ++pos;
            continue;
        }
        if (pos + 2 > packet.size()) return false;
        const size_t length = static_cast<uint8_t>(packet[pos + 1]);
        if (pos + 2 + length > packet.size()) return false;
        if (option == code) {
            value = packet.substr(pos + 2, length);
            return true;
        }
        pos += 2 + length;
    }
    return false;
}

bool CheckDhcpReply(std::string_view packet, uint32_t xid, uint8_t& messageType) {
    messageType = 0;
    std::string_view type;
    if (FindDhcpOption(packet, 53, type) && type.size() == 1) {
        messageType = static_cast<uint8_t>(type[0]);
    }
    return packet.size() >= kOptionsStart && static_cast<uint8_t>(packet[0]) == 2 &&
           ReadU32(packet, 4) == xid && ReadU32(packet, 236) == kDhcpMagicCookie;
}

TDHCPClass::TDHCPClass(std::string server, uint16_t port, const RandomSource& random)
    : Server(std::move(server)), Port(port) {
    uint8_t bytes[4];
    random(bytes, sizeof bytes);
    TransactionId = ReadU32(std::string_view(reinterpret_cast<const char*>(bytes), 4), 0);
    SetTimeout(Timeout);
    SetMac(kDefaultMac);
}

void TDHCPClass::SetTimeout(int32_t ms) {
    Timeout = ms;
    // In milliseconds: whole seconds would make every limit under 500 ms end the wait at once.
    OverallLimit = std::chrono::milliseconds(2 * static_cast<int64_t>(ms));
}

bool TDHCPClass::SetMac(std::string_view text) {
    TDhcpMac mac{};
    if (text.size() != 17) return false;
    for (size_t i = 0; i < 6; ++i) {
        if (i > 0 && text[3 * i - 1] != '-') return false;
        unsigned value = 0;
        for (size_t k = 0; k < 2; ++k) {
            const char c = text[3 * i + k];
            const int digit = std::isxdigit(static_cast<unsigned char>(c))
                                  ? (std::isdigit(static_cast<unsigned char>(c))
                                         ? c - '0'
                                         : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10)
                                  : -1;
            if (digit < 0) return false;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        mac[i] = static_cast<uint8_t>(value);
    }
    Mac = mac;
    return true;
}

void TDHCPClass::Run() {
    Done = false;
    ErrorText.clear();

    const int32_t server = ResolveFirstIPv4(Server);
    if (server == -1) {
        ErrorText = SyncSockErrorText(kSockResolveError);
        Status = dsUnresolved;
        return;
    }
    uint32_t client = 0;
    if (!InformMode && !RequestedAddress.empty()) {
        const int32_t requested = ResolveFirstIPv4(RequestedAddress);
        if (requested == -1) {
            ErrorText = "Cannot resolve the requested address";
            Status = dsRequestUnresolved;
            return;
        }
        client = static_cast<uint32_t>(requested);
    } else {
        client = LocalAddress ? LocalAddress(static_cast<uint32_t>(server))
                              : LocalAddressTowardServer(static_cast<uint32_t>(server));
    }

    sockaddr_storage serverAddress{};
    auto& to = reinterpret_cast<sockaddr_in&>(serverAddress);
    to.sin_family = AF_INET;
    to.sin_port = htons(Port);
    to.sin_addr.s_addr = htonl(static_cast<uint32_t>(server));

    // Registered on the shared port before the request goes out, so the answer finds us.
    TDhcpPortLease port(LocalPort, TransactionId, Mac, serverAddress);
    if (port.OpenError() != 0) {
        ErrorText = SocketErrorText(port.OpenError(), port.OpenErrno());
        Status = dsLocalError;
        return;
    }

    const std::string hostName = HostName ? HostName() : LocalHostName();
    TPduBuffer packet;
    BuildDhcpPacket(packet, InformMode ? kDhcpInformType : kDhcpRequestType, TransactionId,
                    static_cast<uint32_t>(server), client, Mac, 6, hostName);
    if (const int error = port.Send(packet.Data.data(), packet.Pos, serverAddress); error != 0) {
        ErrorText = SocketErrorText(kSockSendError, error);
        return;
    }
    const auto start = TProbeClock::now();
    // Answers to other transactions tell the check nothing new after the first until its
    // overall limit has passed, when the next one ends it: a server flooding them wakes it
    // twice, not once for each.
    port.QuietOthersUntil(start + OverallLimit);

    while (!Done) {
        TDhcpDatagram datagram;
        if (!port.Wait(CapToRequestDeadline(std::max(Timeout, 1)), datagram)) {
            NoteWaitTimedOut();
            ErrorText = "Confirmation packet was not received";
            return;
        }
        if (datagram.Error != 0) {
            ErrorText = SocketErrorText(kSockReadError, datagram.Error);
            return;
        }
        if (TProbeClock::now() - start > OverallLimit) {
            // Replies to other transactions until the end: this one waited in vain.
            NoteWaitTimedOut();
            Status = dsNoReply;
            ReplyType = kDhcpNakType;
            Done = true;
            break;
        }
        // Only the server asked is heard out.
        if (!SameSockAddr(datagram.From, serverAddress)) continue;
        NotePeerSentPart();
        Status = dsMismatch;
        // Only this transaction's reply answers the check; the server's replies to other
        // clients show it is there, and nothing more.
        if (CheckDhcpReply(datagram.Bytes, TransactionId, ReplyType)) {
            NotePeerAnswered();
            Status = dsMatched;
            Done = true;
        }
    }

    if (!InformMode && Status == dsMatched && ReplyType == kDhcpAckType) {
        BuildDhcpPacket(packet, kDhcpReleaseType, TransactionId, static_cast<uint32_t>(server),
                        client, Mac, 6, hostName);
        port.Send(packet.Data.data(), packet.Pos, serverAddress);
    }
}

}  // namespace jov

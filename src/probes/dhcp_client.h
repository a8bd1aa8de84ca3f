// Checks that a DHCP server answers: one DHCPINFORM or DHCPREQUEST from UDP port 68 to the
// server, a wait for the BOOTREPLY with our transaction id from that server, and after an
// ACK to a REQUEST the address handed back with a DHCPRELEASE.
//
// The socket on port 68 is shared by every running check (dhcp_client_port.h) and not
// connected: a server answers a client without an address by broadcast (a DHCPNAK always),
// and Linux hands a connected socket only what comes from its peer's address.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/cipher_helpers.h"
#include "probes/pdu_buffer.h"

namespace jov {

using TDhcpMac = std::array<uint8_t, 6>;

inline constexpr uint8_t kDhcpRequestType = 3;
inline constexpr uint8_t kDhcpAckType = 5;
inline constexpr uint8_t kDhcpNakType = 6;
inline constexpr uint8_t kDhcpReleaseType = 7;
inline constexpr uint8_t kDhcpInformType = 8;

inline constexpr uint32_t kDhcpMagicCookie = 0x63825363;
inline constexpr uint16_t kDhcpServerPort = 67;
inline constexpr uint16_t kDhcpClientPort = 68;
inline constexpr uint16_t kDhcpBroadcastFlag = 0x8000;

// Builds a BOOTREQUEST of the message type. Addresses are IPv4 in host order. ciaddr is the
// client address except in a DHCPREQUEST (there the address goes in option 50, and the
// broadcast flag is set, since the answer cannot reach an address we do not hold); a DHCPINFORM
// names the host (option 12, cut to 255 bytes), the others the server (option 54).
void BuildDhcpPacket(TPduBuffer& buffer, uint8_t messageType, uint32_t xid,
                     uint32_t serverAddress, uint32_t clientAddress, const TDhcpMac& mac,
                     uint8_t hardwareLength, std::string_view hostName);

// The value of the first option with this code; false when the packet has no options area
// or the option is missing or runs past the bytes received.
bool FindDhcpOption(std::string_view packet, uint8_t code, std::string_view& value);

// True for a BOOTREPLY with this xid and the magic cookie. messageType gets the packet's
// DHCP message type (option 53; 0 when there is none) whether it matches or not.
bool CheckDhcpReply(std::string_view packet, uint32_t xid, uint8_t& messageType);

class TDHCPClass {
public:
    // The transaction id is drawn from `random` once for every packet of the object.
    TDHCPClass(std::string server, uint16_t port, const RandomSource& random = SystemRandom());
    virtual ~TDHCPClass() = default;

    // The time limit of each receive; the whole wait ends after twice that.
    void SetTimeout(int32_t ms);
    // Six groups of two hex digits separated by "-".
    bool SetMac(std::string_view text);
    // Does the exchange; the outcome is in Status, ReplyType and ErrorText.
    void Run();

    // Outcomes of Run.
    enum : uint8_t {
        dsMatched = 0,    // ReplyType holds the answer's message type
        dsNoReply = 1,    // nothing in time, or the whole wait ran out (ReplyType 6)
        dsMismatch = 2,   // the last packet from the server did not match
        dsUnresolved = 3,        // the server name did not resolve
        dsRequestUnresolved = 4, // the requested address did not resolve; nothing was sent
        dsLocalError = 5         // port 68 could not be opened here; nothing was sent
    };

    std::string Server;
    uint16_t Port;
    std::string RequestedAddress;
    TDhcpMac Mac{};
    uint32_t TransactionId = 0;
    int32_t Timeout = 5000;
    std::string ErrorText;
    bool Done = false;
    uint8_t ReplyType = 0;
    uint8_t Status = dsNoReply;
    std::chrono::milliseconds OverallLimit{10000};
    bool InformMode = true;

    // Where this machine comes in; the system's unless a test sets them.
    uint16_t LocalPort = kDhcpClientPort;
    std::function<std::string()> HostName;   // empty: LocalHostName
    // Host order, given the server's address; empty: the local address toward the server.
    std::function<uint32_t(uint32_t server)> LocalAddress;
};

}  // namespace jov

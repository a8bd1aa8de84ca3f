// Checks a DICOM node with the Verification service: open an association, send a C-ECHO
// request, wait for the answer, release. A minimal client of the DICOM upper layer over one
// TCP connection. Every PDU read is exact and bounded: at most 8192 bytes after its header,
// and each wait for PDUs ends at its time limit however the node drips its bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "net/sync_socket.h"
#include "probes/pdu_buffer.h"

namespace jov {

// Longest PDU body taken.
inline constexpr uint32_t kMaxPduBody = 8192;

// A reject, abort or malformed PDU from the node.
class EDiCOMSendError : public std::runtime_error {
public:
    // The message is the code's text, then "; " and the detail when there is one.
    EDiCOMSendError(int32_t code, const std::string& detail);
    int32_t Code;
};

inline constexpr int32_t kDicomAbort = -2;
inline constexpr int32_t kDicomRejected = -3;
inline constexpr int32_t kDicomInvalidPacket = -4;

// ---- PDUs sent ----

void BuildAssociateRq(TPduBuffer& buffer, std::string_view calledAE, std::string_view callingAE);
void BuildEchoRq(TPduBuffer& buffer);
void BuildReleaseRq(TPduBuffer& buffer);

// ---- PDUs received ----

struct TPduHeader {
    uint8_t Type = 0;
    uint32_t Length = 0;  // bytes after the 6-byte header
};

// The header of the next PDU; EDiCOMSendError -4 for a type of 0 or above 7 or a length
// above 8192.
TPduHeader ReadPduHeader(std::string_view header);

enum TPduEvent : uint8_t {
    peAssociated,  // A-ASSOCIATE-AC
    peData,        // P-DATA-TF (its content is not examined)
    peReleaseRq,   // A-RELEASE-RQ from the node
    peReleased     // A-RELEASE-RP
};

// What a whole PDU means for the dialogue; EDiCOMSendError for a reject (-3), an abort (-2),
// an unexpected A-ASSOCIATE-RQ or a reject or abort too short to hold its reason (-4).
TPduEvent InterpretPdu(uint8_t type, std::string_view body);

// ---- The client ----

class TDiCOMEcho {
public:
    TDiCOMEcho(std::string host, uint16_t port);
    virtual ~TDiCOMEcho();
    TDiCOMEcho(const TDiCOMEcho&) = delete;
    TDiCOMEcho& operator=(const TDiCOMEcho&) = delete;

    // Above 0: the connect, read and echo time limits.
    void SetTimeout(int32_t ms);
    void Associate(std::string_view callingAE, std::string_view calledAE);
    void Echo();
    void Release();
    bool Connect();
    void Disconnect();
    // Reads one whole PDU within the deadline and acts on it.
    void ReadPdu(std::chrono::steady_clock::time_point deadline);

    std::string Host;
    uint16_t Port;
    bool Associated = false;
    int32_t ReadTimeout = 5000;
    int32_t ConnectTimeout = 0;  // 0: a plain blocking connect
    bool Answered = false;
    int32_t EchoTimeout = 5000;
    std::string ErrorText;
    bool Connected = false;

private:
    void Send(const TPduBuffer& buffer);
    void ReadExact(void* buffer, size_t length, std::chrono::steady_clock::time_point deadline);

    TSyncSocket socket_{1};
};

// Result: 1 the echo was answered; 8 connected, but rejected, aborted or unanswered; 2 no TCP
// connection; 3 an unexpected failure; 4 the host did not resolve. errorText says why.
int32_t DicomEcho(const std::string& host, uint16_t port, int32_t timeoutMs,
                  std::string_view calledAE, std::string_view callingAE, std::string& errorText);

}  // namespace jov

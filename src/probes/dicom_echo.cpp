/*
 * Checks a DICOM peer with a verification exchange over TCP. DicomEcho resolves the host;
 * TDiCOMEcho then connects, sends an association request, waits for the accept, sends one
 * C-ECHO-RQ data PDU, waits for a data PDU back and releases. Every PDU received goes through
 * ReadPdu: it reads the six-byte header, checks it with ReadPduHeader, reads the body, and passes
 * it to InterpretPdu, which returns an event or throws EDiCOMSendError for a reject or abort.
 * Associated and Answered are the flags that the loops in Associate, Echo and Release wait on,
 * each loop under one deadline shared by all its reads.
 */
#include "probes/dicom_echo.h"

#include <algorithm>
#include <chrono>

#include "net/net_helpers.h"
#include "net/peer_answer.h"

namespace jov {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kApplicationContext[] = "1.2.840.10008.3.1.1.1";
constexpr char kVerificationSopClass[] = "1.2.840.10008.1.1";
constexpr char kImplicitLittleEndian[] = "1.2.840.10008.1.2";
constexpr char kImplementationClassUid[] = "1.2.276.0.723001";
constexpr char kImplementationVersion[] = "MARLVUE_DICOMER_0.0.1";
// The largest PDU we offer to take, sent as the four-byte value of the hand-built 0x51 user
// information sub-item.
constexpr uint32_t kProposedMaxPdu = 16384;

// One presentation data value: the C-ECHO-RQ command set in implicit VR little endian.
constexpr uint8_t kEchoRequestValue[74] = {
    0x00, 0x00, 0x00, 0x46, 0x01, 0x03,
    // (0000,0000) command group length 56
    0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x38, 0x00, 0x00, 0x00,
    // (0000,0002) affected SOP class UID, padded with a zero byte
    0x00, 0x00, 0x02, 0x00, 0x12, 0x00, 0x00, 0x00, '1', '.', '2', '.', '8', '4', '0', '.', '1',
    '0', '0', '0', '8', '.', '1', '.', '1', 0x00,
    // (0000,0100) command field: C-ECHO-RQ
    0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x30, 0x00,
    // (0000,0110) message id 1
    0x00, 0x00, 0x10, 0x01, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00,
    // (0000,0800) data set type: none
    0x00, 0x00, 0x00, 0x08, 0x02, 0x00, 0x00, 0x00, 0x01, 0x01};

// The three known codes get fixed texts; any other code n reads "DICOM error n".
std::string DicomCodeText(int32_t code) {
    switch (code) {
        case kDicomAbort:
            return "A-ABORT service recieved";
        case kDicomRejected:
            return "ASSOCIATE_RJ service recieved";
        case kDicomInvalidPacket:
            return "Invalid packet retrieved";
        default:
            return "DICOM error " + std::to_string(code);
    }
}

// Text for an association reject's source and reason bytes; a pair not listed here, such as source
// 1 with reason 1, gives "No reason".
std::string RejectReason(uint8_t source, uint8_t reason) {
    if (source == 1) {
        if (reason == 2) return "Application Context Name Not Supported";
        if (reason == 3) return "Calling AE Title Not Recognized";
        if (reason == 7) return "Called AE Title Not Recognized";
    } else if (source == 2) {
        if (reason == 2) return "Protocol Version Not Supported";
    } else if (source == 3) {
        if (reason == 1) return "Temporary Congestion";
        if (reason == 2) return "Local Limit Exceeded";
    }
    return "No reason";
}

// Only source 2 has named reasons; reason 3, or any reason from another source, gives "No reason".
std::string AbortReason(uint8_t source, uint8_t reason) {
    if (source == 2) {
        switch (reason) {
            case 1:
                return "Unrecognized PDU";
            case 2:
                return "Unexpected PDU";
            case 4:
                return "Unrecognized PDU parameter";
            case 5:
                return "Unexpected PDU parameter";
            case 6:
                return "Invalid PDU parameter value";
            default:
                break;
        }
    }
    return "No reason";
}

}  // namespace

// The message is the code's text, followed by "; " and the detail only when a detail is given;
// Code keeps the number for callers.
EDiCOMSendError::EDiCOMSendError(int32_t code, const std::string& detail)
    : std::runtime_error(detail.empty() ? DicomCodeText(code) : DicomCodeText(code) + "; " + detail),
      Code(code) {}

// ---- PDUs sent ----

void BuildAssociateRq(TPduBuffer& buffer, std::string_view calledAE, std::string_view callingAE) {
    buffer.Clear();
    PutPduInt(buffer, 1, 1);
    PutPduInt(buffer, 0, 1);
    PutPduInt(buffer, 0, 4);  // length, set at the end
    PutPduInt(buffer, 1, 2);  // protocol version
    PutPduInt(buffer, 0, 2);
    PutPduText(buffer, PadAeTitle(calledAE, 16));
    PutPduText(buffer, PadAeTitle(callingAE, 16));
    // The 32 zero bytes end the fixed part of the request; the variable items follow.
    const uint8_t reserved[32] = {};
    PutPduBytes(buffer, reserved, sizeof reserved);

    PutPduItem(buffer, 0x10, kApplicationContext);

    // Built in a buffer of its own so that PutPduItem can write it as one length-prefixed item
    // 0x20: context id 1, three reserved bytes, then the abstract syntax (0x30) and the transfer
    // syntax (0x40).
    TPduBuffer syntaxes;
    PutPduInt(syntaxes, 1, 1);  // presentation context id
    PutPduInt(syntaxes, 0, 3);
    PutPduItem(syntaxes, 0x30, kVerificationSopClass);
    PutPduItem(syntaxes, 0x40, kImplicitLittleEndian);
    PutPduItem(buffer, 0x20, syntaxes.Written());

    // The maximum-length sub-item is written field by field (type, reserved byte, length 4,
    // value), the two text sub-items through PutPduItem, and the whole is wrapped as item 0x50.
    TPduBuffer user;
    PutPduInt(user, 0x51, 1);
    PutPduInt(user, 0, 1);
    PutPduInt(user, 4, 2);
    PutPduInt(user, kProposedMaxPdu, 4);
    PutPduItem(user, 0x52, kImplementationClassUid);
    PutPduItem(user, 0x55, kImplementationVersion);
    PutPduItem(buffer, 0x50, user.Written());

    SetPduLength(buffer);
}

// A type 4 data PDU whose body is the fixed table, copied unchanged.
void BuildEchoRq(TPduBuffer& buffer) {
    buffer.Clear();
    PutPduInt(buffer, 4, 1);
    PutPduInt(buffer, 0, 1);
    PutPduInt(buffer, 0, 4);
    PutPduBytes(buffer, kEchoRequestValue, sizeof kEchoRequestValue);
    SetPduLength(buffer);
}

// Type 4 release request: the header, then a body of four reserved zero bytes.
void BuildReleaseRq(TPduBuffer& buffer) {
    buffer.Clear();
    PutPduInt(buffer, 5, 1);
    PutPduInt(buffer, 0, 1);
    PutPduInt(buffer, 0, 4);
    PutPduInt(buffer, 0, 4);
    SetPduLength(buffer);
}

// ---- PDUs received ----

TPduHeader ReadPduHeader(std::string_view header) {
    // Bytes 2 to 5 are a big-endian length: for example 00 00 00 44 gives Length 68. Types outside
    // 1 to 7 and lengths over kMaxPduBody are rejected here, before any body is read.
    if (header.size() < 6) throw EDiCOMSendError(kDicomInvalidPacket, "");
    TPduHeader out;
    out.Type = static_cast<uint8_t>(header[0]);
    if (out.Type == 0 || out.Type > 7) throw EDiCOMSendError(kDicomInvalidPacket, "");
    for (size_t i = 2; i < 6; ++i) out.Length = (out.Length << 8) | static_cast<uint8_t>(header[i]);
    if (out.Length > kMaxPduBody) throw EDiCOMSendError(kDicomInvalidPacket, "");
    return out;
}

// Types 2, 4, 5 and 6 become events without the body being read. Types 3 and 7 always throw. Type
// 1 passes the header check but also throws, as invalid.
TPduEvent InterpretPdu(uint8_t type, std::string_view body) {
    switch (type) {
        case 2:
            return peAssociated;
        case 4:
            return peData;
        case 5:
            return peReleaseRq;
        case 6:
            return peReleased;
        default:
            break;
    }
    if (type != 3 && type != 7) throw EDiCOMSendError(kDicomInvalidPacket, "");
    // Reserved, result (reserved in an abort), source and reason.
    if (body.size() < 4) throw EDiCOMSendError(kDicomInvalidPacket, "");
    // The four bytes are copied into a buffer so that GetPduInt can read them; the first two are
    // read and discarded.
    TPduBuffer fields;
    PutPduText(fields, body.substr(0, 4));
    fields.Pos = 0;
    GetPduInt(fields, 1);
    GetPduInt(fields, 1);
    const auto source = static_cast<uint8_t>(GetPduInt(fields, 1));
    const auto reason = static_cast<uint8_t>(GetPduInt(fields, 1));
    if (type == 3) {
        throw EDiCOMSendError(kDicomRejected, "Reason: " + RejectReason(source, reason));
    }
    throw EDiCOMSendError(kDicomAbort, "Reason: " + AbortReason(source, reason));
}

// ---- The client ----

TDiCOMEcho::TDiCOMEcho(std::string host, uint16_t port) : Host(std::move(host)), Port(port) {}

TDiCOMEcho::~TDiCOMEcho() {
    Disconnect();
}

// A zero or negative value keeps all three limits as they were.
void TDiCOMEcho::SetTimeout(int32_t ms) {
    if (ms <= 0) return;
    ConnectTimeout = ms;
    ReadTimeout = ms;
    EchoTimeout = ms;
}

// Any earlier socket is closed first. On failure, ErrorText takes the socket's last error text, or
// else the exception's message.
bool TDiCOMEcho::Connect() {
    Connected = false;
    socket_.Close();
    try {
        socket_.Connect(Host, Port, 0, ConnectTimeout);
        Connected = true;
    } catch (const EDaxSyncSockError& e) {
        ErrorText = socket_.GetLastErrorText();
        if (ErrorText.empty()) ErrorText = e.what();
    }
    return Connected;
}

void TDiCOMEcho::Disconnect() {
    socket_.Close();
}

void TDiCOMEcho::Send(const TPduBuffer& buffer) {
    socket_.SendBuffer(buffer.Data.data(), buffer.Pos, std::max(ReadTimeout, 1));
}

// Every receive is limited to what is left of the shared deadline, rounded up: 0.4 ms left becomes
// 1 ms, not 0. A receive of 0 bytes, meaning the peer closed, is raised as a read error.
void TDiCOMEcho::ReadExact(void* buffer, size_t length, Clock::time_point deadline) {
    auto* p = static_cast<char*>(buffer);
    size_t got = 0;
    while (got < length) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        // The socket's 0 means no limit, so a spent deadline must not reach it.
        if (left.count() <= 0) socket_.RaiseError(kSockReadError, 0);
        const int32_t n = socket_.RecvBuffer(p + got, length - got,
                                             static_cast<int32_t>(std::min<int64_t>(left.count(), INT32_MAX)));
        if (n == 0) socket_.RaiseError(kSockReadError, 0);
        got += static_cast<size_t>(n);
    }
}

void TDiCOMEcho::ReadPdu(Clock::time_point deadline) {
    char header[6];
    ReadExact(header, sizeof header, deadline);
    const TPduHeader h = ReadPduHeader(std::string_view(header, sizeof header));
    TPduBuffer body;
    // h.Length is bounded by kMaxPduBody, as ReadPduHeader checked.
    ReadExact(body.Data.data(), h.Length, deadline);
    const std::string_view bytes(reinterpret_cast<const char*>(body.Data.data()), h.Length);
    const TPduEvent what = InterpretPdu(h.Type, bytes);
    // A whole answer PDU completes an exchange (association, echo, release); the peer's own
    // release request answers nothing.
    if (what != peReleaseRq) NotePeerAnswered();
    switch (what) {
        case peAssociated:
            Associated = true;
            break;
        case peData:
            Answered = true;
            break;
        case peReleaseRq:
            break;
        case peReleased:
            Associated = false;
            break;
    }
}

// An earlier association is released first. All reads share one ReadTimeout deadline, and PDUs
// read before the accept are consumed. A reject, an abort or a timeout is caught here: the socket
// is closed and ErrorText gets the message, so the caller sees Connected false.
void TDiCOMEcho::Associate(std::string_view callingAE, std::string_view calledAE) {
    if (Associated) Release();
    if (!Connect()) return;
    try {
        TPduBuffer request;
        BuildAssociateRq(request, calledAE, callingAE);
        Send(request);
        const auto deadline = Clock::now() + std::chrono::milliseconds(ReadTimeout);
        while (!Associated) ReadPdu(deadline);
    } catch (const std::exception& e) {
        Disconnect();
        ErrorText = e.what();
    }
}

// Any data PDU counts as the answer; its command set is not examined. A read error, including the
// deadline running out, and a reject or abort end the wait with ErrorText set and Answered false.
// Other socket errors and other exceptions are rethrown after ErrorText is set.
void TDiCOMEcho::Echo() {
    Answered = false;
    try {
        TPduBuffer request;
        BuildEchoRq(request);
        Send(request);
        const auto deadline = Clock::now() + std::chrono::milliseconds(EchoTimeout);
        while (!Answered) ReadPdu(deadline);
    } catch (const EDaxSyncSockError& e) {
        if (e.Code == kSockReadError) {
            ErrorText = "Message has not been confirmed";
            return;
        }
        ErrorText = e.what();
        throw;
    } catch (const EDiCOMSendError& e) {
        ErrorText = e.what();
    } catch (const std::exception& e) {
        ErrorText = e.what();
        throw;
    }
}

// Errors during release are swallowed and Associated is cleared, so the socket is always closed.
void TDiCOMEcho::Release() {
    if (Associated) {
        try {
            TPduBuffer request;
            BuildReleaseRq(request);
            Send(request);
            const auto deadline = Clock::now() + std::chrono::milliseconds(ReadTimeout);
            while (Associated) ReadPdu(deadline);
        } catch (const std::exception&) {
            Associated = false;
        }
    }
    Disconnect();
}

// Results: 4 when the host does not resolve, 2 when the connection fails, 8 when connected but
// with no association or no answer, 1 when the echo is answered, and 3 when an exception escapes,
// such as a rethrown socket error from Echo. errorText stays empty on 1.
int32_t DicomEcho(const std::string& host, uint16_t port, int32_t timeoutMs,
                  std::string_view calledAE, std::string_view callingAE, std::string& errorText) {
    errorText.clear();
    const std::string address = ResolveToAddrText(host, 0);
    if (address.empty()) return 4;
    int32_t result = 3;
    TDiCOMEcho client(address, port);
    client.SetTimeout(timeoutMs);
    try {
        client.Associate(callingAE, calledAE);
        if (client.Associated) {
            client.Echo();
            if (client.Answered) {
                result = 1;
            } else {
                result = 8;
                errorText = client.ErrorText;
            }
            // Released whether or not the echo was answered.
            client.Release();
        } else {
            // Connected is cleared on every failure in Associate, so it is true here only if no
            // exception reached Associate's handler while Associated stayed false.
            result = client.Connected ? 8 : 2;
            errorText = client.ErrorText;
        }
    } catch (const std::exception& e) {
        result = 3;
        errorText = e.what();
    }
    return result;
}

}  // namespace jov

// SNMP messages of versions 1, 2c and 3 in BER, with the user-based security model of
// SNMPv3 (HMAC-MD5-96 / HMAC-SHA-96 authentication, DES, triple-DES and AES-128 privacy).
// Pure code: bytes in, bytes out. Clock and randomness are injectable so that tests can
// pin every byte of a message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/cipher_helpers.h"

namespace jov {

// ASN.1 identifier octets.
inline constexpr int32_t ASN1_BOOL = 1;
inline constexpr int32_t ASN1_INT = 2;
inline constexpr int32_t ASN1_OCTSTR = 4;
inline constexpr int32_t ASN1_NULL = 5;
inline constexpr int32_t ASN1_OBJID = 6;
inline constexpr int32_t ASN1_ENUM = 10;
inline constexpr int32_t ASN1_SEQ = 48;
inline constexpr int32_t ASN1_IPADDR = 64;
inline constexpr int32_t ASN1_COUNTER = 65;
inline constexpr int32_t ASN1_GAUGE = 66;
inline constexpr int32_t ASN1_TIMETICKS = 67;
inline constexpr int32_t ASN1_OPAQUE = 68;
inline constexpr int32_t ASN1_COUNTER64 = 70;
inline constexpr int32_t ASN1_UINTEGER32 = 71;
inline constexpr int32_t ASN1_NOSUCHOBJECT = 128;
inline constexpr int32_t ASN1_NOSUCHINSTANCE = 129;
inline constexpr int32_t ASN1_ENDOFMIBVIEW = 130;

// PDU types.
inline constexpr int32_t PDUGetRequest = 160;
inline constexpr int32_t PDUGetNextRequest = 161;
inline constexpr int32_t PDUGetResponse = 162;
inline constexpr int32_t PDUSetRequest = 163;
inline constexpr int32_t PDUTrap = 164;
inline constexpr int32_t PDUGetBulkRequest = 165;
inline constexpr int32_t PDUTrapV2 = 167;
inline constexpr int32_t PDUReport = 168;

// Largest BER length the decoder accepts; anything above is a broken or hostile packet.
inline constexpr uint64_t kAsnMaxLength = 1048576;

enum TV3Flags : uint8_t { NoAuthNoPriv, AuthNoPriv, AuthPriv };
enum TV3Auth : uint8_t { AuthMD5, AuthSHA1 };
enum TV3Priv : uint8_t { PrivDES, Priv3DES, PrivAES };

// Raised by the length decoder and the varbind loop; the sender prefixes the message.
class ESnmpDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- BER building blocks (also used by the trap codec) ---------------------------------

std::string ASNEncLen(uint64_t len);
// Tag, definite length and content.
std::string ASNObject(std::string_view content, int32_t tag);
// 32-bit two's complement: fewest octets when not negative, always four when negative.
std::string ASNEncInt(int32_t value);
// Unsigned value in the fewest octets, with a leading 0x00 when the top bit is set.
std::string ASNEncUInt(uint64_t value);
// Dotted text to sub-identifiers; an arc that is not a number counts as 0.
std::string MibToId(std::string_view oid);
// Dotted text to the four octets of an IpAddress.
std::string IpToOctets(std::string_view dotted);

// Length at `pos` (0-based, advanced past the length octets). Lengths are accumulated in
// 64 bits; too few bytes raise the "ASN len1" text, a length above kAsnMaxLength the
// "ASN len2" text. Positions in the texts are 1-based.
int32_t ASNDecLen(size_t& pos, std::string_view buffer);

// Reads one item at `pos`. For a constructed tag the content is returned and `pos` stays at
// its start; otherwise the value rendered as text and `pos` moves past it. Fewer than two
// bytes left: empty text, tag 5. Content running past the end: empty text, `pos` after
// the length octets. Never reads past the buffer.
std::string ASNItem(size_t& pos, std::string_view buffer, int32_t& valueType);

// The value text of a varbind encoded by its type (what a varbind carries on the wire).
// INTEGER: a 32-bit signed decimal text, anything else 0. Counter32, Gauge32, TimeTicks: a
// decimal text of 32 bits, signed or unsigned, as the unsigned value of its bits (anything
// else 0); Counter64 the same in 64 bits. Other tags carry the text unchanged.
std::string EncodeSnmpValue(std::string_view value, int32_t valueType);

// ---- Keys -------------------------------------------------------------------------------

// Password to localised key (RFC 3414 A.2): Ku is the digest of 1 MiB of the password
// repeated unless `passKey` supplies it; the result is H(Ku + engineID + Ku). Results are
// kept in a small process-wide cache per (password or Ku, engine id, algorithm) so that a
// walk of many requests stretches a password once. An empty password raises
// "SNMPv3 error: empty password".
std::string SnmpLocalizedKey(TV3Auth mode, std::string_view password, std::string_view engineID,
                             std::string_view passKey);
// Drops every cached key (tests; a settings change needs nothing).
void ClearSnmpKeyCache();
// Number of 1 MiB stretches computed so far (tests check that the cache works).
uint64_t SnmpKeyStretchCount();

// HMAC-96 of a whole message under a localised key: the first 12 bytes of the HMAC.
std::string SnmpHmac96(TV3Auth mode, std::string_view key, std::string_view message);

// ---- Records ----------------------------------------------------------------------------

// Millisecond tick of the local clock; wraps at 2^32.
using TickSource = std::function<uint32_t()>;
const TickSource& SystemTick();

class TSNMPMib {
public:
    std::string OID;
    std::string Value;
    int32_t ValueType = ASN1_NULL;
};

class TSNMPRec {
public:
    // `random` seeds the first request id and every salt counter; `tick` times the engine
    // clock of SNMPv3.
    explicit TSNMPRec(RandomSource random = SystemRandom(), TickSource tick = SystemTick());
    ~TSNMPRec();
    TSNMPRec(const TSNMPRec&) = delete;
    TSNMPRec& operator=(const TSNMPRec&) = delete;

    void Clear();
    int32_t MIBAdd(std::string_view oid, std::string_view value, int32_t valueType);
    void MIBDelete(int32_t index);
    int32_t MIBCount() const { return static_cast<int32_t>(MibList.size()); }
    TSNMPMib* MIBByIndex(int32_t index) const;
    int32_t MIBIndexOf(std::string_view oid) const;

    // The encoded message; afterwards ID is one higher (0 after the largest).
    std::string EncodeBuf();
    // Fills the record from a received message. False for a message that is not one;
    // raises ESnmpDecodeError for a broken length field.
    bool DecodeBuf(std::string_view buffer);
    std::string Pass2Key(std::string_view password);
    std::string EncryptPDU(std::string_view plain);
    // Raises ESnmpDecodeError for a ciphertext that cannot be one (wrong block size).
    std::string DecryptPDU(std::string_view data);

    // True when the last decoded message carried the authentication flag and its HMAC-96,
    // recomputed over the message with the parameter zeroed, equals the received one
    // (compared in constant time). Uses this record's AuthMode and Password.
    bool VerifyAuth();

    int32_t Version = 0;
    int32_t PDUType = 0;
    int32_t ID = 0;
    int32_t ErrorStatus = 0;  // NonRepeaters of a GetBulkRequest
    int32_t ErrorIndex = 0;   // MaxRepetitions of a GetBulkRequest
    int32_t& NonRepeaters() { return ErrorStatus; }
    int32_t& MaxRepetitions() { return ErrorIndex; }
    std::string Community;
    std::vector<std::unique_ptr<TSNMPMib>> MibList;
    int32_t MaxSize = 1472;
    TV3Flags Flags = NoAuthNoPriv;
    bool FlagReportable = false;
    std::string ContextEngineID;
    std::string ContextName;
    TV3Auth AuthMode = AuthMD5;
    std::string AuthEngineID;
    int32_t AuthEngineBoots = 0;
    int32_t AuthEngineTime = 0;
    uint32_t AuthEngineTimeStamp = 0;
    std::string UserName;
    std::string Password;
    std::string AuthKey;
    TV3Priv PrivMode = PrivDES;
    std::string PrivPassword;
    std::string PrivKey;
    std::string PrivSalt;
    int32_t PrivSaltCounter = 0;
    std::string OldTrapEnterprise;
    std::string OldTrapHost;
    int32_t OldTrapGen = 0;
    int32_t OldTrapSpec = 0;
    int32_t OldTrapTimeTicks = 0;
    std::string AuthPassKey;
    std::string PrivPassKey;
    // msgID of the last decoded SNMPv3 message (the request id of the PDU is `ID`).
    int32_t MessageID = 0;

private:
    int32_t EngineTimeNow() const;
    std::string EncodePDU() const;
    std::string BuildV3(const std::string& pduPart, int32_t engineTime,
                        const std::string& authParam) const;

    RandomSource random_;
    TickSource tick_;
    // Engine time carried by the message being encoded (the AES IV uses it).
    int32_t encodeTime_ = 0;
    // The last decoded message as received and where its authentication parameter lies.
    std::string received_;
    size_t authOffset_ = 0;
    bool authPresent_ = false;
};

}  // namespace jov

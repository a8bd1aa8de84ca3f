/*
 * Encodes and decodes SNMP messages in BER and derives the SNMPv3 keys and MACs they carry. Free
 * helpers build tag-length-content objects, OIDs, integers and IP addresses, and read elements
 * back as text. TSNMPRec holds one message's fields and varbinds. EncodeBuf builds v1/v2c messages
 * with a community, or v3 messages with a header, security parameters, optional encryption and an
 * HMAC written over a zeroed slot. DecodeBuf parses received bytes back into the same fields and
 * records where the MAC lies, so VerifyAuth can recompute it. Password-to-key derivation goes
 * through SnmpLocalizedKey, which caches results in a mutex-guarded process-wide map.
 */
#include "snmp/snmp_codec.h"

#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/cfb.h>
#include <nettle/des.h>
#include <nettle/hmac.h>
#include <nettle/md5.h>
#include <nettle/memops.h>
#include <nettle/sha1.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <map>
#include <mutex>
#include <tuple>

namespace jov {

namespace {

// An optional leading '+' is allowed, and the whole text must be consumed. So "", "12x" and values
// outside int32 all fail.
bool ParseInt32(std::string_view text, int32_t& out) {
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data() + (text[0] == '+' ? 1 : 0), end, out);
    return ec == std::errc() && p == end;
}

bool ParseUInt(std::string_view text, uint64_t maxValue, uint64_t& out) {
    // A leading '-' and any value above maxValue fail. "+7" parses as 7.
    if (text.empty() || text[0] == '-') return false;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data() + (text[0] == '+' ? 1 : 0), end, out);
    return ec == std::errc() && p == end && out <= maxValue;
}

// A received INTEGER as rendered (64-bit) keeps its low 32 bits, as the wire field would.
int32_t ToInt32(std::string_view text) {
    // If the text does not fit int32, it is parsed as 64-bit and keeps its low 32 bits, so
    // "4294967295" becomes -1. A text that is no number at all gives 0.
    int32_t v = 0;
    if (ParseInt32(text, v)) return v;
    int64_t wide = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, wide);
    if (ec == std::errc() && p == end) return static_cast<int32_t>(static_cast<uint32_t>(wide));
    return 0;
}

// A decimal text that fits `bits` bits either signed or unsigned, as its two's complement
// in those bits; 0 for anything else. A negative count keeps its bit pattern, so -1 as a
// Counter32 is 4294967295.
uint64_t UnsignedBits(std::string_view text, int bits) {
    // bits 32 gives mask 0xFFFFFFFF, and bits 64 takes the whole word without shifting by 64.
    const uint64_t mask = bits == 64 ? UINT64_MAX : (uint64_t(1) << bits) - 1;
    uint64_t u = 0;
    if (ParseUInt(text, mask, u)) return u;
    if (text.empty() || text[0] != '-') return 0;
    int64_t v = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc() || p != end) return 0;
    // A negative value below the signed range of `bits` is refused with 0 rather than wrapped. For
    // 32 bits, -2147483649 gives 0 while -2147483648 gives 0x80000000.
    if (bits < 64 && v < -(int64_t(1) << (bits - 1))) return 0;
    return static_cast<uint64_t>(v) & mask;
}

// Most significant octet first. This is used for DES and AES salts and IVs and for negative
// INTEGER contents.
void PutBE32(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* U8(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

// Feeds 1048576 octets of the password, repeated cyclically, into MD5 (for AuthMD5) or SHA-1 (for
// any other mode), and returns the digest as the password key. The index is taken modulo the
// password length, so the password must be non-empty; SnmpLocalizedKey checks this before calling.
std::string Stretch(TV3Auth mode, std::string_view password) {
    // 1 MiB of the password repeated, hashed in 64-byte pieces.
    uint8_t chunk[64];
    size_t index = 0;
    std::string ku;
    // index is not reset between chunks, so the repeated password runs on unbroken across the
    // 64-octet pieces.
    auto fill = [&] {
        for (auto& b : chunk) b = static_cast<uint8_t>(password[index++ % password.size()]);
    };
    if (mode == AuthMD5) {
        md5_ctx ctx;
        md5_init(&ctx);
        for (int i = 0; i < 1048576 / 64; ++i) {
            fill();
            md5_update(&ctx, sizeof chunk, chunk);
        }
        ku.resize(MD5_DIGEST_SIZE);
        md5_digest(&ctx, ku.size(), U8(ku));
    } else {
        sha1_ctx ctx;
        sha1_init(&ctx);
        for (int i = 0; i < 1048576 / 64; ++i) {
            fill();
            sha1_update(&ctx, sizeof chunk, chunk);
        }
        ku.resize(SHA1_DIGEST_SIZE);
        sha1_digest(&ctx, ku.size(), U8(ku));
    }
    return ku;
}

// Hashes the password key, the engine id and the password key again. This ties the key to one
// engine, and the result is 16 octets for MD5 or 20 for SHA-1.
std::string Localize(TV3Auth mode, const std::string& ku, std::string_view engineID) {
    std::string key;
    if (mode == AuthMD5) {
        md5_ctx ctx;
        md5_init(&ctx);
        md5_update(&ctx, ku.size(), U8(ku));
        md5_update(&ctx, engineID.size(), U8(engineID));
        md5_update(&ctx, ku.size(), U8(ku));
        key.resize(MD5_DIGEST_SIZE);
        md5_digest(&ctx, key.size(), U8(key));
    } else {
        sha1_ctx ctx;
        sha1_init(&ctx);
        sha1_update(&ctx, ku.size(), U8(ku));
        sha1_update(&ctx, engineID.size(), U8(engineID));
        sha1_update(&ctx, ku.size(), U8(ku));
        key.resize(SHA1_DIGEST_SIZE);
        sha1_digest(&ctx, key.size(), U8(key));
    }
    return key;
}

// One instance is shared by all threads, and every access takes the lock. stretches counts full
// derivations, which SnmpKeyStretchCount reports.
struct KeyCache {
    std::mutex lock;
    // (algorithm, password, engine id) -> localised key. Bounded: a monitoring agent talks
    // to a limited set of engines; the whole cache is dropped when it fills.
    std::map<std::tuple<int, std::string, std::string>, std::string> keys;
    uint64_t stretches = 0;
};

KeyCache& Cache() {
    static KeyCache cache;
    return cache;
}

// Once the map holds this many keys, the next insert first empties it completely.
constexpr size_t kKeyCacheLimit = 256;

// Returns exactly count octets starting at `from`, zero-filled past the end of s. For example, a
// 20-octet key read from 16 for 8 gives 4 key octets and then 4 zeros.
std::string OctetRange(std::string_view s, size_t from, size_t count) {
    std::string out = from < s.size() ? std::string(s.substr(from, count)) : std::string();
    out.resize(count, '\0');
    return out;
}

}  // namespace

// ---- BER ----------------------------------------------------------------------------------

std::string ASNEncLen(uint64_t len) {
    // Lengths below 0x80 take one octet. Longer ones take 0x80 plus the number of octets, then the
    // length big-endian, so 300 becomes 0x82 0x01 0x2C.
    if (len < 0x80) return std::string(1, static_cast<char>(len));
    std::string digits;
    while (len > 0) {
        digits.insert(digits.begin(), static_cast<char>(len & 0xFF));
        len >>= 8;
    }
    return std::string(1, static_cast<char>(0x80 | digits.size())) + digits;
}

// The tag is written as a single octet, so only its low 8 bits reach the output.
std::string ASNObject(std::string_view content, int32_t tag) {
    std::string out(1, static_cast<char>(tag));
    out += ASNEncLen(content.size());
    out += content;
    return out;
}

// Writes the fewest big-endian octets, with 0 as one zero octet. A leading 0x00 is added when the
// top bit is set, so the value is not read back as negative: 200 becomes 0x00 0xC8.
std::string ASNEncUInt(uint64_t value) {
    std::string out;
    do {
        out.insert(out.begin(), static_cast<char>(value & 0xFF));
        value >>= 8;
    } while (value > 0);
    if (static_cast<uint8_t>(out[0]) & 0x80) out.insert(out.begin(), '\0');
    return out;
}

// Negative values always take four two's-complement octets, so -1 becomes FF FF FF FF.
std::string ASNEncInt(int32_t value) {
    if (value >= 0) return ASNEncUInt(static_cast<uint64_t>(value));
    std::string out;
    PutBE32(out, static_cast<uint32_t>(value));
    return out;
}

// Each dotted arc that is not a decimal within 32 bits becomes 0. One empty part after a trailing
// dot is skipped, so "1.3.6." encodes like "1.3.6". An empty text yields a single arc 0.
std::string MibToId(std::string_view oid) {
    std::vector<uint32_t> arcs;
    size_t start = 0;
    while (start <= oid.size()) {
        size_t dot = oid.find('.', start);
        if (dot == std::string_view::npos) dot = oid.size();
        std::string_view part = oid.substr(start, dot - start);
        uint64_t v = 0;
        if (!ParseUInt(part, 0xFFFFFFFFu, v)) v = 0;
        if (!(part.empty() && dot == oid.size() && !arcs.empty() && start == oid.size()))
            arcs.push_back(static_cast<uint32_t>(v));
        start = dot + 1;
    }
    std::string out;
    // Base-128 encoding with the high bit set on every group but the last. For example, 840 =
    // 6*128+72 becomes 0x86 0x48.
    auto put = [&out](uint64_t sub) {
        std::string groups(1, static_cast<char>(sub & 0x7F));
        sub >>= 7;
        while (sub > 0) {
            groups.insert(groups.begin(), static_cast<char>(0x80 | (sub & 0x7F)));
            sub >>= 7;
        }
        out += groups;
    };
    if (arcs.empty()) return out;
    // The first two arcs share one sub-identifier, 40*first+second, so "1.3" becomes 43. A lone
    // arc gives first*40.
    const uint64_t first = arcs.size() >= 2 ? uint64_t(arcs[0]) * 40 + arcs[1] : uint64_t(arcs[0]) * 40;
    put(first);
    for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
    return out;
}

// Always yields four octets. Missing or unreadable parts become 0, and each part keeps only its
// low 8 bits, so "10.0.300" gives 10, 0, 44, 0.
std::string IpToOctets(std::string_view dotted) {
    std::string out;
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        size_t dot = dotted.find('.', start);
        std::string_view part =
            start <= dotted.size() ? dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)
                                   : std::string_view();
        uint64_t v = 0;
        if (!ParseUInt(part, UINT64_MAX, v)) v = 0;
        out.push_back(static_cast<char>(v & 0xFF));
        start = dot == std::string_view::npos ? dotted.size() + 1 : dot + 1;
    }
    return out;
}

// Reads the length at pos and moves pos past its octets. It throws ESnmpDecodeError when the
// octets run past the buffer, when the value needs more than 64 bits, or when it exceeds
// kAsnMaxLength.
int32_t ASNDecLen(size_t& pos, std::string_view buffer) {
    if (pos >= buffer.size())
        throw ESnmpDecodeError("Invalid packet received. ASN len1: " + std::to_string(pos + 1) + "/" +
                               std::to_string(pos + 1) + "/" + std::to_string(buffer.size()));
    const uint8_t b = static_cast<uint8_t>(buffer[pos++]);
    if (b < 0x80) return b;
    const size_t n = b & 0x7F;
    if (buffer.size() < pos + n)
        throw ESnmpDecodeError("Invalid packet received. ASN len1: " + std::to_string(pos + 1) + "/" +
                               std::to_string(pos + n) + "/" + std::to_string(buffer.size()));
    uint64_t len = 0;
    bool overflow = false;
    uint8_t last = 0;
    for (size_t i = 0; i < n; ++i) {
        last = static_cast<uint8_t>(buffer[pos++]);
        // This is set once the length would need more than 8 octets, before the shift loses bits.
        if (len > (UINT64_MAX >> 8)) overflow = true;
        len = (len << 8) | last;
    }
    if (overflow || len > kAsnMaxLength)
        throw ESnmpDecodeError("Invalid packet received. ASN len2: " + std::to_string(pos + 1) + "/" +
                               std::to_string(static_cast<int64_t>(pos) + last) + "/" +
                               (overflow ? std::string("overflow") : std::to_string(len)));
    return static_cast<int32_t>(len);
}

// Collects 7-bit groups until an octet without the high bit ends a sub-identifier. Only a
// one-octet first sub-identifier is split into two arcs, so 43 becomes "1.3". A longer first one
// is printed as a single number.
static std::string DecodeOid(std::string_view c) {
    std::string out;
    uint32_t sub = 0;
    bool first = true;
    size_t start = 0;
    for (size_t i = 0; i < c.size(); ++i) {
        const uint8_t b = static_cast<uint8_t>(c[i]);
        sub = (sub << 7) | (b & 0x7F);
        if (b & 0x80) continue;
        if (first) {
            if (i == start) {  // one-octet first sub-identifier: two arcs
                out = std::to_string(sub / 40) + "." + std::to_string(sub % 40);
            } else {
                out = std::to_string(sub);
            }
            first = false;
        } else {
            out += "." + std::to_string(sub);
        }
        sub = 0;
        start = i + 1;
    }
    return out;
}

// Reads one element's tag into valueType and returns its content as text. With fewer than 2 octets
// left, it gives ASN1_NULL and empty text, and pos does not move. If the declared length overruns
// the buffer, it returns empty text with pos just past the length octets.
std::string ASNItem(size_t& pos, std::string_view buffer, int32_t& valueType) {
    if (pos >= buffer.size() || buffer.size() - pos < 2) {
        valueType = ASN1_NULL;
        return {};
    }
    valueType = static_cast<uint8_t>(buffer[pos++]);
    const size_t len = static_cast<size_t>(ASNDecLen(pos, buffer));
    if (len > buffer.size() - pos) return {};
    std::string_view c = buffer.substr(pos, len);
    // For a constructed tag, the content is returned but pos stays at its first inner element. The
    // next call therefore steps into the container, and this is how DecodeBuf walks nested
    // SEQUENCEs.
    if (valueType & 0x20) return std::string(c);
    pos += len;
    switch (valueType) {
        case ASN1_BOOL:
        case ASN1_INT:
        case ASN1_ENUM: {
            if (c.empty()) return "0";
            // Sign-extends from the first octet, so 0xFF reads as -1 and 0x00 0x80 as 128. Content
            // longer than 8 octets keeps its low 64 bits.
            uint64_t v = (static_cast<uint8_t>(c[0]) & 0x80) ? UINT64_MAX : 0;
            for (uint8_t b : c) v = (v << 8) | b;
            return std::to_string(static_cast<int64_t>(v));
        }
        case ASN1_OCTSTR:
        case ASN1_OPAQUE:
            return std::string(c);
        case ASN1_OBJID:
            return DecodeOid(c);
        case ASN1_IPADDR: {
            std::string out;
            for (size_t i = 0; i < c.size(); ++i) {
                if (i) out += '.';
                out += std::to_string(static_cast<uint8_t>(c[i]));
            }
            return out;
        }
        case ASN1_COUNTER:
        case ASN1_GAUGE:
        case ASN1_TIMETICKS:
        case ASN1_COUNTER64: {
            // Unsigned; a leading 0x00 pad is common. Wider contents keep their low 64 bits.
            uint64_t v = 0;
            for (uint8_t b : c) v = (v << 8) | b;
            return std::to_string(v);
        }
        // An unknown tag still moves pos past its content and returns empty text.
        default:
            return {};
    }
}

// Returns only the content octets; the caller adds the tag and length. Octet strings, Opaque and
// any other type go out as the raw text.
std::string EncodeSnmpValue(std::string_view value, int32_t valueType) {
    switch (valueType) {
        case ASN1_INT: {
            // A text beyond 32 bits is no INTEGER this encoder can carry: 0, not its low bits.
            int32_t v = 0;
            return ASNEncInt(ParseInt32(value, v) ? v : 0);
        }
        case ASN1_NULL:
            return {};
        case ASN1_OBJID:
            return MibToId(value);
        case ASN1_IPADDR:
            return IpToOctets(value);
        case ASN1_COUNTER:
        case ASN1_GAUGE:
        case ASN1_TIMETICKS:
            // Uses the bit pattern, so "-1" as a Counter32 is 0xFFFFFFFF, sent as 00 FF FF FF FF.
            return ASNEncUInt(UnsignedBits(value, 32));
        case ASN1_COUNTER64:
            return ASNEncUInt(UnsignedBits(value, 64));
        default:
            return std::string(value);
    }
}

// ---- Keys ---------------------------------------------------------------------------------

std::string SnmpLocalizedKey(TV3Auth mode, std::string_view password, std::string_view engineID,
                             std::string_view passKey) {
    // An empty password throws even when a ready password key is supplied. Modes other than MD5
    // and SHA-1 give an empty key.
    if (password.empty()) throw std::runtime_error("SNMPv3 error: empty password");
    if (mode != AuthMD5 && mode != AuthSHA1) return {};
    // A supplied Ku needs only the cheap localisation; no cache.
    if (!passKey.empty()) return Localize(mode, std::string(passKey), engineID);
    KeyCache& cache = Cache();
    auto id = std::make_tuple(static_cast<int>(mode), std::string(password), std::string(engineID));
    {
        std::lock_guard<std::mutex> guard(cache.lock);
        auto it = cache.keys.find(id);
        if (it != cache.keys.end()) return it->second;
    }
    // The lock is released during the costly stretch, so other lookups are not held up. Two
    // threads missing the same key may both derive it, and emplace then keeps the first entry.
    const std::string key = Localize(mode, Stretch(mode, password), engineID);
    std::lock_guard<std::mutex> guard(cache.lock);
    ++cache.stretches;
    // When the cache is full, all entries are dropped at once rather than evicted one by one.
    if (cache.keys.size() >= kKeyCacheLimit) cache.keys.clear();
    cache.keys.emplace(std::move(id), key);
    return key;
}

void ClearSnmpKeyCache() {
    std::lock_guard<std::mutex> guard(Cache().lock);
    Cache().keys.clear();
}

uint64_t SnmpKeyStretchCount() {
    std::lock_guard<std::mutex> guard(Cache().lock);
    return Cache().stretches;
}

// Computes the HMAC over the whole message and keeps the first 12 octets of the digest.
std::string SnmpHmac96(TV3Auth mode, std::string_view key, std::string_view message) {
    std::string mac(12, '\0');
    if (mode == AuthMD5) {
        hmac_md5_ctx ctx;
        hmac_md5_set_key(&ctx, key.size(), U8(key));
        hmac_md5_update(&ctx, message.size(), U8(message));
        hmac_md5_digest(&ctx, mac.size(), U8(mac));
    } else {
        hmac_sha1_ctx ctx;
        hmac_sha1_set_key(&ctx, key.size(), U8(key));
        hmac_sha1_update(&ctx, message.size(), U8(message));
        hmac_sha1_digest(&ctx, mac.size(), U8(mac));
    }
    return mac;
}

const TickSource& SystemTick() {
    // Steady-clock milliseconds cut to 32 bits, which wraps about every 49.7 days. Users take
    // differences in unsigned arithmetic so that a wrap between two readings still gives the right
    // interval.
    static const TickSource tick = [] {
        return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    };
    return tick;
}

// ---- TSNMPRec -----------------------------------------------------------------------------

TSNMPRec::TSNMPRec(RandomSource random, TickSource tick)
    : random_(std::move(random)), tick_(std::move(tick)) {
    // Clear draws the salt counter from random_, so random_ must already be set here. ID takes 3
    // random octets, giving a value from 0 to 16777215.
    Clear();
    uint8_t b[3];
    random_(b, sizeof b);
    ID = (b[0] << 16) | (b[1] << 8) | b[2];
}

TSNMPRec::~TSNMPRec() = default;

void TSNMPRec::Clear() {
    Version = 0;
    Community = "public";
    UserName.clear();
    PDUType = ErrorStatus = ErrorIndex = 0;
    MibList.clear();
    OldTrapEnterprise.clear();
    OldTrapHost.clear();
    OldTrapGen = OldTrapSpec = OldTrapTimeTicks = 0;
    Flags = NoAuthNoPriv;
    FlagReportable = false;
    ContextEngineID.clear();
    ContextName.clear();
    AuthEngineID.clear();
    AuthEngineBoots = AuthEngineTime = 0;
    AuthEngineTimeStamp = 0;
    AuthKey.clear();
    PrivKey.clear();
    PrivSalt.clear();
    MessageID = 0;
    uint8_t b[4];
    random_(b, sizeof b);
    // Four random octets reduced modulo 2147483647, giving a start value from 0 to 2147483646.
    PrivSaltCounter = static_cast<int32_t>(((uint32_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3]) %
                                           2147483647u);
    // With no recorded MAC, VerifyAuth fails until a DecodeBuf finds a 12-octet authentication
    // field.
    received_.clear();
    authOffset_ = 0;
    authPresent_ = false;
}

int32_t TSNMPRec::MIBAdd(std::string_view oid, std::string_view value, int32_t valueType) {
    auto mib = std::make_unique<TSNMPMib>();
    mib->OID = oid;
    mib->Value = value;
    mib->ValueType = valueType;
    MibList.push_back(std::move(mib));
    // The return value is the new entry's index, which MIBByIndex and MIBDelete accept.
    return static_cast<int32_t>(MibList.size()) - 1;
}

void TSNMPRec::MIBDelete(int32_t index) {
    // An index out of range is ignored.
    if (index < 0 || index >= MIBCount()) return;
    MibList.erase(MibList.begin() + index);
}

TSNMPMib* TSNMPRec::MIBByIndex(int32_t index) const {
    if (index < 0 || index >= MIBCount()) return nullptr;
    return MibList[static_cast<size_t>(index)].get();
}

int32_t TSNMPRec::MIBIndexOf(std::string_view oid) const {
    for (size_t i = 0; i < MibList.size(); ++i)
        if (MibList[i]->OID == oid) return static_cast<int32_t>(i);
    return -1;
}

// Each varbind is a SEQUENCE of the OID and its typed value. A v1 trap carries enterprise, agent
// address, generic and specific codes and time stamp in place of the request id, error status and
// error index. PDUType becomes the outer tag.
std::string TSNMPRec::EncodePDU() const {
    std::string varbinds;
    for (const auto& mib : MibList) {
        std::string vb = ASNObject(MibToId(mib->OID), ASN1_OBJID);
        vb += ASNObject(EncodeSnmpValue(mib->Value, mib->ValueType), mib->ValueType);
        varbinds += ASNObject(vb, ASN1_SEQ);
    }
    std::string pdu;
    if (PDUType == PDUTrap) {
        pdu = ASNObject(MibToId(OldTrapEnterprise), ASN1_OBJID) +
              ASNObject(IpToOctets(OldTrapHost), ASN1_IPADDR) +
              ASNObject(ASNEncInt(OldTrapGen), ASN1_INT) +
              ASNObject(ASNEncInt(OldTrapSpec), ASN1_INT) +
              ASNObject(ASNEncUInt(static_cast<uint32_t>(OldTrapTimeTicks)), ASN1_TIMETICKS);
    } else {
        pdu = ASNObject(ASNEncInt(ID), ASN1_INT) + ASNObject(ASNEncInt(ErrorStatus), ASN1_INT) +
              ASNObject(ASNEncInt(ErrorIndex), ASN1_INT);
    }
    pdu += ASNObject(varbinds, ASN1_SEQ);
    return ASNObject(pdu, PDUType);
}

int32_t TSNMPRec::EngineTimeNow() const {
    // Returns the engine time from the last decoded message plus the whole seconds elapsed since
    // then. A stamp of 0 means nothing was received. For example, time 500 stamped at tick
    // 4294967000 and read at tick 2000 gives elapsed 2296 ms and a result of 502.
    if (AuthEngineTimeStamp == 0) return AuthEngineTime;
    const uint32_t elapsedMs = tick_() - AuthEngineTimeStamp;  // unsigned: wraps correctly
    return AuthEngineTime + static_cast<int32_t>(elapsedMs / 1000);
}

std::string TSNMPRec::BuildV3(const std::string& pduPart, int32_t engineTime,
                              const std::string& authParam) const {
    // The flag bits are 1 for authentication, 2 for privacy and 4 for reportable; AuthPriv sets
    // both 1 and 2.
    uint8_t flags = Flags == AuthNoPriv ? 1 : Flags == AuthPriv ? 3 : 0;
    if (FlagReportable) flags |= 4;
    // The message id reuses ID, followed by MaxSize, the flags octet and security model 3.
    const std::string header =
        ASNObject(ASNObject(ASNEncInt(ID), ASN1_INT) + ASNObject(ASNEncInt(MaxSize), ASN1_INT) +
                      ASNObject(std::string(1, static_cast<char>(flags)), ASN1_OCTSTR) +
                      ASNObject(ASNEncInt(3), ASN1_INT),
                  ASN1_SEQ);
    const std::string secParams =
        ASNObject(ASNObject(AuthEngineID, ASN1_OCTSTR) + ASNObject(ASNEncInt(AuthEngineBoots), ASN1_INT) +
                      ASNObject(ASNEncInt(engineTime), ASN1_INT) + ASNObject(UserName, ASN1_OCTSTR) +
                      ASNObject(authParam, ASN1_OCTSTR) + ASNObject(PrivSalt, ASN1_OCTSTR),
                  ASN1_SEQ);
    // Version 3, then the header, then the security parameters wrapped in an OCTET STRING, then
    // the scoped PDU. That PDU is a plain SEQUENCE, or an OCTET STRING of cipher text under
    // AuthPriv.
    return ASNObject(ASNObject(ASNEncInt(3), ASN1_INT) + header + ASNObject(secParams, ASN1_OCTSTR) + pduPart,
                     ASN1_SEQ);
}

std::string TSNMPRec::EncodeBuf() {
    std::string out;
    if (Version != 3) {
        out = ASNObject(ASNObject(ASNEncInt(Version), ASN1_INT) + ASNObject(Community, ASN1_OCTSTR) + EncodePDU(),
                        ASN1_SEQ);
    } else {
        // An empty context engine id takes the authoritative engine id, and that value stays in
        // the record afterwards.
        if (ContextEngineID.empty()) ContextEngineID = AuthEngineID;
        const std::string scoped = ASNObject(ASNObject(ContextEngineID, ASN1_OCTSTR) +
                                                 ASNObject(ContextName, ASN1_OCTSTR) + EncodePDU(),
                                             ASN1_SEQ);
        // The time is fixed before EncryptPDU runs, because the AES IV uses it and the same value
        // must appear in the security parameters.
        encodeTime_ = EngineTimeNow();
        const std::string pduPart = Flags == AuthPriv ? EncryptPDU(scoped) : scoped;
        if (Flags == AuthNoPriv || Flags == AuthPriv) {
            // The MAC is computed over the whole message with 12 zero octets in its field, and the
            // message is then rebuilt with the MAC in that field. Both are 12 octets, so no length
            // or offset changes between the two builds.
            const std::string blank = BuildV3(pduPart, encodeTime_, std::string(12, '\0'));
            if (AuthMode == AuthMD5 || AuthMode == AuthSHA1)
                AuthKey = SnmpHmac96(AuthMode, Pass2Key(Password), blank);
            else
                AuthKey.clear();
        }
        out = BuildV3(pduPart, encodeTime_, AuthKey);
    }
    // A request id read from a message may be the largest one. The next wraps round to 0, not
    // to the smallest 32-bit value: an SNMPv3 message carries the id as its msgID too, which
    // must stay within 0..2147483647.
    ID = ID == INT32_MAX ? 0 : ID + 1;
    return out;
}

std::string TSNMPRec::Pass2Key(std::string_view password) {
    if (password.empty()) throw std::runtime_error("SNMPv3 error: empty password");
    std::string_view ku;
    // A stored password key is used only when the text equals the authentication or privacy
    // password. Any other text, such as the key passed in for 3DES, is fully stretched.
    if (password == Password)
        ku = AuthPassKey;
    else if (password == PrivPassword)
        ku = PrivPassKey;
    return SnmpLocalizedKey(AuthMode, password, AuthEngineID, ku);
}

namespace {

// The DES or 3DES key, and the pre-IV the salt is mixed into, of a localized privacy key.
struct TDesKeys {
    std::string Key;
    std::string PreIV;
};

// DES takes key octets 0 to 7 and pre-IV 8 to 15. 3DES takes key 0 to 23 and pre-IV 24 to 31. A
// short source is zero-filled.
TDesKeys SplitDesKeys(const std::string& localized, bool tripleDes) {
    const size_t keyLen = tripleDes ? 24 : 8;
    return {OctetRange(localized, 0, keyLen), OctetRange(localized, keyLen, 8)};
}

// DES or 3DES in CBC mode over whole blocks, one way or the other.
void DesCbc(bool tripleDes, bool encrypt, const TDesKeys& keys, const std::string& salt,
            std::string_view in, std::string& out) {
    // The IV is the pre-IV XORed with the first 8 salt octets. in must be whole 8-octet blocks,
    // and out must already have in's size.
    std::string iv(8, '\0');
    for (int i = 0; i < 8; ++i) iv[i] = static_cast<char>(keys.PreIV[i] ^ salt[i]);
    const auto* src = reinterpret_cast<const uint8_t*>(in.data());
    auto* dst = reinterpret_cast<uint8_t*>(out.data());
    auto* ivp = reinterpret_cast<uint8_t*>(iv.data());
    const auto* key = reinterpret_cast<const uint8_t*>(keys.Key.data());
    if (!tripleDes) {
        des_ctx ctx;
        des_set_key(&ctx, key);
        auto* f = reinterpret_cast<nettle_cipher_func*>(encrypt ? des_encrypt : des_decrypt);
        if (encrypt) cbc_encrypt(&ctx, f, DES_BLOCK_SIZE, ivp, in.size(), dst, src);
        else cbc_decrypt(&ctx, f, DES_BLOCK_SIZE, ivp, in.size(), dst, src);
    } else {
        des3_ctx ctx;
        des3_set_key(&ctx, key);
        auto* f = reinterpret_cast<nettle_cipher_func*>(encrypt ? des3_encrypt : des3_decrypt);
        if (encrypt) cbc_encrypt(&ctx, f, DES3_BLOCK_SIZE, ivp, in.size(), dst, src);
        else cbc_decrypt(&ctx, f, DES3_BLOCK_SIZE, ivp, in.size(), dst, src);
    }
}

}  // namespace

std::string TSNMPRec::EncryptPDU(std::string_view plain) {
    PrivKey.clear();
    if (Flags != AuthPriv) return std::string(plain);
    std::string cipher;
    if (PrivMode == PrivDES || PrivMode == Priv3DES) {
        std::string k = Pass2Key(PrivPassword);
        // 3DES lengthens the key by localising the first localised key as if it were a password.
        // With MD5 this gives 16+16 = 32 octets, which is exactly 24 key octets plus an 8-octet
        // pre-IV.
        if (PrivMode == Priv3DES) k += Pass2Key(k);
        PrivKey = k;
        std::string salt;
        // The DES salt is engine boots followed by the counter, 8 octets. The counter moves on
        // with every message, so no salt repeats within one boots value until the 32-bit counter
        // wraps.
        PutBE32(salt, static_cast<uint32_t>(AuthEngineBoots));
        PutBE32(salt, static_cast<uint32_t>(PrivSaltCounter));
        ++PrivSaltCounter;
        PrivSalt = salt;
        std::string data(plain);
        // Zero padding up to a whole block, for example 45 octets to 48. The receiver reads BER
        // lengths, not the padded size.
        if (data.size() % 8) data.resize(data.size() + 8 - data.size() % 8, '\0');
        cipher.resize(data.size());
        DesCbc(PrivMode == Priv3DES, true, SplitDesKeys(k, PrivMode == Priv3DES), salt, data, cipher);
    } else {
        const std::string k = Pass2Key(PrivPassword);
        PrivKey = k;
        const std::string key = OctetRange(k, 0, 16);
        // The AES salt is 4 zero octets followed by the counter. The IV is boots, encodeTime_ and
        // this salt, 16 octets in all.
        std::string salt(4, '\0');
        PutBE32(salt, static_cast<uint32_t>(PrivSaltCounter));
        ++PrivSaltCounter;
        PrivSalt = salt;
        std::string iv;
        PutBE32(iv, static_cast<uint32_t>(AuthEngineBoots));
        PutBE32(iv, static_cast<uint32_t>(encodeTime_));
        iv += salt;
        aes128_ctx ctx;
        aes128_set_encrypt_key(&ctx, U8(key));
        cipher.resize(plain.size());
        // CFB mode needs no padding, so the cipher text has the plain text's length.
        if (!plain.empty())
            cfb_encrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(aes128_encrypt), AES_BLOCK_SIZE,
                        U8(iv), plain.size(), U8(cipher), U8(plain));
    }
    return ASNObject(cipher, ASN1_OCTSTR);
}

// Uses the salt taken from the received security parameters. The AES IV uses AuthEngineTime
// exactly as received, not EngineTimeNow. DES input that is not whole blocks throws
// ESnmpDecodeError, and any DES padding stays at the end of the result.
std::string TSNMPRec::DecryptPDU(std::string_view data) {
    PrivKey.clear();
    if (Flags != AuthPriv) return std::string(data);
    std::string plain(data.size(), '\0');
    if (PrivMode == PrivDES || PrivMode == Priv3DES) {
        if (data.size() % 8) throw ESnmpDecodeError("Invalid packet received. Cipher block size");
        std::string k = Pass2Key(PrivPassword);
        if (PrivMode == Priv3DES) k += Pass2Key(k);
        PrivKey = k;
        if (data.empty()) return plain;
        DesCbc(PrivMode == Priv3DES, false, SplitDesKeys(k, PrivMode == Priv3DES),
               OctetRange(PrivSalt, 0, 8), data, plain);
    } else {
        const std::string k = Pass2Key(PrivPassword);
        PrivKey = k;
        const std::string key = OctetRange(k, 0, 16);
        std::string iv;
        PutBE32(iv, static_cast<uint32_t>(AuthEngineBoots));
        PutBE32(iv, static_cast<uint32_t>(AuthEngineTime));
        iv += OctetRange(PrivSalt, 0, 8);
        aes128_ctx ctx;
        aes128_set_encrypt_key(&ctx, U8(key));
        if (!data.empty())
            cfb_decrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(aes128_encrypt), AES_BLOCK_SIZE,
                        U8(iv), data.size(), U8(plain), U8(data));
    }
    return plain;
}

bool TSNMPRec::DecodeBuf(std::string_view input) {
    // Clearing first means no field or varbind of an earlier message survives. ID comes from the
    // reply itself for non-trap PDUs.
    Clear();
    std::string buffer(input);
    received_ = buffer;
    // Returns false for fewer than 2 octets or a first octet without the constructed bit. A bad
    // first length throws from ASNDecLen.
    if (buffer.size() < 2 || !(static_cast<uint8_t>(buffer[0]) & 0x20)) return false;
    size_t pos = 1;
    const size_t declared = static_cast<size_t>(ASNDecLen(pos, buffer));
    // A message shorter than it says is no message (the long length forms keep the slack
    // of their extra length octets; the reads below never pass the received bytes).
    if (buffer.size() < declared + 2) return false;
    size_t endPos = std::min(buffer.size(), pos + declared);
    int32_t t = 0;
    Version = ToInt32(ASNItem(pos, buffer, t));
    if (Version == 3) {
        // The header is constructed, so pos stays at its first field and the next four reads walk
        // inside it.
        ASNItem(pos, buffer, t);  // header SEQUENCE
        MessageID = ToInt32(ASNItem(pos, buffer, t));
        MaxSize = ToInt32(ASNItem(pos, buffer, t));
        const std::string f = ASNItem(pos, buffer, t);
        const uint8_t flags = f.empty() ? 0 : static_cast<uint8_t>(f[0]);
        FlagReportable = (flags & 4) != 0;
        Flags = (flags & 3) == 1 ? AuthNoPriv : (flags & 3) == 3 ? AuthPriv : NoAuthNoPriv;
        const int32_t model = ToInt32(ASNItem(pos, buffer, t));
        // Where the security parameters' content starts in the message.
        size_t paramStart = pos;
        // Reads past the security parameters' tag and length without moving pos, to find where
        // their content starts in the received octets. The MAC offset below is counted from there.
        if (pos + 2 <= buffer.size()) {
            size_t p = pos + 1;
            ASNDecLen(p, buffer);
            paramStart = p;
        }
        const std::string params = ASNItem(pos, buffer, t);
        if (model == 3 && !params.empty()) {
            size_t q = 0;
            // q counts within params, not within the message, which is why paramStart is added
            // later.
            ASNItem(q, params, t);  // SEQUENCE
            AuthEngineID = ASNItem(q, params, t);
            AuthEngineBoots = ToInt32(ASNItem(q, params, t));
            AuthEngineTime = ToInt32(ASNItem(q, params, t));
            // Stamps the time of reception so EngineTimeNow can move forward. A tick of 0 is
            // raised to 1 because 0 means nothing was received.
            AuthEngineTimeStamp = tick_();
            if (AuthEngineTimeStamp == 0) AuthEngineTimeStamp = 1;
            UserName = ASNItem(q, params, t);
            size_t authHeader = q;
            AuthKey = ASNItem(q, params, t);
            if (t == ASN1_OCTSTR && AuthKey.size() == 12 && authHeader + 2 <= params.size()) {
                // The 2 covers the tag and the one-octet length of the 12-octet string. The
                // comparison confirms that the received octets at that offset really hold the MAC
                // before VerifyAuth overwrites them.
                authOffset_ = paramStart + authHeader + 2;  // tag and one-octet length
                authPresent_ = authOffset_ + 12 <= received_.size() &&
                               received_.compare(authOffset_, 12, AuthKey) == 0;
            }
            PrivSalt = ASNItem(q, params, t);
        }
        if (Flags == AuthPriv) {
            const size_t p = pos;
            const std::string encrypted = ASNItem(pos, buffer, t);
            // A non-OCTET-STRING cipher field, or a decryption that throws, makes the whole
            // message fail with false rather than an exception.
            if (t != ASN1_OCTSTR) return false;
            // Encrypted, but this side holds no privacy password: not an answer to it.
            if (PrivPassword.empty()) return false;
            std::string plain;
            try {
                plain = DecryptPDU(encrypted);
            } catch (const ESnmpDecodeError&) {
                return false;
            }
            // The plain text replaces the encrypted OCTET STRING from offset p, so parsing
            // continues at p as if the message had never been encrypted. endPos is capped to the
            // shorter buffer.
            buffer = buffer.substr(0, p) + plain;
            pos = p;
            endPos = std::min(endPos, buffer.size());
        }
        ASNItem(pos, buffer, t);  // scoped PDU SEQUENCE
        ContextEngineID = ASNItem(pos, buffer, t);
        ContextName = ASNItem(pos, buffer, t);
    } else {
        Community = ASNItem(pos, buffer, t);
    }
    // The PDU tag is read into PDUType. Being constructed, it leaves pos on its first field.
    ASNItem(pos, buffer, PDUType);
    if (PDUType == PDUTrap) {
        OldTrapEnterprise = ASNItem(pos, buffer, t);
        OldTrapHost = ASNItem(pos, buffer, t);
        OldTrapGen = ToInt32(ASNItem(pos, buffer, t));
        OldTrapSpec = ToInt32(ASNItem(pos, buffer, t));
        // ToInt32 keeps the low 32 bits, so a time stamp above 2147483647 reads as negative.
        OldTrapTimeTicks = ToInt32(ASNItem(pos, buffer, t));
    } else {
        ID = ToInt32(ASNItem(pos, buffer, t));
        ErrorStatus = ToInt32(ASNItem(pos, buffer, t));
        ErrorIndex = ToInt32(ASNItem(pos, buffer, t));
    }
    ASNItem(pos, buffer, t);  // varbind list SEQUENCE
    try {
        // Varbinds are read up to endPos. An entry whose OID reads empty is not added.
        while (pos < endPos) {
            const size_t before = pos;
            ASNItem(pos, buffer, t);  // varbind SEQUENCE
            const std::string oid = ASNItem(pos, buffer, t);
            int32_t valueType = 0;
            const std::string value = ASNItem(pos, buffer, valueType);
            // A read that does not move pos would loop forever, so it throws instead.
            if (pos == before)
                throw ESnmpDecodeError("DecodeBuf error: " + std::to_string(static_cast<int>(Flags)) + "/" +
                                       std::to_string(pos + 1) + "/" + std::to_string(endPos) + "/" +
                                       std::to_string(buffer.size()));
            if (!oid.empty()) MIBAdd(oid, value, valueType);
        }
    } catch (const std::exception&) {
        // Once at least one varbind has been read, a later decode error is swallowed and the
        // partial list is returned with true. Otherwise the error reaches the caller.
        if (MibList.empty()) throw;
    }
    return true;
}

bool TSNMPRec::VerifyAuth() {
    // Returns false without a MAC field found by DecodeBuf, for modes other than MD5 and SHA-1, or
    // when no password is held.
    if (Flags == NoAuthNoPriv || !authPresent_) return false;
    if (AuthMode != AuthMD5 && AuthMode != AuthSHA1) return false;
    if (Password.empty()) return false;
    std::string blank = received_;
    blank.replace(authOffset_, 12, 12, '\0');
    // Zeroes the 12 MAC octets in a copy of the received message and recomputes the MAC with a key
    // localised to the engine id decoded from that message.
    const std::string mac = SnmpHmac96(AuthMode, Pass2Key(Password), blank);
    // memeql_sec returns nonzero when all 12 octets match.
    return memeql_sec(mac.data(), received_.data() + authOffset_, 12) != 0;
}

}  // namespace jov

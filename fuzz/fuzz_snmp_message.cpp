// SNMP messages as any host on the network could send them to the agent's socket.
// Input: one datagram. The first byte picks the credentials the receiving record holds
// (none, MD5 + DES, SHA + AES, MD5 + triple DES), so that the privacy and authentication
// paths see hostile bytes too; password keys are supplied to keep each run cheap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "snmp/snmp_codec.h"
#include "snmp/snmp_tools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65535) return 0;
    const uint8_t mode = data[0] & 3;
    const std::string_view message(reinterpret_cast<const char*>(data + 1), size - 1);
    jov::TSNMPRec r([](uint8_t* dst, size_t len) { std::memset(dst, 0x5a, len); },
                    [] { return 1000u; });
    if (mode != 0) {
        r.AuthMode = mode == 2 ? jov::AuthSHA1 : jov::AuthMD5;
        r.PrivMode = mode == 1 ? jov::PrivDES : mode == 2 ? jov::PrivAES : jov::Priv3DES;
        r.Password = "fuzzauthpass";
        r.PrivPassword = "fuzzprivpass";
        r.AuthPassKey = std::string(mode == 2 ? 20 : 16, '\x11');
        r.PrivPassKey = std::string(mode == 2 ? 20 : 16, '\x22');
    }
    try {
        if (r.DecodeBuf(message)) {
            r.VerifyAuth();
            for (int32_t i = 0; i < r.MIBCount(); ++i) {
                std::string oid, value, error;
                int32_t type = 0;
                jov::SnmpValueToText(r, i, oid, true, value, type, error, false);
                // Whatever was decoded must encode again without trouble.
                jov::EncodeSnmpValue(r.MIBByIndex(i)->Value, r.MIBByIndex(i)->ValueType);
            }
            r.Version = r.Version == 3 ? 1 : r.Version;
            // An id in 0..2147483647 (the largest one too) stays in that range for the next
            // message: SNMPv3 sends it as msgID, which may not go below 0.
            const bool idInRange = r.ID >= 0;
            r.EncodeBuf();
            if (idInRange && r.ID < 0) abort();
        }
    } catch (const jov::ESnmpDecodeError&) {
    } catch (const std::runtime_error& e) {
        // The one other failure a hostile message can cause: a key asked for an empty
        // password, which this record never holds.
        if (std::strstr(e.what(), "empty password") != nullptr) abort();
    }
    return 0;
}

// PDUs a DICOM node, or anything posing as one, could send to the echo probe, read as the
// probe reads them: a 6-byte header, then exactly the body it announces.
// Input: the bytes of the connection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "probes/dicom_echo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 100000) return 0;
    std::string_view stream(reinterpret_cast<const char*>(data), size);
    while (stream.size() >= 6) {
        try {
            const jov::TPduHeader header = jov::ReadPduHeader(stream.substr(0, 6));
            if (header.Length > jov::kMaxPduBody || header.Type == 0 || header.Type > 7) abort();
            stream.remove_prefix(6);
            if (stream.size() < header.Length) return 0;  // the probe's read would fail here
            jov::InterpretPdu(header.Type, stream.substr(0, header.Length));
            stream.remove_prefix(header.Length);
        } catch (const jov::EDiCOMSendError& e) {
            if (e.Code != jov::kDicomAbort && e.Code != jov::kDicomRejected &&
                e.Code != jov::kDicomInvalidPacket) {
                abort();
            }
            return 0;
        }
    }
    return 0;
}

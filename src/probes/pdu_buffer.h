// A fixed 8 KiB packet buffer with big-endian writers and readers. The DICOM client builds
// and reads its PDUs in it and the DHCP client builds its requests in it. Writers never pass
// the end: what does not fit is cut, so a packet can never grow beyond the buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace jov {

inline constexpr size_t kPduBufferSize = 8192;

struct TPduBuffer {
    std::array<uint8_t, kPduBufferSize> Data{};
    // Bytes written so far, or the read position.
    uint16_t Pos = 0;

    void Clear() {
        Data.fill(0);
        Pos = 0;
    }
    // The bytes written so far.
    std::string_view Written() const {
        return std::string_view(reinterpret_cast<const char*>(Data.data()), Pos);
    }
};

// Appends the n low bytes of value (n from 1 to 4), most significant first.
void PutPduInt(TPduBuffer& buffer, uint32_t value, int n);
void PutPduBytes(TPduBuffer& buffer, const void* bytes, size_t n);
void PutPduText(TPduBuffer& buffer, std::string_view text);
// An item: its type byte, a zero byte, the text length in 2 bytes and the text.
void PutPduItem(TPduBuffer& buffer, uint8_t type, std::string_view text);
// The text padded with blanks or cut to n characters.
std::string PadAeTitle(std::string_view text, size_t n);
// Writes Pos - 6 into bytes 2..5, the length field of a PDU header.
void SetPduLength(TPduBuffer& buffer);
// Reads n bytes (1..4) big-endian at Pos and advances; 0 without advancing when the
// position is above 8100 (so no read can pass the end).
uint32_t GetPduInt(TPduBuffer& buffer, int n);

}  // namespace jov

/*
 * Writes and reads big-endian integers and raw bytes at Pos in a TPduBuffer; writers cut data to
 * the room left, and readers stop at a fixed position.
 */
#include "probes/pdu_buffer.h"

#include <algorithm>
#include <cstring>

namespace jov {

namespace {

constexpr uint16_t kLastReadPos = 8100;

size_t Room(const TPduBuffer& buffer) {
    // Pos is clamped first, so a Pos beyond the buffer gives zero room instead of an underflow.
    return kPduBufferSize - std::min<size_t>(buffer.Pos, kPduBufferSize);
}

}  // namespace

void PutPduInt(TPduBuffer& buffer, uint32_t value, int n) {
    n = std::clamp(n, 0, 4);
    uint8_t bytes[4];
    // For value 0x01020304 and n 2 this writes 03 04.
    for (int i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * (n - 1 - i)));
    PutPduBytes(buffer, bytes, static_cast<size_t>(n));
}

void PutPduBytes(TPduBuffer& buffer, const void* bytes, size_t n) {
    n = std::min(n, Room(buffer));
    if (n == 0) return;
    std::memcpy(buffer.Data.data() + buffer.Pos, bytes, n);
    buffer.Pos = static_cast<uint16_t>(buffer.Pos + n);
}

void PutPduText(TPduBuffer& buffer, std::string_view text) {
    PutPduBytes(buffer, text.data(), text.size());
}

void PutPduItem(TPduBuffer& buffer, uint8_t type, std::string_view text) {
    PutPduInt(buffer, type, 1);
    PutPduInt(buffer, 0, 1);
    PutPduInt(buffer, static_cast<uint32_t>(std::min<size_t>(text.size(), 0xFFFF)), 2);
    PutPduText(buffer, text.substr(0, 0xFFFF));
}

std::string PadAeTitle(std::string_view text, size_t n) {
    std::string out(text.substr(0, n));
    out.resize(n, ' ');
    return out;
}

void SetPduLength(TPduBuffer& buffer) {
    const uint32_t length = buffer.Pos > 6 ? buffer.Pos - 6u : 0u;
    // Pos 74 writes 68 as 00 00 00 44; a Pos of 6 or less writes 0.
    for (int i = 0; i < 4; ++i) buffer.Data[2 + i] = static_cast<uint8_t>(length >> (8 * (3 - i)));
}

uint32_t GetPduInt(TPduBuffer& buffer, int n) {
    // At Pos 8100 a 4-byte read ends at index 8103, inside the 8192 bytes.
    if (buffer.Pos > kLastReadPos || n < 1 || n > 4) return 0;
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) value = (value << 8) | buffer.Data[buffer.Pos + i];
    buffer.Pos = static_cast<uint16_t>(buffer.Pos + n);
    return value;
}

}  // namespace jov

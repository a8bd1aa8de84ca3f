// The typed reader over stream contents from the fuzzer, as a cache file that was cut
// short or corrupted would present them.
// Input: one byte whose low two bits give the XOR key length K, K key bytes, one byte N,
// N operation bytes, then the stream's contents.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "base/stream_ex.h"

namespace {

using namespace jov;

void Check(bool ok) {
    if (!ok) abort();
}

constexpr int32_t kMaxLengths[] = {0, 1, 10, 255, 65535, std::numeric_limits<int32_t>::max()};

// A string written and read back through a second stream with the same key is the
// string cut to the maximum length.
void RoundTrip(const std::string& text, int32_t maxLength, const std::string& key) {
    TStreamEx writer(new TMemoryStream(), true);
    writer.Key = key;
    writer.WriteString(text, maxLength);
    Check(writer.GetSize() == 4 + static_cast<int64_t>(std::min<size_t>(text.size(), maxLength)));
    writer.Stream()->Seek(0, TSeekOrigin::soBeginning);
    std::string back;
    writer.ReadString(back, maxLength);
    Check(back == text.substr(0, static_cast<size_t>(maxLength)));
    Check(writer.GetPosition() == writer.GetSize());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (in.empty()) return 0;
    const size_t keyLength = static_cast<uint8_t>(in[0]) & 3;
    in.remove_prefix(1);
    if (in.size() < keyLength + 1) return 0;
    const std::string key(in.substr(0, keyLength));
    in.remove_prefix(keyLength);
    const size_t opCount = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    const std::string_view ops = in.substr(0, opCount);
    in.remove_prefix(ops.size());

    auto* memory = new TMemoryStream(std::string(in));
    TStreamEx reader(memory, true);
    reader.Key = key;
    const int64_t size64 = static_cast<int64_t>(in.size());
    std::string last;

    for (char op : ops) {
        const auto b = static_cast<uint8_t>(op);
        const int64_t before = reader.GetPosition();
        try {
            switch (b & 7) {
                case 0:
                    reader.ReadWord();
                    Check(reader.GetPosition() == before + 2);
                    break;
                case 1:
                case 2: {
                    const int32_t maxLength = kMaxLengths[(b >> 3) % std::size(kMaxLengths)];
                    std::string text = "unchanged";
                    reader.ReadString(text, maxLength);
                    // Nothing is handed out that the stream did not hold.
                    Check(static_cast<int64_t>(text.size()) <= maxLength);
                    Check(before + 4 + static_cast<int64_t>(text.size()) == reader.GetPosition());
                    last = std::move(text);
                    break;
                }
                case 3: {
                    int32_t value = 0;
                    const int64_t n = reader.ReadBuffer(&value, sizeof value);
                    Check(n >= 0 && n <= 4 && reader.GetPosition() == before + n);
                    break;
                }
                case 4: {
                    char buffer[64];
                    const int64_t want = b >> 2;
                    const int64_t n = reader.ReadBuffer(buffer, want);
                    Check(n >= 0 && n <= want);
                    break;
                }
                case 5:
                    // Back to a place in or just past the contents.
                    Check(memory->Seek((b >> 3) * 7 % (size64 + 2), TSeekOrigin::soBeginning) >= 0);
                    break;
                case 6:
                    RoundTrip(last, kMaxLengths[(b >> 3) % std::size(kMaxLengths)], key);
                    break;
                default:
                    Check(reader.GetSize() == size64);
                    Check(reader.GetPosition() >= 0);
                    break;
            }
        } catch (const EStreamError&) {
            // The documented errors of a short or corrupt stream (EStreamUnexpectedEnd
            // among them); the next operation goes on from wherever the reader stopped.
        }
        // Reading never grows the stream.
        Check(reader.GetSize() == size64);
    }

    // A wrapper without a stream refuses every operation with the stream error.
    TStreamEx empty(nullptr, false);
    std::string text;
    try {
        empty.ReadString(text, 10);
        abort();
    } catch (const EStreamError&) {
    }
    return 0;
}

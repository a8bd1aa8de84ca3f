// File comparison and text search on the agent's own host: are two files alike, does one
// file hold the whole content of another, does a file hold a text, read as bytes or in a
// Unicode encoding. Files are streamed in pieces; only the second file of the containment
// test is read whole, and it may not exceed 8 MiB. Nothing here keeps state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "requests/handler_contract.h"

namespace jov {

// How the bytes of a file are read as text; the values travel in requests.
enum TTextEncoding : uint8_t { teASCII, teUTF8, teUTF16le, teUTF16be, teUTF32le, teUTF32be };

// Byte size of one code unit of an encoding (1, 2 or 4); 1 for teASCII and teUTF8.
int32_t EncodingUnitSize(TTextEncoding encoding);

// Raised texts of the searches, as the replies carry them.
inline constexpr std::string_view kInvalidEncodingMode = "Invalid text encoding mode";
inline constexpr std::string_view kInvalidUtf8 = "Invalid UTF-8 encoding";
inline constexpr std::string_view kSecondFileTooBig =
    "The size of the second file cannot exceed 8Mb";

// The largest second file of FileContainsFile.
inline constexpr int64_t kMaxContainedFileSize = 8 * 1024 * 1024;

// Index of the first occurrence of the needle in the bytes, or std::string_view::npos (also
// for an empty needle). Compares the needle's first and last byte at 16 positions at a time
// and the rest only where both agree, which is the common case of a rare match.
size_t FindBytes(std::string_view haystack, std::string_view needle);

// Unicode classes of the encoded search, by the character tables (no locale): a letter
// (Lu, Ll, Lt, Lm, Lo) or a decimal or letter number (Nd, Nl); and the simple upper case.
bool IsUnicodeWordUnit(char16_t unit);
char16_t UnicodeUpperUnit(char16_t unit);

// Where the text first occurs in the file (byte offset), -1 when it does not occur; an
// empty text never does. Without case sensitivity ASCII letters match either case; with
// the whole-word option the bytes on either side must not be ASCII letters or digits
// (the file's start and end count as non-word). Raises EFileError.
int64_t FileContainsText(const std::string& path, std::string_view text, bool caseSensitive,
                         bool wholeWord);

// The same for a file read in an encoding (teUTF8 to teUTF32be): the offset in UTF-16
// units of the decoded file, -1 when the text does not occur. Raises std::runtime_error
// with kInvalidEncodingMode or kInvalidUtf8, and EFileError.
int64_t FileContainsTextEnc(const std::string& path, std::u16string_view text, bool caseSensitive,
                            bool wholeWord, TTextEncoding encoding);

// Where the whole content of file 2 first occurs in file 1, -1 when it does not (an empty
// file 2 never does). Raises std::runtime_error with kSecondFileTooBig, and EFileError.
int64_t FileContainsFile(const std::string& path1, const std::string& path2);

// True when the two files hold the same bytes as far as the shorter one goes (a file that
// is a prefix of the other compares equal; sizes are compared apart). Raises EFileError.
bool CompareFileContents(const std::string& path1, const std::string& path2);

void HandleTestFileCompare(std::string& reply, const std::string& params, TTestHostRec& rec);

}  // namespace jov

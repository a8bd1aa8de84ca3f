// A line-preserving INI document. Reading finds "key=value" lines by section; writing a
// key edits its one line in place (or appends it to its section), so every other line of
// the file - unknown keys, other sections, comments, blank lines, odd spacing - keeps its
// exact bytes. Section and key names compare without regard to ASCII case. A UTF-8 byte-order
// mark that some editors put in front of the file is not part of the first line, and is
// written back as it was read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jov {

class TIniDocument {
public:
    TIniDocument() = default;
    explicit TIniDocument(std::string_view text) { Parse(text); }

    void Parse(std::string_view text);
    // The whole document as bytes.
    std::string Text() const;

    // The value of the first matching key, trimmed of bytes up to blank; nullopt when the
    // key is not in the section.
    std::optional<std::string> Value(std::string_view section, std::string_view key) const;
    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view def) const;
    // Decimal value; def when the key is missing, empty or not a 32-bit number.
    int ReadInteger(std::string_view section, std::string_view key, int def) const;
    // "1..." is true, any other non-empty text false, missing or empty gives def.
    bool ReadBool(std::string_view section, std::string_view key, bool def) const;

    // Sets the value of the first matching key. Line breaks in the value are written as
    // blanks, so that a value can never add lines of its own.
    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void WriteInteger(std::string_view section, std::string_view key, int value);
    void WriteBool(std::string_view section, std::string_view key, bool value);

private:
    struct Line {
        std::string body;  // the line without its terminator
        std::string eol;   // "\n", "\r\n" or "" for a last line without one
    };
    // Index of the line holding the key, or npos.
    size_t FindKeyLine(std::string_view section, std::string_view key) const;
    // Index of the section's header line, or npos.
    size_t FindSection(std::string_view section) const;
    std::string NewLineText() const;

    std::string bom_;  // the byte-order mark the text began with, or empty
    std::vector<Line> lines_;
};

}  // namespace jov

/*
 * Keeps an INI text as a list of lines, each holding its body and its own line end, so Parse
 * followed by Text gives back the input byte for byte. HeaderName and KeyOf sort each line into
 * header, key line or other. FindKeyLine walks the lines, tracking whether the current section
 * matches, and Value, the Read methods and WriteString all go through it. WriteString either
 * rewrites the value part of the found line or inserts one new line, leaving every other line
 * untouched. Keys above the first header belong to no section and are never found.
 */
#include "config/ini_file.h"

#include "base/text_utils.h"

namespace jov {

namespace {

// The name of a "[name]" header line, or nullopt for any other line.
std::optional<std::string> HeaderName(std::string_view body) {
    // Text after the first ']' is ignored, so "[Main] ; note" names Main and "[]" names an empty
    // section.
    std::string t = Trim(body);
    if (t.empty() || t.front() != '[') return std::nullopt;
    size_t close = t.find(']');
    if (close == std::string::npos) return std::nullopt;
    return Trim(std::string_view(t).substr(1, close - 1));
}

bool IsComment(std::string_view body) {
    // Blanks are allowed before the ';' or '#'.
    std::string t = TrimLeft(body);
    return !t.empty() && (t.front() == ';' || t.front() == '#');
}

// The key of a "key=value" line; empty for other lines.
std::string KeyOf(std::string_view body) {
    // Headers and comments are ruled out first, so "; a=1" and "[a=b]" give no key; "=5" gives an
    // empty key, which FindKeyLine never matches.
    if (IsComment(body) || HeaderName(body)) return {};
    size_t eq = body.find('=');
    if (eq == std::string_view::npos) return {};
    return Trim(body.substr(0, eq));
}

std::string OneLine(std::string_view value) {
    std::string out(value);
    // Each CR or LF becomes one blank, so "a\r\nb" becomes "a  b" and the length is kept.
    for (char& c : out) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return out;
}

}  // namespace

void TIniDocument::Parse(std::string_view text) {
    lines_.clear();
    constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
    bom_.clear();
    // Only a mark at the very start is taken off; bom_ keeps it so that Text puts it back.
    if (text.starts_with(kUtf8Bom)) {
        bom_ = kUtf8Bom;
        text.remove_prefix(kUtf8Bom.size());
    }
    size_t pos = 0;
    // A text ending in a line feed gives no empty last line, and an empty text gives no lines;
    // "a\r\nb" gives {"a", CRLF} and {"b", ""}.
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        Line line;
        if (nl == std::string_view::npos) {
            line.body = std::string(text.substr(pos));
            pos = text.size();
        } else {
            size_t end = nl;
            // The end > pos test keeps an empty first line from reading before the start of the
            // text; a CR that is not directly before the LF stays in the body.
            if (end > pos && text[end - 1] == '\r') {
                --end;
                line.eol = "\r\n";
            } else {
                line.eol = "\n";
            }
            line.body = std::string(text.substr(pos, end - pos));
            pos = nl + 1;
        }
        lines_.push_back(std::move(line));
    }
}

std::string TIniDocument::Text() const {
    std::string out = bom_;
    for (const Line& l : lines_) {
        out += l.body;
        out += l.eol;
    }
    return out;
}

size_t TIniDocument::FindSection(std::string_view section) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
        auto name = HeaderName(lines_[i].body);
        // Only the first header with this name counts here, while FindKeyLine also searches later
        // headers of the same name.
        if (name && SameTextAscii(*name, section)) return i;
    }
    return std::string::npos;
}

size_t TIniDocument::FindKeyLine(std::string_view section, std::string_view key) const {
    bool inSection = false;
    for (size_t i = 0; i < lines_.size(); ++i) {
        const std::string& body = lines_[i].body;
        if (auto name = HeaderName(body)) {
            inSection = SameTextAscii(*name, section);
            continue;
        }
        if (!inSection) continue;
        std::string k = KeyOf(body);
        if (!k.empty() && SameTextAscii(k, key)) return i;
    }
    return std::string::npos;
}

std::optional<std::string> TIniDocument::Value(std::string_view section,
                                               std::string_view key) const {
    size_t i = FindKeyLine(section, key);
    if (i == std::string::npos) return std::nullopt;
    const std::string& body = lines_[i].body;
    // FindKeyLine returns only lines that hold an '=', and the value starts after the first one,
    // so "k = a=b" gives "a=b".
    return Trim(std::string_view(body).substr(body.find('=') + 1));
}

std::string TIniDocument::ReadString(std::string_view section, std::string_view key,
                                     std::string_view def) const {
    auto v = Value(section, key);
    return v ? *v : std::string(def);
}

int TIniDocument::ReadInteger(std::string_view section, std::string_view key, int def) const {
    auto v = Value(section, key);
    if (!v || v->empty()) return def;
    return StrToIntDef(*v, def);
}

bool TIniDocument::ReadBool(std::string_view section, std::string_view key, bool def) const {
    auto v = Value(section, key);
    if (!v || v->empty()) return def;
    // Only the first byte is looked at: "10" is true, while "true" and "yes" are false.
    return v->front() == '1';
}

std::string TIniDocument::NewLineText() const {
    for (const Line& l : lines_) {
        // A file with CRLF endings gets CRLF on added lines; an empty document, or one whose only
        // line is unterminated, gets LF.
        if (!l.eol.empty()) return l.eol;
    }
    return "\n";
}

void TIniDocument::WriteString(std::string_view section, std::string_view key,
                               std::string_view value) {
    const std::string v = OneLine(value);
    size_t i = FindKeyLine(section, key);
    if (i != std::string::npos) {
        // Keep the key as it is spelt and spaced; only the value changes.
        std::string& body = lines_[i].body;
        // Spaces and tabs after '=' are kept, so "Port = 80" becomes "Port = 81"; anything after
        // the old value, such as a trailing note, is replaced as well.
        size_t valueStart = body.find('=') + 1;
        while (valueStart < body.size() && (body[valueStart] == ' ' || body[valueStart] == '\t'))
            ++valueStart;
        body = body.substr(0, valueStart) + v;
        return;
    }
    const std::string eol = NewLineText();
    Line entry{std::string(OneLine(key)) + "=" + v, eol};
    size_t header = FindSection(section);
    if (header == std::string::npos) {
        if (!lines_.empty()) {
            // An unterminated last line gets a line end first so that the header does not join it;
            // then one blank line separates the new section, unless the last line is already
            // blank.
            if (lines_.back().eol.empty()) lines_.back().eol = eol;
            if (!Trim(lines_.back().body).empty()) lines_.push_back(Line{"", eol});
        }
        lines_.push_back(Line{"[" + OneLine(section) + "]", eol});
        lines_.push_back(std::move(entry));
        return;
    }
    size_t end = header + 1;
    while (end < lines_.size() && !HeaderName(lines_[end].body)) ++end;
    // New keys go after the section's last non-blank line, before blank separators.
    size_t at = end;
    while (at > header + 1 && Trim(lines_[at - 1].body).empty()) --at;
    // lines_[at - 1] is at least the header; if it was the file's unterminated last line, it needs
    // a line end so that the new entry starts a line of its own.
    if (lines_[at - 1].eol.empty()) lines_[at - 1].eol = eol;
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
}

void TIniDocument::WriteInteger(std::string_view section, std::string_view key, int value) {
    WriteString(section, key, std::to_string(value));
}

void TIniDocument::WriteBool(std::string_view section, std::string_view key, bool value) {
    // Written as "1" or "0", which ReadBool reads back as the same value.
    WriteString(section, key, value ? "1" : "0");
}

}  // namespace jov

// Text in IMAP strings.
//
// Escape() prepares text for a quoted string: a backslash before every
// double quote and every backslash; with `encode`, 8-bit words are first
// written as RFC 2047 encoded words ("=?UNKNOWN?B?...?=", the stored text
// has no known charset).  QuotedOrLiteral() chooses the form a value can
// travel in: a quoted string, or a literal when it holds bytes a quoted
// string cannot carry (CR, LF, NUL, 8-bit).
#include <string>
#include <vector>

#include "core/utils.h"
#include "imap.h"

namespace {

bool NeedsEncoding(const std::string &text) {
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (!(u == '\t' || u == '\n' || u == '\r' || (u >= 0x20 && u <= 0x7e))) return true;
    }
    return false;
}

std::string Base64(const std::string &data) {
    std::string out;
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                           (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out += Core::base64_table[(v >> shift) & 0x3f];
    }
    if (i < data.size()) {
        const bool two = i + 1 < data.size();
        const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                           (two ? static_cast<unsigned char>(data[i + 1]) << 8 : 0);
        out += Core::base64_table[(v >> 18) & 0x3f];
        out += Core::base64_table[(v >> 12) & 0x3f];
        out += two ? Core::base64_table[(v >> 6) & 0x3f] : '=';
        out += '=';
    }
    return out;
}

// One line: words (split at blanks outside double quotes) are grouped by
// whether they need encoding; a group that does becomes one encoded word.
std::string EncodeLine(const std::string &line, const std::string &charset) {
    // Words at blanks outside double quotes; backslashes are kept as they
    // are (they are text here, not escapes).
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    for (const char c : line) {
        if (c == '"') quoted = !quoted;
        if (c == ' ' && !quoted) {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(word);
    std::string out;
    for (size_t i = 0; i < words.size();) {
        const bool encode = NeedsEncoding(words[i]);
        std::string group = words[i++];
        while (i < words.size() && NeedsEncoding(words[i]) == encode) group += " " + words[i++];
        if (encode) {
            const size_t end = group.find_last_not_of(" \r\n\t");
            const std::string trailing = end == std::string::npos ? group : group.substr(end + 1);
            group.erase(end == std::string::npos ? 0 : end + 1);
            out += " =?" + charset + "?B?" + Base64(group) + "?=" + trailing;
        } else {
            out += " " + Core::Utils::Trim(group, " \t\r\n");
        }
    }
    return Core::Utils::Trim(out, " \t\r\n");
}

}  // namespace

namespace IMAPHelper {

std::string HeaderEncode(const std::string &text, const std::string &charset) {
    if (!NeedsEncoding(text)) return text;
    if (text.find('\n') == std::string::npos) return EncodeLine(text, charset);
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out += EncodeLine(line, charset) + "\n";
        start = end + 1;
    }
    return out;
}

}  // namespace IMAPHelper

namespace {

bool NeedsLiteral(const std::string &text) {
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u == '\r' || u == '\n' || u == 0 || u >= 0x80) return true;
    }
    return false;
}

}  // namespace

namespace IMAPHelper {

std::string Escape(const std::string &text, bool encode) {
    const std::string source = encode ? HeaderEncode(text, "UNKNOWN") : text;
    std::string out;
    out.reserve(source.size() + 8);
    for (const char c : source) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string QuotedOrLiteral(const std::string &text) {
    if (NeedsLiteral(text)) return "{" + std::to_string(text.size()) + "}\r\n" + text;
    return "\"" + Escape(text, false) + "\"";
}

}  // namespace IMAPHelper

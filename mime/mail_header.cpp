// MailHeader: one header field with its raw and (optionally) decoded value,
// and the RFC 2047 encoded-word decoding ("B" Base64, "Q" quoted-printable).
#define PCRE2_CODE_UNIT_WIDTH 8

#include <pcre2.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "../core/utils.h"
#include "mail.h"

namespace {

struct MatchDataDeleter {
    void operator()(pcre2_match_data *data) const { pcre2_match_data_free(data); }
};
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

struct FreeDeleter {
    void operator()(void *memory) const { free(memory); }
};

// Groups of the encoded-word pattern.
constexpr int kGroupWord = 1;
constexpr int kGroupEncoding = 3;
constexpr int kGroupText = 4;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "=XX" (hex, either case) becomes the byte, "_" a blank; anything else,
// including an "=" without two hex digits after it, is copied.
std::string QuotedPrintableDecode(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (size_t pos = 0; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c == '=' && pos + 2 < text.size()) {
            const int high = HexValue(text[pos + 1]);
            const int low = HexValue(text[pos + 2]);
            if (high >= 0 && low >= 0) {
                result += static_cast<char>((high << 4) | low);
                pos += 2;
                continue;
            }
        }
        result += c == '_' ? ' ' : c;
    }
    return result;
}

std::string Base64Decode(std::string_view text) {
    // A member of the utility object, but it uses none of the object's
    // state, so one shared instance serves every caller.
    static Core::Utils decoder;
    const std::string terminated(text);
    std::unique_ptr<char, FreeDeleter> decoded(
        decoder.Base64Decode(terminated.c_str(), false, nullptr));
    // The bytes end with two zeros (a short last group adds zero fillers);
    // the decoded word is the text up to the first of them.
    return std::string(decoded.get());
}

}  // namespace

MailHeader::MailHeader(const char *name, const char *value, bool decode)
    : name_(name ? name : ""), value_(value ? value : ""), rawValue_(value_), decode_(decode), valueIsRaw_(!decode) {
    if (decode_) DecodeValue();
}

void MailHeader::Add(const char *text) {
    rawValue_ += ' ';
    rawValue_ += text ? text : "";
    if (valueIsRaw_) {
        // Extended in place: a field of many lines costs its length, not
        // its length times its lines.
        value_ += ' ';
        value_ += text ? text : "";
        return;
    }
    value_ = rawValue_;
    valueIsRaw_ = !decode_;
    if (decode_) DecodeValue();
}

void MailHeader::DecodeValue() {
    const pcre2_code *pattern = Core::pHeaderPattern;
    if (pattern == nullptr) return;

    MatchDataPtr match(pcre2_match_data_create_from_pattern(pattern, nullptr));
    if (!match) return;

    // Matches are searched in the value as it is; replacements go into a copy.
    const std::string &subject = value_;
    std::string result = value_;
    PCRE2_SIZE offset = 0;
    while (offset <= subject.size()) {
        const int rc = pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                                   subject.size(), offset, 0, match.get(), nullptr);
        if (rc <= kGroupText) break;  // no further match, or an error

        const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(match.get());
        auto group = [&](int number) {
            return std::string_view(subject).substr(ovector[2 * number],
                                                    ovector[2 * number + 1] - ovector[2 * number]);
        };
        const std::string_view word = group(kGroupWord);
        const std::string_view text = group(kGroupText);

        std::string decoded =
            group(kGroupEncoding) == "B" ? Base64Decode(text) : QuotedPrintableDecode(text);
        // Decoded words are handled as texts: they end at the first zero byte.
        decoded.resize(strlen(decoded.c_str()));

        const size_t at = result.find(word);
        if (at != std::string::npos) result.replace(at, word.size(), decoded);

        offset = ovector[1];  // the pattern never matches the empty text
    }
    value_ = std::move(result);
}

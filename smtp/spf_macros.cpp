// SPF::ExpandMacro: the macro language of domain-specs and explanations -
// the escapes %%, %_, %-, %xHH, the letters s l o d i p v h (and c r t in
// explanations), braced or single-letter, with the transformers: a count
// of rightmost parts, reversal and delimiters.  A syntax error sets the
// flag; the broken macro adds nothing and expansion goes on.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "spf.h"

namespace {

// Characters that a transformer may name as split points; when none are given, the expansion is
// split at '.'.
constexpr const char *kDelimiters = "+,-./=_";
// Larger counts keep every part anyway; the cap keeps the number in range.
constexpr unsigned kPartCountCap = 1000000;

// Returns -1 for anything that is not a hex digit, which makes the %x test below fail.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Splits `text` at any of `delimiters`, skipping empty parts.
std::vector<std::string> SplitParts(const std::string &text, const std::string &delimiters) {
    // For example, "a..b" split at "." gives ["a", "b"], and an empty text gives no parts at all.
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= text.size()) {
        const size_t end = text.find_first_of(delimiters, at);
        const size_t stop = end == std::string::npos ? text.size() : end;
        if (stop > at) parts.push_back(text.substr(at, stop - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return parts;
}

}  // namespace

std::string SPF::ExpandMacro(const std::string &macroString, const std::string &domain, const std::string &ip,
                             const std::string &sender, bool explanationMode, bool &error) {
    std::string result;
    error = false;
    const size_t length = macroString.size();

    // The escape and macro branches move i forward over the characters they consume, before the
    // loop's own ++i runs.
    for (size_t i = 0; i < length; ++i) {
        const char c = macroString[i];
        if (c != '%') {
            result += c;
            continue;
        }

        // The escapes.
        const char next = i + 1 < length ? macroString[i + 1] : '\0';
        if (next == '%' || next == '_' || next == '-') {
            result += next == '%' ? "%" : next == '_' ? " " : "%20";
            ++i;
            continue;
        }
        // Without two hex digits after 'x', the text falls through to the single-letter path,
        // where 'x' is an unknown letter and sets the error flag.
        if (next == 'x' && i + 3 < length && HexValue(macroString[i + 2]) >= 0 &&
            HexValue(macroString[i + 3]) >= 0) {
            const int code = HexValue(macroString[i + 2]) * 16 + HexValue(macroString[i + 3]);
            // Only printable ASCII other than '%' itself is accepted. Any other code adds nothing
            // but still consumes all four characters.
            if ((code >= 33 && code <= 36) || (code >= 38 && code <= 126)) {
                result += static_cast<char>(code);
            } else {
                Log("SPF::ExpandMacro(): Syntax error (%%x)");
                error = true;
            }
            i += 3;
            continue;
        }

        // The macro text: braced, or the single character after "%".
        std::string macro;
        if (next == '{') {
            // An unterminated brace takes the rest of the string as the macro text, so "%{d"
            // expands d and ends the loop.
            const size_t close = macroString.find('}', i + 2);
            const size_t end = close == std::string::npos ? length : close;
            macro = macroString.substr(i + 2, end - (i + 2));
            i = close == std::string::npos ? length : close;
        } else if (i + 1 < length) {
            macro = std::string(1, next);
            ++i;
        } else {
            i = length;
        }
        // Reached for "%{}" or for a '%' at the very end of the string.
        if (macro.empty()) {
            Log("SPF::ExpandMacro(): macroLetters empty");
            error = true;
            continue;
        }

        std::string expansion;
        const size_t atSign = sender.find('@');
        switch (macro[0]) {
        case 's': expansion = sender; break;
        // The whole sender is used when there is no '@', although CheckHost always adds one before
        // expanding.
        case 'l': expansion = atSign == std::string::npos ? sender : sender.substr(0, atSign); break;
        case 'o': expansion = atSign == std::string::npos ? sender : sender.substr(atSign + 1); break;
        case 'd':
            expansion = domain;
            if (!expansion.empty() && expansion.back() == '.') expansion.pop_back();
            break;
        case 'i': expansion = ip; break;
        case 'p': expansion = host_; break;
        // The kind of address is told apart only by whether it contains a ':'.
        case 'v': expansion = ip.find(':') == std::string::npos ? "in-addr" : "ip6"; break;
        case 'h': expansion = helo_; break;
        case 'c':
        case 'r':
        case 't':
            if (!explanationMode) {
                if (macro[0] == 'c') Log("SPF::ExpandMacro(): Syntax error (%%c in non-exp mode)");
                if (macro[0] == 'r') Log("SPF::ExpandMacro(): Syntax error (%%r in non-exp mode)");
                if (macro[0] == 't') Log("SPF::ExpandMacro(): Syntax error (%%t in non-exp mode)");
                error = true;
                continue;
            }
            // The macro t expands to the current time in whole seconds since the epoch.
            expansion = macro[0] == 'c'   ? address_
                        : macro[0] == 'r' ? receivingHost_
                                          : std::to_string(static_cast<long long>(time(nullptr)));
            break;
        // An unknown letter sets the error flag without logging anything and adds nothing.
        default:
            error = true;
            continue;
        }

        // Transformers.
        if (macro.size() > 1) {
            std::string delimiters;
            unsigned count = 0;
            bool countGiven = false, reverse = false, valid = true;
            // After the letter, digits, 'r' and delimiters may appear in any order and mixed
            // together, and a second run of digits keeps extending the same count.
            for (size_t t = 1; t < macro.size() && valid; ++t) {
                const char ch = macro[t];
                if (std::string(kDelimiters).find(ch) != std::string::npos) {
                    delimiters += ch;
                } else if (isdigit(static_cast<unsigned char>(ch))) {
                    countGiven = true;
                    // The cap keeps repeated multiplication by ten from wrapping the unsigned
                    // count.
                    count = std::min(count * 10 + static_cast<unsigned>(ch - '0'), kPartCountCap);
                } else if (ch == 'r') {
                    reverse = true;
                } else {
                    Log("SPF::ExpandMacro(): Syntax error (invalid char in macroLetters)");
                    error = true;
                    valid = false;
                }
            }
            if (!valid) continue;
            std::vector<std::string> parts = SplitParts(expansion, delimiters.empty() ? "." : delimiters);
            // Reversal happens before truncation. For example, "%{d2}" on domain "a.b.c." keeps
            // "b.c", while "%{d2r}" reverses the parts to c, b, a and keeps "b.a".
            if (reverse) std::reverse(parts.begin(), parts.end());
            // An explicit count of 0 keeps every part, just as having no count does.
            if (countGiven && count != 0 && parts.size() > count)
                parts.erase(parts.begin(), parts.end() - count);
            expansion.clear();
            for (size_t p = 0; p < parts.size(); ++p) {
                // The parts are always joined with '.', whatever they were split at, so "x-y"
                // split at '-' becomes "x.y".
                if (p) expansion += '.';
                expansion += parts[p];
            }
        }
        result += expansion;
    }
    return result;
}

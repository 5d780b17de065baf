// InString - the "contains" test of the search keys: a substring search
// that ignores the case of ASCII letters.  Texts are 8-bit bytes and may
// hold NUL bytes (message sources do); other bytes compare as they are.
#include <algorithm>
#include <string_view>

#include "imap_helper.h"

namespace IMAPHelper {

namespace {

unsigned char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

}  // namespace

bool InString(std::string_view text, std::string_view pattern) {
    if (pattern.empty()) return true;
    const auto equal = [](char a, char b) {
        return Lower(static_cast<unsigned char>(a)) == Lower(static_cast<unsigned char>(b));
    };
    return std::search(text.begin(), text.end(), pattern.begin(), pattern.end(), equal) != text.end();
}

}  // namespace IMAPHelper

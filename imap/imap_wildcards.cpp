// LIST and LSUB patterns: the IMAP wildcards "*" (anything) and "%"
// (anything but the hierarchy delimiter "/") become a regular expression,
// matched case-sensitively with PCRE2.  A pattern that does not compile
// matches nothing.
#include <string>
#include <string_view>

#include "core/utils.h"
#include "imap.h"

namespace IMAPHelper {

std::string TransformWildcards(const std::string &pattern) {
    static constexpr std::string_view special = "!$()+.:<=>?[\\]^{|}";
    std::string out;
    out.reserve(pattern.size() * 2);
    for (const char c : pattern) {
        if (c == '%')
            out += "([^\\/]+)";
        else if (c == '*')
            out += "(.*)";
        else {
            if (special.find(c) != std::string_view::npos) out += '\\';
            out += c;
        }
    }
    return out;
}

bool Match(const std::string &pattern, const std::string &subject) {
    return Core::Utils::Match(pattern, subject, false);
}

}  // namespace IMAPHelper

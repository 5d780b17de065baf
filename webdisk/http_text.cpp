// Host names, request paths and content types of the web disk server.
#include "http_text.h"

#include <cctype>

#include "core/utils.h"

namespace Webdisk {

std::string AddressForHost(const std::string &host, const std::string &domains) {
    size_t start = 0;
    // `<=` lets the part after the last ":" be tried as well. Empty parts, as from "a::b", are
    // skipped below.
    while (start <= domains.size()) {
        size_t end = domains.find(':', start);
        if (end == std::string::npos) end = domains.size();
        const std::string domain = domains.substr(start, end - start);
        start = end + 1;
        // At least one character of local part before the dot.
        if (domain.empty() || host.size() < domain.size() + 2) continue;
        const size_t dot = host.size() - domain.size() - 1;
        if (host[dot] != '.' ||
            !Core::Utils::EqualsIgnoringCase(std::string_view(host).substr(dot + 1), domain))
            continue;
        std::string address = host;
        address[dot] = '@';
        return address;
    }
    return host;
}

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes %XX escapes; false for a malformed escape or a NUL byte.
bool PercentDecode(const std::string &text, std::string &out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two characters must follow "%": "%4" at the end of a part fails, while "%41" gives "A".
        if (i + 2 >= text.size()) return false;
        const int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
        // "%00" is refused, so a decoded name never holds a NUL byte.
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

}  // namespace

// Splits at "/" before decoding, so "%2F" becomes a slash inside one name, never a separator.
// Example: "//a//b/" gives the parts "a" and "b" with directory true.
bool SplitRequestPath(const std::string &path, std::vector<std::string> &parts, bool &directory) {
    parts.clear();
    directory = false;
    // The query is cut off first, so "/x?y/z" is only "/x", and a "?" can never end up inside a
    // name.
    const std::string target = path.substr(0, path.find('?'));
    if (target.empty() || target[0] != '/') return false;
    directory = target.back() == '/';
    size_t start = 1;
    while (start <= target.size()) {
        size_t end = target.find('/', start);
        if (end == std::string::npos) end = target.size();
        const std::string raw = target.substr(start, end - start);
        start = end + 1;
        if (raw.empty()) continue;
        std::string name;
        // The test runs on the decoded name, so "%2e%2e" is refused like "..".
        if (!PercentDecode(raw, name) || name == "." || name == "..") return false;
        parts.push_back(std::move(name));
    }
    return true;
}

// Example: "text/html\r\nX: y" gives "text/html", and "\ttext/plain " gives "text/plain".
std::string ReplyContentType(const std::string &stored) {
    // Up to the first control character: what follows a line break is
    // no part of the type.
    std::string type;
    for (unsigned char c : stored) {
        if (c == '\t') c = ' ';
        if (c < 0x20 || c == 0x7f) break;
        type += static_cast<char>(c);
    }
    const size_t first = type.find_first_not_of(' ');
    if (first == std::string::npos) return "application/octet-stream";
    // Trims the spaces at both ends: last non-space minus first, plus one, is the length kept.
    return type.substr(first, type.find_last_not_of(' ') - first + 1);
}

}  // namespace Webdisk

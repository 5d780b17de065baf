// BODY and BODYSTRUCTURE built from the message's own header: the type,
// subtype and parameters of its Content-Type (text/plain; charset
// us-ascii when absent), Content-ID, Content-Description and
// Content-Transfer-Encoding, the body size and, for text, its line count.
// The parts of a multipart message are not taken apart here: it is
// described as one text/plain part of its whole body.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "core/utils.h"
#include "imap.h"
#include "imap_fetch.h"

namespace {

std::string Trimmed(std::string text) { return Core::Utils::Trim(text, " \t\r\n"); }

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return toupper(c); });
    return text;
}

std::string Str(const std::string &text) { return IMAPHelper::QuotedOrLiteral(text); }

struct ContentType {
    std::string type = "TEXT";
    std::string subtype = "PLAIN";
    std::vector<std::pair<std::string, std::string>> params;
};

ContentType ParseContentType(const char *value) {
    ContentType ct;
    if (!value || !*value) {
        ct.params.emplace_back("CHARSET", "us-ascii");
        return ct;
    }
    std::vector<std::string> parts;
    Core::Utils::ExplodeOutsideOfQuotation(value, parts, ';', true);
    if (!parts.empty()) {
        const std::string full = Trimmed(parts[0]);
        const size_t slash = full.find('/');
        if (slash != std::string::npos && slash > 0) {
            ct.type = Upper(Trimmed(full.substr(0, slash)));
            ct.subtype = Upper(Trimmed(full.substr(slash + 1)));
        }
    }
    for (size_t i = 1; i < parts.size(); ++i) {
        const size_t eq = parts[i].find('=');
        if (eq == std::string::npos) continue;
        std::string v = Trimmed(parts[i].substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        ct.params.emplace_back(Upper(Trimmed(parts[i].substr(0, eq))), v);
    }
    return ct;
}

}  // namespace

namespace IMAPFetch {

std::string Structure(const FetchMessage &m, bool extended) {
    ContentType ct = ParseContentType(m.RawHeader("content-type"));
    if (ct.type == "MULTIPART") ct = ParseContentType(nullptr);
    std::string params = "NIL";
    if (!ct.params.empty()) {
        params = "(";
        for (size_t i = 0; i < ct.params.size(); ++i)
            params += (i ? " " : "") + Str(ct.params[i].first) + " " + Str(ct.params[i].second);
        params += ")";
    }
    const char *encoding = m.RawHeader("content-transfer-encoding");
    std::string out = "(" + Str(ct.type) + " " + Str(ct.subtype) + " " + params + " " +
                      NString(m.RawHeader("content-id")) + " " + NString(m.RawHeader("content-description")) + " " +
                      Str(encoding && *encoding ? Upper(Trimmed(encoding)) : "7BIT") + " " +
                      std::to_string(m.Body().size());
    if (ct.type == "TEXT") out += " " + std::to_string(std::count(m.Body().begin(), m.Body().end(), '\n'));
    if (extended) out += " " + NString(m.RawHeader("content-md5")) + " NIL NIL";
    return out + ")";
}

}  // namespace IMAPFetch

// ENVELOPE and its address structures, from the raw header values of the
// message.  Every string is escaped (backslash, double quote); a value
// that still holds CR, LF or 8-bit bytes after header-word encoding goes
// out as a literal.  One address per header field is reported.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/utils.h"
#include "imap.h"
#include "imap_fetch.h"

namespace {

std::string Trimmed(std::string text) { return Core::Utils::Trim(text, " \t\r\n"); }

std::string Str(const std::string &text) { return IMAPHelper::QuotedOrLiteral(text); }

struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};

}  // namespace

namespace IMAPFetch {

std::string NString(const char *value) {
    if (!value) return "NIL";
    return Str(IMAPHelper::HeaderEncode(value, "UNKNOWN"));
}

std::string AddressStructure(const char *value) {
    if (!value) return " NIL";
    const std::unique_ptr<char, FreeDeleter> address(Mail::ExtractMailAddress(value));
    if (!address) return " ((" + Str(value) + " NIL NIL NIL))";
    const std::string whole(address.get());
    const size_t at = whole.rfind('@');
    const std::string mailbox = at == std::string::npos ? whole : whole.substr(0, at);
    const std::string host = at == std::string::npos ? std::string() : whole.substr(at + 1);
    const std::string text(value);
    const size_t quote = text.find('"');
    std::string name;
    bool named = true;
    if (quote != std::string::npos) {
        size_t end = text.find('"', quote + 1);
        if (end == std::string::npos) end = text.find('<', quote + 1);
        name = Trimmed(text.substr(quote + 1, end == std::string::npos ? std::string::npos : end - quote - 1));
    } else if (text.find('<') != std::string::npos) {
        name = Trimmed(text.substr(0, text.find('<')));
    } else {
        named = false;
    }
    return " ((" + (named ? Str(name) : std::string("NIL")) + " NIL " + Str(mailbox) + " " + Str(host) + "))";
}

std::string Envelope(Mail &fields) {
    auto raw = [&fields](const char *name) { return fields.GetRawHeader(name); };
    const char *from = raw("from");
    const char *sender = raw("sender");
    const char *replyTo = raw("reply-to");
    std::string out = "(" + NString(raw("date")) + " " + NString(raw("subject"));
    out += AddressStructure(from);
    out += AddressStructure(sender ? sender : from);
    out += AddressStructure(replyTo ? replyTo : from);
    out += AddressStructure(raw("to"));
    out += AddressStructure(raw("cc"));
    out += AddressStructure(raw("bcc"));
    out += " " + NString(raw("in-reply-to")) + " " + NString(raw("message-id")) + ")";
    return out;
}

}  // namespace IMAPFetch

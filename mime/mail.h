// Mail and MailHeader: the header section of one message, fed line by line.
//
// Field names are kept in lower case and looked up without regard to case;
// continuation lines are unfolded into their field and repeated fields are
// merged into the first one.  With the decode flag set, RFC 2047 encoded
// words in the values are decoded as they are stored (the charset is not
// converted; the decoded bytes are kept as they are).  Texts are 8-bit bytes.
// The encoded-word and address searches use Core::pHeaderPattern and
// Core::pMailPattern, so Core::Utils::CompilePatterns() must have run.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "../plugin_api/mail.h"

class Mail;

// One header field, owned by its Mail.
class MailHeader {
public:
    // `name` is stored as given (Mail passes it in lower case); the value is
    // decoded right away when `decode` is set.
    MailHeader(const char *name, const char *value, bool decode);

    // Appends a blank and `text` to the raw value (a continuation line or a
    // repeated occurrence of the field) and rebuilds the value from it.
    void Add(const char *text);

    // Replaces every RFC 2047 encoded word of the value with its decoded
    // bytes.  Undecodable words are replaced by what the decoder yields.
    void DecodeValue();

    const char *GetName() const { return name_.c_str(); }
    const char *GetValue() const { return value_.c_str(); }
    const char *GetRawValue() const { return rawValue_.c_str(); }
    bool Decodes() const { return decode_; }

private:
    friend class Mail;  // ParseInfo lowers the content type in place

    std::string name_;
    std::string value_;
    std::string rawValue_;
    bool decode_;
    // The value is an undecoded copy of the raw value (not lowered by
    // ParseInfo), so Add can extend it instead of copying it again.
    bool valueIsRaw_;
};

class Mail : public Korvane::Mail {
public:
    Mail() = default;
    ~Mail() override = default;
    Mail(const Mail &) = delete;
    Mail &operator=(const Mail &) = delete;

    // --- Korvane::Mail ----------------------------------------------------
    // The value (or raw value) of the first field named `name`, ignoring
    // case; null when there is none.  Valid until the field changes or the
    // Mail is destroyed.
    const char *GetHeader(const char *name) override;
    const char *GetRawHeader(const char *name) override;
    // Adds one line of the header section; the line itself is not changed.
    // The result carries no meaning.
    int Parse(char *line) override;
    // Appends a malloc'd copy of every address found in `text` to `out`; an
    // address with a one-digit "N-" prefix is appended first without the
    // prefix, then as found.  The caller frees the entries.
    void ExtractMailAddresses(const char *text, std::vector<char *> *out) override;

    // The first address ExtractMailAddresses would append for `text` as a
    // malloc'd copy the caller frees, or null when there is none.
    static char *ExtractMailAddress(const char *text);

    // Sets the multipart flag from "content-type" (whose value is lowered in
    // place) and the priority from "x-priority".
    void ParseInfo();

    // Decode encoded words of the lines parsed from now on.
    void SetDecode(bool decode) { decode_ = decode; }
    bool Decodes() const { return decode_; }
    // Set by ParseInfo: the Content-Type is multipart/mixed.
    bool IsMultipart() const { return multipart_; }
    // "high", "normal" or "low" after ParseInfo; null before.
    const char *GetPriority() const { return priority_; }
    // The fields in order of first appearance.
    const std::vector<std::unique_ptr<MailHeader>> &Headers() const { return headers_; }

private:
    MailHeader *FindHeader(const char *name) const;
    MailHeader *FindLastHeader(const std::string &name) const;
    static void AppendMailAddresses(const char *text, std::vector<std::string> &out);

    std::vector<std::unique_ptr<MailHeader>> headers_;
    // Each field by its (lower-case) name; names are unique in headers_.
    std::unordered_map<std::string, MailHeader *> byName_;
    bool multipart_ = false;
    bool decode_ = false;
    const char *priority_ = nullptr;
    std::string currentName_;
    bool haveCurrentName_ = false;
};

// A new, empty Mail (the factory behind Core::Utils::CreateMailInstance).
Korvane::Mail *NewMailInstance();

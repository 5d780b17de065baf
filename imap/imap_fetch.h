// The pieces of FETCH and UID FETCH: the requested items, the message a
// FETCH works on (its source split into header and body, with the root
// header fields), and the texts of the items that need more than a line.
//
// Everything is owned by value; nothing here talks to the client or the
// database except the Fetch command itself (imap_fetch.cpp).
//   request parsing                 imap_fetch_request.cpp
//   BODY[section] data, partials    imap_fetch_section.cpp
//   ENVELOPE, address structures    imap_fetch_envelope.cpp
//   BODY, BODYSTRUCTURE             imap_fetch_structure.cpp
//   the message text and header     imap_fetch_message.cpp
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mime/mail.h"

// One requested data item.
struct IMAPFetchItem {
    enum Type : int {
        BODY = 0,
        BODY_SECTION = 1,
        BODYSTRUCTURE = 2,
        ENVELOPE = 3,
        FLAGS = 4,
        INTERNALDATE = 5,
        RFC822 = 6,
        RFC822_HEADER = 7,
        RFC822_SIZE = 8,
        RFC822_TEXT = 9,
        UID = 10,
    };
    enum Kind : int { WHOLE = 0, PART = 1, HEADER = 2, HEADER_FIELDS = 3, HEADER_FIELDS_NOT = 4, MIME = 5, TEXT = 6 };

    int type = FLAGS;
    std::string partPath;       // "1.2", empty for none
    int kind = WHOLE;
    std::string fieldList;      // kinds 3 and 4: from the "(" to the section's end
    int partialStart = -1;
    int partialLength = -1;
    bool peek = false;

    bool NeedsSource() const;
    bool NeedsTree() const;
};
using IMAPFetchItems = std::vector<IMAPFetchItem>;

// The items of a FETCH item argument (a parenthesized list or one item);
// UID FETCH puts a UID item first.  Unknown items and a "BODY[" without
// "]" are left out.
IMAPFetchItems ParseFetchItems(const std::string &argument, bool uid);

// One message as FETCH sees it: the source as read, split at the first
// empty line; the header fields with raw values.
class FetchMessage {
public:
    explicit FetchMessage(std::string source);

    const std::string &Source() const { return source_; }
    // The header lines and the empty line ending them.
    const std::string &HeaderText() const { return header_; }
    const std::string &Body() const { return body_; }
    // The raw value of a header field, null when absent.
    const char *RawHeader(const char *name) const;
    Mail &Fields() const { return *fields_; }

private:
    std::string source_;
    std::string header_;
    std::string body_;
    std::unique_ptr<Mail> fields_;
};

namespace IMAPFetch {

// The response name and data of a BODY[...] item ("BODY[HEADER]<0>", the
// bytes after the partial range).  `node` is the message the part path
// leads to; without a MIME tree that is the message itself.
std::string SectionName(const IMAPFetchItem &item);
std::string SectionData(const IMAPFetchItem &item, const FetchMessage &node);
// The bytes of `data` a partial range selects.
std::string Partial(const std::string &data, int start, int length);

// "(date subject from sender reply-to to cc bcc in-reply-to message-id)".
std::string Envelope(const FetchMessage &message);
// One address field: " NIL" or " ((name NIL mailbox host))".
std::string AddressStructure(const char *value);
// A header value as an IMAP string: NIL when absent; header-word encoded,
// quoted, or a literal when it still holds CR, LF or 8-bit bytes.
std::string NString(const char *value);

// The BODY (extended for BODYSTRUCTURE) form of the message.
std::string Structure(const FetchMessage &message, bool extended);

}  // namespace IMAPFetch

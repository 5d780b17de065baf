// The pieces of FETCH and UID FETCH: the requested items, the message a
// FETCH works on (its source split into header and body, with the root
// header fields), and the texts of the items that need more than a line.
//
// Everything is owned by value.  Besides the Fetch command itself
// (imap_fetch.cpp), only the cache rows (imap_fetch_cache.cpp, through
// Core::MessageCache) reach the database and only the literals sent from
// the source (imap_fetch_stream.cpp) reach the client.
//   request parsing                 imap_fetch_request.cpp
//   BODY[section] data, partials    imap_fetch_section.cpp
//   ENVELOPE, address structures    imap_fetch_envelope.cpp
//   the message and its parts       imap_fetch_message.cpp
//   the parsed-message cache rows   imap_fetch_cache.cpp
//   literals sent from the source   imap_fetch_stream.cpp
// BODY and BODYSTRUCTURE are the MIME parser's (mime/mail_parser.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mime/mail.h"
#include "mime/mail_parser.h"
#include "store/message_cache.h"

namespace Core {
class MySQL_DB;
}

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

// One message as FETCH sees it: the source as read and, when an item needs
// it, the tree of its MIME parts (the root's fields with raw values).
class FetchMessage {
public:
    FetchMessage(std::string source, bool parse);

    const std::string &Source() const { return *source_; }
    // The root of the tree; only for a message made with `parse`.
    const MailStructItem &Root() const { return *root_; }

private:
    std::shared_ptr<const std::string> source_;
    std::unique_ptr<MailStructItem> root_;
};

namespace IMAPFetch {

// The response name and data of a BODY[...] item ("BODY[HEADER]<0>", the
// bytes after the partial range), taken from the part its path leads to.
std::string SectionName(const IMAPFetchItem &item);
std::string SectionData(const IMAPFetchItem &item, const FetchMessage &message);
// HEADER, HEADER.FIELDS and HEADER.FIELDS.NOT data of a part whose header
// block is `header` (the parser's form: its lines, then CRLF).
std::string HeaderSectionData(const IMAPFetchItem &item, std::string_view header);
// The bytes of `data` a partial range selects.
std::string Partial(std::string_view data, int start, int length);
// The same as offset and count within `total` bytes.
std::pair<size_t, size_t> PartialRange(size_t total, int start, int length);

// "(date subject from sender reply-to to cc bcc in-reply-to message-id)"
// of a message's header fields.
std::string Envelope(Mail &fields);
// One address field: " NIL" or " ((name NIL mailbox host))".
std::string AddressStructure(const char *value);
// A header value as an IMAP string: NIL when absent; header-word encoded,
// quoted, or a literal when it still holds CR, LF or 8-bit bytes.
std::string NString(const char *value);

// The version of what the parser and the forms above make of a message.
// Bump it whenever any of them changes a result: cache rows of another
// version are made again.
constexpr int kCacheVersion = 1;

// The cache row of a parsed message (the root of its tree), read with
// `listedSize` as its listed size.
Core::MessageCacheEntry CacheEntry(const FetchMessage &message, int mailId, int64_t listedSize);
// Parses `source` and stores the message's cache row, for a message just
// stored (APPEND, COPY) or read.  False, with the reason logged, when the
// row cannot be written; the message itself is never affected.
bool FillCache(Core::MySQL_DB *conn, int userId, bool onNode, int mailId, int64_t listedSize, std::string source);
// The same from an open source, read to at most `listedSize` bytes.
bool FillCache(Core::MySQL_DB *conn, int userId, bool onNode, int mailId, int64_t listedSize, FILE *source);
// The row of message `from` also for its copy `to` (COPY, MOVE); false,
// logged, when it cannot be copied.  No row for `from`: nothing to do.
bool CopyCache(Core::MySQL_DB *conn, int userId, bool onNode, int from, int to);

// Sends bytes [offset, offset + count) of `source` to the client in
// chunks; bytes missing at the end (a source that shrank) are sent as
// blanks so that the literal keeps its announced length.  False when
// bytes were missing.
bool SendFromSource(FILE *source, int64_t offset, int64_t count);
// The bytes `source` holds from its start, when it is a file whose length
// can be known without reading it; -1 otherwise.
int64_t SourceLength(FILE *source);
// The first `count` bytes of `source` (fewer when it ends first), read
// into one buffer of that size.
std::string ReadFromSource(FILE *source, int64_t count);

}  // namespace IMAPFetch

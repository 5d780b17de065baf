// The pieces of SEARCH and UID SEARCH: the parsed keys, the folder's rows
// as the search reads them, and the evaluation of the keys for one row.
//
// Everything is owned by value; nothing here talks to the client.  The
// Search command itself (imap_search.cpp) answers through the session's
// message list.
//   key table and key parsing       imap_search_keys.cpp
//   reading the folder's rows       imap_search_rows.cpp
//   evaluating the keys of a row    imap_search_match.cpp
//   one pass over a message source  imap_search_source.cpp
//   the substring tests             imap_search_instring.cpp
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "imap_helper.h"
#include "mime/mail.h"

namespace Core {
class MailStore;
}  // namespace Core

// One parsed key: its number (0 for a message set, otherwise the number of
// the key table in imap_search_keys.cpp) and up to two arguments.
struct IMAPSearchItem {
    enum Type : int {
        MESSAGE_SET = 0,
        ANSWERED = 1,
        BCC = 2,
        BEFORE = 3,
        BODY = 4,
        CC = 5,
        DELETED = 6,
        DRAFT = 7,
        FLAGGED = 8,
        FROM = 9,
        HEADER = 10,
        KEYWORD = 11,
        LARGER = 12,
        NEW = 13,
        NOT = 14,
        OLD = 15,
        ON = 16,
        OR = 17,
        RECENT = 18,
        SEEN = 19,
        SENTBEFORE = 20,
        SENTON = 21,
        SENTSINCE = 22,
        SINCE = 23,
        SMALLER = 24,
        SUBJECT = 25,
        TEXT = 26,
        TO = 27,
        UID = 28,
        UNANSWERED = 29,
        UNDELETED = 30,
        UNDRAFT = 31,
        UNFLAGGED = 32,
        UNKEYWORD = 33,
        UNSEEN = 34,
    };

    int type = MESSAGE_SET;
    std::string first;   // the message set itself for type 0
    std::string second;
    int missing = 0;     // arguments still expected while parsing
    int slot = -1;       // TEXT and BODY: the index of its text in IMAPSearchRequest::texts
};
using IMAPSearchItems = std::vector<IMAPSearchItem>;

// A text that TEXT (anywhere in the source) or BODY (in the body of the
// message, below its header) looks for.
struct IMAPSearchText {
    bool body = false;
    std::string pattern;
};

// The keys of a SEARCH line and what evaluating them needs.
struct IMAPSearchRequest {
    IMAPSearchItems keys;
    int missing = 0;                    // arguments the last key still lacks
    std::vector<IMAPSearchText> texts;  // of the TEXT and BODY keys, by slot
    std::vector<std::string> fields;    // header fields HEADER and the SENT* keys read
    bool needsStructure = false;        // BODY, HEADER, SENT*: where the header and body are

    bool NeedsMessage() const { return !texts.empty() || needsStructure; }
};

// One row of the folder as the search reads it: index columns as stored.
struct IMAPSearchRow {
    int mailId = 0;
    int flags = 0;
    int size = 0;
    int uid = 0;
    int64_t fetched = 0;
    std::string cc, from, subject, to;
};

// What the keys that look into a message need of it, read in one pass over
// its source: for each text of the request whether it was found, and the
// header fields of the request (nothing else) when there are any.
//
// Header and body are those MailParser gives the root of the message: the
// header ends at the first empty line (a CRLF one when the source holds
// one, else an LF one), and a message/rfc822 message stands for the one it
// encloses.  Texts are found as IMAPHelper::InString finds them.
struct IMAPSearchMessage {
    std::vector<bool> found;       // by slot
    std::unique_ptr<Mail> header;  // null without fields to read
};

namespace IMAPSearch {

// The keys of a tokenized SEARCH line (tokens from the third on).  Unknown
// words and parenthesized groups are left out: they match every message.
IMAPSearchRequest ParseKeys(const std::vector<std::string> &tokens);

// The folder's rows from the user's store (at most the newest `limit`
// when it is above 0), oldest first, each with its UID.  Database and
// storage node failures throw Core::Exception.
std::vector<IMAPSearchRow> ReadRows(Core::MailStore &store, int folderId, int limit);

// Finds a set of texts in a stream of bytes, ignoring the case of ASCII
// letters, with matches that span the borders between chunks.  Memory: the
// chunk being searched and the longest text.
class TextFinder {
public:
    explicit TextFinder(const std::vector<std::string> &patterns);

    // Takes the next chunk; the searches below then cover it and the end of
    // the chunks before it (so every match that ends in it).
    void Feed(std::string_view chunk);
    // The start (offset in the stream) of the first match of pattern `i`
    // that starts at `from` or later and ends in the latest chunk; -1 when
    // there is none.
    int64_t FindFrom(size_t i, int64_t from) const;
    // The start of the last match of pattern `i` ending in the latest chunk,
    // or -1.
    int64_t FindLast(size_t i) const;

private:
    std::vector<std::string> patterns_;  // lower-cased
    size_t keep_ = 0;                    // bytes of the stream kept before each chunk
    std::string window_;                 // lower-cased: kept bytes, then the chunk
    int64_t windowStart_ = 0;            // the window's first byte in the stream
    int64_t end_ = 0;                    // bytes fed so far
};

// One pass over a message source, fed in chunks of any size, for the keys
// of `request` that look into the message (see IMAPSearchMessage).  Memory
// stays bounded by the chunk, the longest text and the header fields asked
// for, whatever the size of the message.
class SourceScan {
public:
    explicit SourceScan(const IMAPSearchRequest &request);
    ~SourceScan();
    SourceScan(const SourceScan &) = delete;
    SourceScan &operator=(const SourceScan &) = delete;

    void Feed(std::string_view chunk);
    // True once the rest of the source cannot change the result.
    bool Complete() const;
    // The result, after the last chunk.
    std::unique_ptr<IMAPSearchMessage> Finish();

private:
    struct Structure;
    const IMAPSearchRequest &request_;
    TextFinder finder_;
    std::vector<bool> found_;        // by slot; for BODY only once the body start is known
    std::vector<int64_t> lastStart_; // BODY: the last match so far
    std::vector<std::string> fields_; // the header fields kept: those asked for and Content-Type
    std::unique_ptr<Structure> structure_;
    int64_t offset_ = 0;
};

// Reads the source from `file` and scans it; stops reading once the result
// is complete.
std::unique_ptr<IMAPSearchMessage> ReadMessage(FILE *file, const IMAPSearchRequest &request);

// The keys ready to be evaluated: message sets and dates read once.
// "*" in a message set stands for `highestSequence`, in a UID set for
// `highestUID`.
class Matcher {
public:
    Matcher(const IMAPSearchItems &keys, int highestSequence, int highestUID);

    // The flat evaluation of all keys for one row.  `sequence` is the
    // number the row has for the client (0: none, so no message set holds
    // it).  `open` gives the message for keys that look into it; when it
    // yields null (the message cannot be read) the row does not match.
    bool Matches(const IMAPSearchRow &row, int sequence,
                 const std::function<const IMAPSearchMessage *()> &open) const;

private:
    struct Key {
        int type = 0;
        std::string first, second;
        IMAPRange set;       // types 0 and UID
        int64_t date = 0;    // the date keys
        long number = 0;     // LARGER, SMALLER
        int slot = -1;       // TEXT, BODY
    };
    // The test value of one key; false in `readable` when the message was
    // needed and could not be read.
    bool Test(const Key &key, const IMAPSearchRow &row, int sequence,
              const std::function<const IMAPSearchMessage *()> &open, bool &readable) const;

    std::vector<Key> keys_;
};

}  // namespace IMAPSearch

// The pieces of SEARCH and UID SEARCH: the parsed keys, the folder's rows
// as the search reads them, and the evaluation of the keys for one row.
//
// Everything is owned by value; nothing here talks to the client.  The
// Search command itself (imap_search.cpp) answers through the session's
// message list.
//   key table and key parsing       imap_search_keys.cpp
//   reading the folder's rows       imap_search_rows.cpp
//   evaluating the keys of a row    imap_search_match.cpp
//   the substring test              imap_search_instring.cpp
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imap_helper.h"
#include "mime/mail_parser.h"

namespace Core {
class MySQL_DB;
class LodestoreClient;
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
};
using IMAPSearchItems = std::vector<IMAPSearchItem>;

// The keys of a SEARCH line and what evaluating them needs.
struct IMAPSearchRequest {
    IMAPSearchItems keys;
    int missing = 0;          // arguments the last key still lacks
    bool needsSource = false; // TEXT
    bool needsTree = false;   // BODY, HEADER, SENTBEFORE, SENTON, SENTSINCE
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

// A message opened for the keys that look into it: the whole source, and
// its MIME tree when a key needs header fields or the body.
struct IMAPSearchMessage {
    std::string source;
    std::unique_ptr<MailStructItem> tree;
};

namespace IMAPSearch {

// The keys of a tokenized SEARCH line (tokens from the third on).  Unknown
// words and parenthesized groups are left out: they match every message.
IMAPSearchRequest ParseKeys(const std::vector<std::string> &tokens);

// The folder's rows, newest first as read (at most `limit` when it is
// above 0), returned oldest first.  Rows without a UID get one.  Database
// and storage node failures throw Core::Exception.
std::vector<IMAPSearchRow> ReadRows(Core::MySQL_DB *db, int folderId, int userId, int limit,
                                    Core::LodestoreClient *node);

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
    };
    // The test value of one key; false in `readable` when the message was
    // needed and could not be read.
    bool Test(const Key &key, const IMAPSearchRow &row, int sequence,
              const std::function<const IMAPSearchMessage *()> &open, bool &readable) const;

    std::vector<Key> keys_;
};

}  // namespace IMAPSearch

// Core::MessageCache - the parsed-message cache: what FETCH needs of a
// message without its source, stored once per message.
//
// A row holds the ENVELOPE, BODY and BODYSTRUCTURE forms as they are sent,
// the root header block (when it is at most kMaxHeader bytes; HEADER,
// HEADER.FIELDS and RFC822.HEADER are answered from it), where the root
// body begins in the source, the body's size and line count, and the
// listed size of the message it was made from.  The rows are made by the
// IMAP side (IMAPFetch::FillCache), which owns the forms; this layer only
// keeps them.
//
// Where the rows live:
//   - Messages in the database: `vq60_krv_imapcache`, keyed by the message
//     id, with a foreign key to `vq60_mails` ON DELETE CASCADE, so a row
//     goes with its message whoever deletes it (the webmail too).
//   - Messages on a storage node: `vq60_krv_imapcache_node`, keyed by user
//     and the node's message id, in the database as well (the node runs a
//     schema that is not ours).  No foreign key can reach the node, so
//     Sweep() removes the rows whose message the node no longer lists, and
//     a row whose listed size differs from the message's is never used.
//
// Validity: a row carries the parser version it was made with (kVersion
// of the IMAP side); Load() leaves out rows of another version or another
// listed size, and the caller parses the message again and replaces them.
//
// The cache is an optimisation only: every database failure (a missing
// table included) throws Core::Exception, which callers treat as "no
// cache" and go on from the source.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace Core {

class MySQL_DB;
class LodestoreClient;

struct MessageCacheEntry {
    int mailId = 0;
    int version = 0;
    int64_t size = 0;        // the listed size the row was made from
    int64_t bodyOffset = 0;  // where the root body begins in the source
    int64_t bodySize = 0;    // bytes of the root body
    int64_t lines = 0;       // line ends (LF) in the root body
    bool hasHeader = false;  // false: the header block was over kMaxHeader
    std::string header;      // the root header block, separator included
    std::string envelope;    // "(...)" forms as FETCH sends them
    std::string body;
    std::string bodyStructure;
};

class MessageCache {
public:
    // Header blocks above this size are not kept (the row still is).
    static constexpr size_t kMaxHeader = 64 * 1024;
    // Ids per Load statement.
    static constexpr size_t kBatch = 500;

    // `node` only tells which table: the user's mailbox is on a storage node.
    MessageCache(MySQL_DB *conn, int userId, bool node) : conn_(conn), userId_(userId), node_(node) {}

    // The rows of `ids` (at most kBatch per statement) that carry `version`
    // and the given listed size, by message id; without `withHeader` their
    // header blocks are not read (hasHeader false).
    std::unordered_map<int, MessageCacheEntry> Load(const std::vector<std::pair<int, int64_t>> &idsAndSizes,
                                                    int version, bool withHeader);
    // Adds or replaces the row of entry.mailId.
    void Store(const MessageCacheEntry &entry);
    // The same for many rows, several per statement (up to about
    // kStoreBytes of values); when such a statement fails its rows are
    // stored one by one.  Never throws: returns how many rows were not
    // stored (a message deleted meanwhile, a missing table).
    int Store(const std::vector<MessageCacheEntry> &entries);
    static constexpr size_t kStoreBytes = 512 * 1024;
    // The row of `from` also for `to` (a copy of the message); nothing
    // when `from` has none.
    void Copy(int from, int to);
    // Removes the row of one message.
    void Drop(int mailId);
    // Storage-node rows of the user whose message is not among `present`
    // (the ids the node lists); returns how many were removed.
    int Sweep(const std::vector<int> &present);

private:
    // "(...)" of one row for REPLACE, and the statement for such rows.
    std::string Values(const MessageCacheEntry &entry);
    void Replace(const std::string &values);
    bool StoreOne(const MessageCacheEntry &entry);
    const char *Table() const { return node_ ? "vq60_krv_imapcache_node" : "vq60_krv_imapcache"; }

    MySQL_DB *conn_;
    int userId_;
    bool node_;
};

// The ids of every message the user's storage node lists.
std::vector<int> NodeMessageIds(LodestoreClient &node);

}  // namespace Core

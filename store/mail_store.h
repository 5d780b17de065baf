// Core::MailStore - one user's mailbox: the messages of its folders,
// wherever they live.
//
// The messages are the rows of `vq60_mails` for most users, and the
// tables [mailindex] and [maildata] of the user's storage node for users
// placed on one.  OpenMailStore() chooses once, at login; after that POP3
// and IMAP list, read, flag, add, copy, move and remove messages through
// this interface and never ask where the mailbox is.  The folder tree,
// the attachment rows, the UID table and the user's space and generation
// counters stay in the database for every user.
//
// Every change of the mailbox (Append, Copy, Move, Expunge, DeleteFolder)
// is one database transaction together with its `mailspace_used` change
// and its generation raise; when any step fails, the mailbox and the
// space are as before.  Sources outside the database are not
// transactional, so the order of the steps keeps them right:
//  - a new source (blob, file, node data) is written inside the
//    transaction, before the commit, and removed again when the
//    transaction fails;
//  - a source being removed is deleted last, after every statement of the
//    transaction has succeeded and just before the commit.  A message
//    whose source cannot be deleted keeps its row (it is reported as
//    Removal::BlobKept): the transaction is rolled back and done again
//    without that message, so a blob is never left behind where nobody
//    finds it.  Only a failing COMMIT itself, after the sources went, can
//    leave a row without its source; sessions read such a message as one
//    without a source.
//  - On a storage node there is no transaction across node and database:
//    the database steps run first inside the open transaction, then the
//    node's; a failing node step rolls the database back, and node rows
//    already made are deleted again.  Node rows already deleted when a
//    later node step fails stay deleted, and the database is brought to
//    match them (their space freed) before the error goes on.
//
// UIDs: a message gets its UID from the auto-increment of
// `vq60_krv_imapuid` while its transaction holds the user's row of
// `vq60_users` (the same lock the space update takes).  That serialises
// the allocations of one user only, so within a user UIDs grow in commit
// order and users never wait for each other.  Storage node messages use
// the node's row id as UID.
//
// Database and storage node failures throw Core::Exception.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mail_folders.h"
#include "search_rows.h"

namespace Core {

class MySQL_DB;
class LodestoreClient;
struct Account;

struct FileCloser {
    void operator()(FILE *file) const { fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Which folders a POP3 listing covers (folder ids: inbox 0, the webmail's
// system folders negative, folders the user created positive).
struct FolderSelection {
    bool userFolders = false;  // every folder the user created
    std::vector<int> ids;      // and these, in this order
};

// One listed message.
struct IndexedMessage {
    int mailId = 0;
    int size = 0;           // the index's `size`, not the measured source
    bool hasBlob = false;   // the source lies outside the index row (List;
                            // changes read it again from the row)
    int blobProvider = 0;   // the provider of that blob (blob storage only)
    int uid = 0;            // IMAP listings only
    int flags = 0;          // IMAP listings only: as stored when listed
    int64_t internalDate = 0;  // IMAP listings only
};

// The index values of a message APPEND adds.
struct NewMessage {
    int folder = 0;
    int flags = 0;
    std::string subject, from, to, cc, priority, messageId;
    int64_t date = 0;      // from the Date header
    int64_t received = 0;  // the internal date
};

class MailStore {
public:
    MailStore(MySQL_DB &conn, int userId) : conn_(conn), userId_(userId) {}
    virtual ~MailStore();
    MailStore(const MailStore &) = delete;
    MailStore &operator=(const MailStore &) = delete;

    int UserId() const { return userId_; }
    // Whether this store is the one MailStoreFor() makes for these values.
    virtual bool Serves(int userId, const LodestoreClient *node) const = 0;

    // ---- listing and reading ----------------------------------------------

    // The messages of the selected folders, by id ascending (POP3).
    virtual std::vector<IndexedMessage> List(const FolderSelection &folders) = 0;
    // The messages of folder `folderId` (an intelligent folder's stored
    // search included), as Messages() lists them.
    std::vector<IndexedMessage> FolderMessages(int folderId, bool markNotRecent);
    // The messages `condition` selects, by UID ascending, each with its
    // UID (made now for a message listed for the first time), flags and
    // internal date.  The condition is statement text on the columns of
    // the message rows, as the folder condition builder makes it.  With
    // `markNotRecent` the listed messages that were new to IMAP are marked
    // as no longer new in the store (one statement), without raising the
    // generation; the list keeps the flags as they were read.
    virtual std::vector<IndexedMessage> Messages(const std::string &condition, bool markNotRecent) = 0;
    // The UID of one of the user's messages, made when it has none.
    virtual int UID(int mailId) = 0;
    // The raw source of one of the user's messages, positioned at its
    // start (offered to the plugins first); null when there is none.
    virtual FilePtr OpenSource(int mailId) = 0;

    // Calls `each` for every id of `mailIds`, in order, with its source as
    // OpenSource gives it (null when there is none); the stream is closed
    // when `each` returns.  The database reads a batch whose sources lie in
    // the rows with one statement (the caller keeps the batch small: those
    // sources are in memory together); other stores open one at a time.
    virtual void ReadSources(const std::vector<int> &mailIds, const std::function<void(int mailId, FILE *source)> &each);
    // The index rows of folder `folderId` as SEARCH evaluates them, read
    // anew: the newest `limit` (0: all), oldest first, each with its UID
    // (the rows that had none are numbered together, as a listing does).
    virtual std::vector<SearchRow> SearchRows(int folderId, int limit) = 0;

    // ---- folders (in the database for every user) -------------------------

    // The folder tree and the folder conditions, in this store's dialect.
    MailFolders &Folders();

    // ---- flags -------------------------------------------------------------

    // Stores `flags` as the message's bits; raises the mailbox generation
    // unless `keepGeneration`.
    virtual void SetFlags(int mailId, int flags, bool keepGeneration) = 0;
    // Sets `set` and clears `clear`, leaving every other stored bit as it
    // is now; raises the mailbox generation.  The stored flags afterwards,
    // or -1 when the message is gone.
    virtual int ChangeFlags(int mailId, int set, int clear) = 0;
    // The same for several messages, with one statement per thousand ids
    // and one generation raise: the stored flags afterwards by mail id
    // (a message that is gone is left out).
    virtual std::map<int, int> ChangeFlags(const std::vector<int> &mailIds, int set, int clear) = 0;
    // Stores `flags` as the bits of each of `mailIds`; raises the mailbox
    // generation once.
    virtual void SetFlags(const std::vector<int> &mailIds, int flags) = 0;

    // ---- changes: each one transaction ---------------------------------------

    struct Added {
        int mailId = 0;  // 0: the source could not be stored, nothing changed
        int uid = 0;
    };
    // A new message in `message.folder` with `source`.
    virtual Added Append(const NewMessage &message, const std::string &source) = 0;
    // The same with the source in an open file: its next `size` bytes.  A
    // source outside the row is copied from the file in pieces; only a
    // source that goes into a row is read into memory (once).  A file
    // that ends short of `size` stores nothing.
    virtual Added Append(const NewMessage &message, FILE *source, size_t size) = 0;

    struct Copied {
        std::vector<std::pair<int, int>> uids;  // source UID, new UID, in list order
        bool overQuota = false;  // messages skipped: they would exceed the quota
        bool failed = false;     // a source could not be read or stored: nothing changed
        std::vector<std::pair<int, int>> ids;  // source id, the copy's id, as `uids`
    };
    // Copies of `messages` into folder `target`, new to the webmail and to
    // IMAP.  A message whose row is gone is left out; one that would take
    // the used space beyond `quota` (0: no limit) is skipped.
    virtual Copied Copy(const std::vector<IndexedMessage> &messages, int target, uint64_t quota) = 0;
    // Copy and Expunge of the copied messages as one change; `removed`
    // receives what Expunge would return for each of `messages` (a message
    // not copied is not removed: Removal::AlreadyGone or BlobKept).
    enum class Removal {
        Removed,      // blob, index row and attachment rows are gone
        AlreadyGone,  // another session removed the row first
        BlobKept,     // the blob could not be deleted: the row stays, so that
                      // the blob is never left behind where nobody finds it
    };
    virtual Copied Move(const std::vector<IndexedMessage> &messages, int target, uint64_t quota,
                        std::vector<Removal> &removed) = 0;
    // Removes listed messages (blob, index row and source, attachment
    // rows), frees their space, raises the mailbox generation when any
    // went and tells the webmail of each; one result per message.
    virtual std::vector<Removal> Expunge(const std::vector<IndexedMessage> &messages) = 0;
    // The folder `folderId` with its whole subtree: messages (as Expunge),
    // conditions and folder rows; raises both generations.  The ids of
    // messages kept because their blob could not be deleted; their folder
    // and its parents stay with them.
    virtual std::vector<int> DeleteFolder(int folderId) = 0;

    // ---- the user's counters (in the database for every user) --------------

    uint64_t SpaceUsed();
    void Generations(int *mailbox, int *structure);
    void RaiseGeneration(int mailbox, int structure);

protected:
    // The dialect of the message rows the folder conditions go into.
    virtual MessageDialect Dialect() const = 0;
    // Inside an open transaction: the space change (a decrease stops at 0)
    // and the generation raises, in one statement on the user's row.
    void Account(int64_t space, int mailbox, int structure);
    // The webmail's events, one statement for all (`type`, mail id, param).
    void PostEvents(int type, const std::vector<std::pair<int, int>> &events);
    // After the flags of `mailIds` changed (`stored`: mail id -> flags now,
    // without the messages that are gone): one generation raise and a
    // flags event per message, in the order asked.
    void FlagsChanged(const std::vector<int> &mailIds, const std::map<int, int> &stored);
    // The folder `folderId` and every folder below it, parents first.
    std::vector<int> Subtree(int folderId);
    // Deletes the conditions and rows of `folders` (inside the transaction).
    void DeleteFolderRows(const std::vector<int> &folders);

    MySQL_DB &conn_;
    const int userId_;

private:
    std::unique_ptr<MailFolders> folders_;  // made at first use
};

// The webmail's event types.
constexpr int kEventMessageAdded = 1;
constexpr int kEventMessageDeleted = 2;
constexpr int kEventFlagsChanged = 4;

// The store of the account's mailbox.  A user placed on a storage node
// gets the node's store once the node is connected; when it cannot be
// reached this throws Core::Exception, which the sessions answer with
// their temporary-failure reply.
std::unique_ptr<MailStore> OpenMailStore(MySQL_DB &conn, const Account &account);
// The store of a session that connected the node itself (null: the
// database); the store borrows `node`, which must outlive it.
std::unique_ptr<MailStore> MailStoreFor(MySQL_DB &conn, LodestoreClient *node, int userId);

// The implementations, for the functions above and for tests.
std::unique_ptr<MailStore> MakeDatabaseMailStore(MySQL_DB &conn, int userId);
std::unique_ptr<MailStore> MakeNodeMailStore(MySQL_DB &conn, std::unique_ptr<LodestoreClient> node, int userId);
std::unique_ptr<MailStore> MakeNodeMailStore(MySQL_DB &conn, LodestoreClient &node, int userId);

// The UID of message `mailId` of whichever user owns it, made when it
// has none (database messages only).
int AssignUID(MySQL_DB &conn, int mailId);

// The condition on the `folder` column a POP3 listing uses: "0" (no
// message) for an empty selection.  Only printed integers reach it.
std::string FolderCondition(const FolderSelection &folders);

}  // namespace Core

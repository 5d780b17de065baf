// Core::MailIndex - one user's message index, wherever it lives.
//
// The index is the rows of `vq60_mails` for most users, and the tables
// [mailindex] and [maildata] of the user's storage node for users placed
// on one.  OpenMailIndex() chooses once, at login, from the account; after
// that the sessions (POP3 today, IMAP and local delivery next) list, read
// and remove messages through this interface and never ask where the
// mailbox is.  The attachment rows, the user's space and generation
// counters stay in the database for every user.
//
// Database and storage node failures throw Core::Exception.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace Core {

class MySQL_DB;
class LodestoreClient;
struct Account;

struct FileCloser {
    void operator()(FILE *file) const { fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Which folders a listing covers (folder ids: inbox 0, the webmail's
// system folders negative, folders the user created positive).
struct FolderSelection {
    bool userFolders = false;  // every folder the user created
    std::vector<int> ids;      // and these, in this order
};

// One listed message.
struct IndexedMessage {
    int mailId = 0;
    int size = 0;           // the index's `size`, not the measured source
    bool hasBlob = false;   // the source lies outside the index row
    int blobProvider = 0;   // the provider of that blob (blob storage only)
};

class MailIndex {
public:
    virtual ~MailIndex();

    // The messages in the selected folders, by id ascending.
    virtual std::vector<IndexedMessage> List(const FolderSelection &folders) = 0;
    // The raw source of one of the user's messages, positioned at its
    // start (offered to the plugins first); null when there is none.
    virtual FilePtr OpenSource(int mailId) = 0;
    enum class Removal {
        Removed,      // blob, index row and attachment rows are gone
        AlreadyGone,  // another session removed the row first
        BlobKept,     // the blob could not be deleted: the row stays, so that
                      // the blob is never left behind where nobody finds it
    };
    // Removes a listed message: its blob when it has one, then its index
    // row and source, and, when this call removed the index row, its
    // attachment rows.
    virtual Removal Remove(const IndexedMessage &message) = 0;
};

// The index of the account's mailbox.  A user placed on a storage node
// gets the node's index once the node is connected; when it cannot be
// reached this throws Core::Exception, which the sessions answer with
// their temporary-failure reply.
std::unique_ptr<MailIndex> OpenMailIndex(MySQL_DB &conn, const Account &account);

// The implementations, for OpenMailIndex and for tests.
std::unique_ptr<MailIndex> MakeDatabaseMailIndex(MySQL_DB &conn, int userId);
std::unique_ptr<MailIndex> MakeNodeMailIndex(MySQL_DB &conn, std::unique_ptr<LodestoreClient> node,
                                             int userId);

// The condition on the `folder` column both kinds of index use: "0" (no
// message) for an empty selection.  Only printed integers reach it.
std::string FolderCondition(const FolderSelection &folders);

}  // namespace Core

// Core::SearchRows - the index rows SEARCH evaluates: a folder's message
// rows read anew, newest first and within the message limit, from
// `vq60_mails` (with the UID table) or from the [mailindex] of the user's
// storage node.  The mail stores read them for MailStore::SearchRows; the
// protocol code reaches them only through the store.
//
// Database and storage node failures throw Core::Exception.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Core {

class MySQL_DB;
class LodestoreClient;

// One message row as the index holds it.
struct SearchRow {
    int mailId = 0;
    int flags = 0;
    int size = 0;
    int uid = 0;  // 0: the database row has no UID yet (the caller gives it one)
    int64_t fetched = 0;
    std::string cc, from, subject, to;
};

class SearchRows {
public:
    virtual ~SearchRows();
    // The rows of folder `folderId` (an intelligent folder's stored search
    // included): the newest `limit` of them when `limit` is above 0,
    // returned oldest first.
    virtual std::vector<SearchRow> Read(int folderId, int limit) = 0;
};

// The rows of user `userId`'s mailbox: on `node` when it is set, else in
// the database.  `node` must outlive the result.
std::unique_ptr<SearchRows> OpenSearchRows(MySQL_DB &conn, int userId, LodestoreClient *node);

}  // namespace Core

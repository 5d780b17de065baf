// Choosing a user's mail index at login, and the folder condition that
// every index kind shares.
#include "mail_index.h"

#include <string>

#include "core/account.h"
#include "lodestore_client.h"

namespace Core {

MailIndex::~MailIndex() = default;

std::unique_ptr<MailIndex> OpenMailIndex(MySQL_DB &conn, const Account &account) {
    if (account.storageNode <= 0) return MakeDatabaseMailIndex(conn, account.id);
    // Storage node users: the node client is connected here, once per
    // session (it throws when the node cannot be reached).
    std::unique_ptr<LodestoreClient> node = LodestoreClient::ConnectToUserStorageNode(account.id);
    if (!node) return MakeDatabaseMailIndex(conn, account.id);
    return MakeNodeMailIndex(conn, std::move(node), account.id);
}

std::string FolderCondition(const FolderSelection &folders) {
    std::string ids;
    for (int id : folders.ids) {
        if (!ids.empty()) ids += ",";
        ids += std::to_string(id);
    }
    if (folders.userFolders && !ids.empty()) return "folder>0 OR folder IN(" + ids + ")";
    if (folders.userFolders) return "folder>0";
    if (!ids.empty()) return "folder IN(" + ids + ")";
    return "0";
}

}  // namespace Core

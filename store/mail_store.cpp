// Choosing a user's mail store at login, and what every store kind shares:
// the user's space and generation counters, the webmail's events and the
// folder rows, all in the database.
#include "mail_store.h"

#include <cstdlib>
#include <set>
#include <string>

#include "core/account.h"
#include "core/mysql_db.h"
#include "lodestore_client.h"
#include "mailbox_notice.h"

namespace Core {

namespace {

// Rows per multi-row statement.
constexpr size_t kRowsPerStatement = 1000;

}  // namespace

MailStore::~MailStore() = default;

// Users with no storage node (`storageNode` 0 or below) get the database store; otherwise the node
// client is made here and the node store takes ownership of it.
std::unique_ptr<MailStore> OpenMailStore(MySQL_DB &conn, const Account &account) {
    if (account.storageNode <= 0) return MakeDatabaseMailStore(conn, account.id);
    // Storage node users: the node client is connected here, once per
    // session (it throws when the node cannot be reached).
    std::unique_ptr<LodestoreClient> node = LodestoreClient::ConnectToUserStorageNode(account.id);
    // A null client means no node connection was made, so the user is served from the database
    // store, the same store a node-less account gets.
    if (!node) return MakeDatabaseMailStore(conn, account.id);
    return MakeNodeMailStore(conn, std::move(node), account.id);
}

// The store only borrows `node` through the reference overload; a null node selects the database
// store, matching what the database store's Serves() accepts.
std::unique_ptr<MailStore> MailStoreFor(MySQL_DB &conn, LodestoreClient *node, int userId) {
    if (!node) return MakeDatabaseMailStore(conn, userId);
    return MakeNodeMailStore(conn, *node, userId);
}

// Builds the SQL condition from printed integers only. With userFolders and ids {0,-2} it gives
// "folder>0 OR folder IN(0,-2)"; with neither it gives "0", which matches no row, so an empty
// selection lists nothing.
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

// The condition comes from the folder tree in this store's dialect, so the same folder id yields
// node or database statement text to match Messages().
std::vector<IndexedMessage> MailStore::FolderMessages(int folderId, bool markNotRecent) {
    return Messages(Folders().MessageCondition(folderId), markNotRecent);
}

// Each FilePtr is closed at the end of its iteration, so at most one source stream is open at a
// time; a message without a source reaches `each` as null.
void MailStore::ReadSources(const std::vector<int> &mailIds, const std::function<void(int, FILE *)> &each) {
    for (const int id : mailIds) {
        const FilePtr source = OpenSource(id);
        each(id, source.get());
    }
}

// The folder object is built on first use, not in the constructor, because Dialect() is pure
// virtual and a call from the base constructor would not reach the derived store.
MailFolders &MailStore::Folders() {
    if (!folders_) folders_ = std::make_unique<MailFolders>(conn_, userId_, Dialect());
    return *folders_;
}

// A missing user row, a NULL column or a negative stored value all read as 0.
uint64_t MailStore::SpaceUsed() {
    ResultPtr res = conn_.Select("SELECT `mailspace_used` FROM `vq60_users` WHERE `id`='%d'", userId_);
    char **row = res ? res->FetchRow() : nullptr;
    if (!row || !row[0]) return 0;
    const long long used = atoll(row[0]);
    return used > 0 ? static_cast<uint64_t>(used) : 0;
}

// Both outputs are zeroed first, so a caller gets 0 and 0 when the user row is missing or the
// select does not return exactly one row.
void MailStore::Generations(int *mailbox, int *structure) {
    *mailbox = 0;
    *structure = 0;
    ResultPtr res = conn_.Select(
        "SELECT `mailbox_generation`,`mailbox_structure_generation` FROM `vq60_users` WHERE `id`='%d'", userId_);
    if (!res || res->NumRows() != 1) return;
    char **row = res->FetchRow();
    if (!row) return;
    *mailbox = row[0] ? atoi(row[0]) : 0;
    *structure = row[1] ? atoi(row[1]) : 0;
}

void MailStore::RaiseGeneration(int mailbox, int structure) {
    conn_.Query("UPDATE `vq60_users` SET `mailbox_generation`=`mailbox_generation`+%d,"
                "`mailbox_structure_generation`=`mailbox_structure_generation`+%d WHERE `id`='%d'",
                mailbox, structure, userId_);
    // The notice follows the counter update so that a listener reading the counters already sees
    // the new values.
    NotifyMailboxChange(userId_);
}

// A negative `space` subtracts LEAST(used, -space), so the counter stops at 0. For example, with
// 100 used and a space of -300, the statement subtracts 100 and leaves 0.
void MailStore::Account(int64_t space, int mailbox, int structure) {
    if (space >= 0)
        conn_.Query("UPDATE `vq60_users` SET `mailspace_used`=`mailspace_used`+'%l',"
                    "`mailbox_generation`=`mailbox_generation`+%d,"
                    "`mailbox_structure_generation`=`mailbox_structure_generation`+%d WHERE `id`='%d'",
                    space, mailbox, structure, userId_);
    else
        conn_.Query("UPDATE `vq60_users` SET `mailspace_used`=`mailspace_used`-LEAST(`mailspace_used`,'%l'),"
                    "`mailbox_generation`=`mailbox_generation`+%d,"
                    "`mailbox_structure_generation`=`mailbox_structure_generation`+%d WHERE `id`='%d'",
                    -space, mailbox, structure, userId_);
}

void MailStore::FlagsChanged(const std::vector<int> &mailIds, const std::map<int, int> &stored) {
    // The generation is raised even when some ids are gone; events go only to ids found in
    // `stored`, in the order of `mailIds`.
    RaiseGeneration(1, 0);
    std::vector<std::pair<int, int>> events;
    for (const int id : mailIds) {
        const auto it = stored.find(id);
        if (it != stored.end()) events.emplace_back(id, it->second);
    }
    PostEvents(kEventFlagsChanged, events);
}

void MailStore::PostEvents(int type, const std::vector<std::pair<int, int>> &events) {
    // Events are sent in INSERTs of at most 1000 rows each: 2500 events make three statements
    // (1000, 1000, 500), and an empty list makes none.
    for (size_t first = 0; first < events.size(); first += kRowsPerStatement) {
        std::string values;
        for (size_t i = first; i < events.size() && i < first + kRowsPerStatement; ++i) {
            if (!values.empty()) values += ',';
            values += "(" + std::to_string(userId_) + "," + std::to_string(type) + "," +
                      std::to_string(events[i].first) + "," + std::to_string(events[i].second) + ")";
        }
        conn_.Query("INSERT INTO `vq60_krv_eventqueue`(`userid`,`type`,`param1`,`param2`) VALUES %s",
                    values.c_str());
    }
}

// Breadth first with every folder visited once: a corrupt parent chain
// that loops cannot make it run forever.
std::vector<int> MailStore::Subtree(int folderId) {
    // Folders are appended as they are found, so each parent comes before its children.
    std::vector<int> folders = {folderId};
    std::set<int> seen = {folderId};
    for (size_t next = 0; next < folders.size(); ++next) {
        ResultPtr res = conn_.Select("SELECT `id` FROM `vq60_folders` WHERE `parent`='%d' AND `userid`='%d'",
                                     folders[next], userId_);
        while (char **row = res ? res->FetchRow() : nullptr) {
            const int id = row[0] ? atoi(row[0]) : 0;
            // An id of 0 or below (including a NULL column) is never followed.
            if (id > 0 && seen.insert(id).second) folders.push_back(id);
        }
    }
    return folders;
}

void MailStore::DeleteFolderRows(const std::vector<int> &folders) {
    // An empty list returns early, since IN() with no ids is not valid SQL.
    if (folders.empty()) return;
    std::string ids;
    for (int id : folders) ids += (ids.empty() ? "" : ",") + std::to_string(id);
    // Conditions are deleted before their folder rows.
    conn_.Query("DELETE FROM `vq60_folder_conditions` WHERE `folder` IN(%s)", ids.c_str());
    conn_.Query("DELETE FROM `vq60_folders` WHERE `id` IN(%s) AND `userid`='%d'", ids.c_str(), userId_);
}

}  // namespace Core

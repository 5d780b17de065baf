// The folder tree of `vq60_folders`: read in one statement and put
// together here, and the changes the mail clients make to it.
#include "mail_folders.h"

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"

namespace Core {

namespace {

// Top-level folders are at depth 0, so folders down to depth 32 are listed; children found at
// depth 33 are dropped and logged.
constexpr int kMaxFolderDepth = 32;
constexpr int kLogComponentCore = 1;

// A NULL column reads as 0, and so does text atoi cannot parse.
int IntOf(const char *value) { return value ? atoi(value) : 0; }

// A folder row as read, before its place in the tree is known.
struct FolderRow {
    std::string title;
    int id = 0;
    bool subscribed = false, intelligent = false;
};
using FolderChildren = std::map<int, std::vector<FolderRow>>;  // by parent id

// Appends the folders below `parentId` depth first, each level in the
// order the rows came (titles ascending).
void AppendLevel(MySQL_DB &conn, const FolderChildren &children, std::vector<FolderEntry> &tree, int userId,
                 int parentId, const std::string &parentPath, int depth) {
    // A parent with no children returns here, before the depth check, so a deep chain is only
    // logged when rows actually exist below the limit.
    const auto level = children.find(parentId);
    if (level == children.end()) return;
    if (depth > kMaxFolderDepth) {
        conn.Log(kLogComponentCore, 2,
                 utils->PrintF("Aborting FetchFolders recursion for user %d at parent folder %d (depth > %d) - "
                               "corrupt folder structure?",
                               userId, parentId, kMaxFolderDepth));
        return;
    }
    for (const FolderRow &row : level->second) {
        FolderEntry entry;
        entry.title = row.title;
        // Example: top-level "Work" gets path "Work"; its child "Old" gets "Work/Old" with
        // parentPath "Work".
        entry.path = depth == 0 ? entry.title : parentPath + "/" + entry.title;
        entry.parentPath = parentPath;
        entry.id = row.id;
        entry.subscribed = row.subscribed;
        entry.intelligent = row.intelligent;
        // The path is copied before the move, because the recursion below needs it after `entry`
        // has been emptied into the tree.
        const std::string path = entry.path;
        tree.push_back(std::move(entry));
        AppendLevel(conn, children, tree, userId, row.id, path, depth + 1);
    }
}

}  // namespace

MailFolders::MailFolders(MySQL_DB &conn, int userId, MessageDialect dialect)
    : conn_(conn), userId_(userId), dialect_(dialect) {}

std::vector<FolderEntry> MailFolders::Tree(bool withIntelligent) const {
    FolderChildren children;
    {
        ResultPtr res = conn_.Select(
            "SELECT `titel`,`id`,`parent`,`subscribed`,`intelligent` FROM `vq60_folders` "
            "WHERE `userid`='%d'%s ORDER BY `titel` ASC",
            userId_, withIntelligent ? "" : " AND `intelligent`=0");
        // A null result leaves the loop at once, so the tree comes back empty.
        while (char **row = res ? res->FetchRow() : nullptr) {
            FolderRow folder;
            folder.title = row[0] ? row[0] : "";
            // A title like "a/b" becomes "a-b", so that splitting a joined path on "/" gives back
            // the titles.
            for (char &c : folder.title)
                if (c == '/') c = '-';
            folder.id = IntOf(row[1]);
            folder.subscribed = IntOf(row[3]) == 1;
            folder.intelligent = IntOf(row[4]) == 1;
            // Rows arrive sorted by title, so each parent's group keeps title order.
            children[IntOf(row[2])].push_back(std::move(folder));
        }
    }
    std::vector<FolderEntry> tree;
    // The walk starts at parent id -1; a row whose parent id no walked folder has is never
    // reached.
    AppendLevel(conn_, children, tree, userId_, -1, "", 0);
    return tree;
}

// The new row's auto-increment id comes from InsertId on the same connection, read right after the
// insert.
int MailFolders::Create(const std::string &title, int parent) {
    conn_.Query("INSERT INTO `vq60_folders`(`titel`,`userid`,`parent`,`subscribed`) VALUES('%q','%d','%d',0)",
                title.c_str(), userId_, parent);
    return static_cast<int>(conn_.InsertId());
}

// Subfolders need no update: their paths are rebuilt from parent links each time Tree runs.
void MailFolders::Rename(int id, const std::string &title, int parent) {
    conn_.Query("UPDATE `vq60_folders` SET `titel`='%q',`parent`='%d' WHERE `id`='%d' AND `userid`='%d'",
                title.c_str(), parent, id, userId_);
}

void MailFolders::SetSubscribed(int id, bool subscribed) {
    conn_.Query("UPDATE `vq60_folders` SET `subscribed`='%d' WHERE `id`='%d' AND `userid`='%d'", subscribed ? 1 : 0,
                id, userId_);
}

bool MailFolders::InSubtree(int folderId, int ancestorId) const {
    std::set<int> seen;
    // The walk stops at a parent id of 0 or below, or at an id seen before. Example: 7 has parent
    // 3, 3 has parent -1, so 7 and 3 are compared with `ancestorId`.
    for (int id = folderId; id > 0 && seen.insert(id).second;) {
        if (id == ancestorId) return true;
        ResultPtr res =
            conn_.Select("SELECT `parent` FROM `vq60_folders` WHERE `id`='%d' AND `userid`='%d'", id, userId_);
        char **row = res ? res->FetchRow() : nullptr;
        // A missing row gives -1, which ends the walk.
        id = row && row[0] ? atoi(row[0]) : -1;
    }
    return false;
}

std::string MailFolders::MessageCondition(int folderId) const {
    // The connection and dialect fixed at construction are passed through.
    return FolderMessageCondition(conn_, folderId, dialect_);
}

}  // namespace Core

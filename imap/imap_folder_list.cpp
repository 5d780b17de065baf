// The session's folder list: INBOX, the user's own folders depth first
// (titles ascending at every level), then the webmail's four system
// folders; and the lookup of a mailbox name in it.
//
// The list is built from `vq60_folders` (one statement) on every call; the
// caller owns it.
// A parent chain deeper than kMaxFolderDepth is cut with a log line, so a
// corrupt tree can neither loop nor exhaust the stack.  Database failures
// throw Core::Exception.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "imap.h"

namespace {

constexpr int kMaxFolderDepth = 32;
constexpr int kLogComponentIMAP = 4;
constexpr int kLogComponentCore = 1;

// A folder row as read, before its place in the tree is known.
struct FolderRow {
    std::string title;
    int id = 0;
    bool subscribed = false, readOnly = false;
};
using FolderChildren = std::map<int, std::vector<FolderRow>>;  // by parent id

// Appends the folders below `parentId` depth first, each level in the
// order the rows came (titles ascending).
void AppendLevel(const FolderChildren &children, IMAPFolderList &list, int userId, int parentId,
                 const std::string &parentPath, int depth) {
    const auto level = children.find(parentId);
    if (level == children.end()) return;
    if (depth > kMaxFolderDepth) {
        db->Log(kLogComponentCore, 2,
                utils->PrintF("Aborting FetchFolders recursion for user %d at parent folder %d (depth > %d) - "
                              "corrupt folder structure?",
                              userId, parentId, kMaxFolderDepth));
        return;
    }
    for (const FolderRow &row : level->second) {
        IMAPFolder folder;
        folder.title = row.title;
        folder.name = depth == 0 ? folder.title : parentPath + "/" + folder.title;
        folder.parentPath = parentPath;
        folder.id = row.id;
        folder.subscribed = row.subscribed;
        folder.readOnly = row.readOnly;
        const std::string name = folder.name;
        list.push_back(std::move(folder));
        AppendLevel(children, list, userId, row.id, name, depth + 1);
    }
}

}  // namespace

namespace IMAPHelper {

IMAPFolderList FetchFolders(Core::MySQL_DB *db, int userId) {
    IMAPFolderList list;
    list.push_back(IMAPFolder{"INBOX", "", "INBOX", "", 0, true, false});

    // The whole tree in one statement; it is put together here.
    FolderChildren children;
    {
        Core::ResultPtr res = db->Select(
            "SELECT `titel`,`id`,`parent`,`subscribed`,`intelligent` FROM `vq60_folders` "
            "WHERE `userid`='%d'%s ORDER BY `titel` ASC",
            userId, Core::ConfigOn("imap_intelligentfolders") ? "" : " AND `intelligent`=0");
        while (char **row = res ? res->FetchRow() : nullptr) {
            FolderRow folder;
            folder.title = row[0] ? row[0] : "";
            for (char &c : folder.title)
                if (c == '/') c = '-';
            folder.id = row[1] ? atoi(row[1]) : 0;
            folder.subscribed = row[3] && atoi(row[3]) == 1;
            folder.readOnly = row[4] && atoi(row[4]) == 1;
            children[row[2] ? atoi(row[2]) : 0].push_back(std::move(folder));
        }
    }
    AppendLevel(children, list, userId, -1, "", 0);

    const struct {
        const char *name, *attribute;
        int id;
    } system[] = {
        {_szIMAPFolderName_SENT, "\\Sent", -2},
        {_szIMAPFolderName_DRAFTS, "\\Drafts", -3},
        {_szIMAPFolderName_SPAM, "\\Junk", -4},
        {_szIMAPFolderName_TRASH, "\\Trash", -5},
    };
    for (const auto &s : system) list.push_back(IMAPFolder{s.name, "", s.name, s.attribute, s.id, true, false});

    db->Log(kLogComponentIMAP, 8,
            utils->PrintF("[HELPER] Fetched [%d] folders of user [%d]", static_cast<int>(list.size()), userId));
    return list;
}

IMAPFolder *FindFolder(IMAPFolderList &list, const std::string &name) {
    IMAPFolder *found = nullptr;
    for (IMAPFolder &folder : list)
        if (Core::Utils::EqualsIgnoringCase(folder.name, name)) found = &folder;
    return found;
}

}  // namespace IMAPHelper

// The session's folder list: INBOX, the user's own folders depth first
// (titles ascending at every level), then the webmail's four system
// folders; and the lookup of a mailbox name in it.
//
// The list is built from `vq60_folders` on every call; the caller owns it.
// A parent chain deeper than kMaxFolderDepth is cut with a log line, so a
// corrupt tree can neither loop nor exhaust the stack.  Database failures
// throw Core::Exception.
#include <cstdlib>
#include <string>

#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "imap.h"

namespace {

constexpr int kMaxFolderDepth = 32;
constexpr int kLogComponentIMAP = 4;
constexpr int kLogComponentCore = 1;

}  // namespace

namespace IMAPHelper {

IMAPFolderList FetchFolders(Core::MySQL_DB *db, int userId) {
    IMAPFolderList list;
    list.push_back(IMAPFolder{"INBOX", "", "INBOX", "", 0, true, false});

    FetchFolders_Step(db, list, userId, -1, "", 0);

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

void FetchFolders_Step(Core::MySQL_DB *db, IMAPFolderList &list, int userId, int parentId,
                       const std::string &parentPath, int depth) {
    if (depth > kMaxFolderDepth) {
        db->Log(kLogComponentCore, 2,
                utils->PrintF("Aborting FetchFolders recursion for user %d at parent folder %d (depth > %d) - "
                              "corrupt folder structure?",
                              userId, parentId, kMaxFolderDepth));
        return;
    }

    Core::ResultPtr res = db->Select(
        "SELECT `titel`,`id`,`parent`,`subscribed`,`intelligent` FROM `vq60_folders` "
        "WHERE `userid`='%d' AND `parent`='%d'%s ORDER BY `titel` ASC",
        userId, parentId, Core::ConfigOn("imap_intelligentfolders") ? "" : " AND `intelligent`=0");

    // Read the whole level first: the recursion below runs further queries.
    IMAPFolderList level;
    while (char **row = res ? res->FetchRow() : nullptr) {
        IMAPFolder folder;
        folder.title = row[0] ? row[0] : "";
        for (char &c : folder.title)
            if (c == '/') c = '-';
        folder.name = depth == 0 ? folder.title : parentPath + "/" + folder.title;
        folder.parentPath = parentPath;
        folder.id = row[1] ? atoi(row[1]) : 0;
        folder.subscribed = row[3] && atoi(row[3]) == 1;
        folder.readOnly = row[4] && atoi(row[4]) == 1;
        level.push_back(std::move(folder));
    }
    res.reset();

    for (IMAPFolder &folder : level) {
        const int id = folder.id;
        const std::string name = folder.name;
        list.push_back(std::move(folder));
        FetchFolders_Step(db, list, userId, id, name, depth + 1);
    }
}

IMAPFolder *FindFolder(IMAPFolderList &list, const std::string &name) {
    IMAPFolder *found = nullptr;
    for (IMAPFolder &folder : list)
        if (Core::Utils::EqualsIgnoringCase(folder.name, name)) found = &folder;
    return found;
}

}  // namespace IMAPHelper

// The session's folder list: INBOX, the user's own folders as the store's
// folder tree gives them (depth first, titles ascending at every level),
// then the webmail's four system folders; and the lookup of a mailbox name
// in it.
//
// The list is built anew on every call; the caller owns it.  Intelligent
// folders are listed only with `imap_intelligentfolders`.  Database
// failures throw Core::Exception.
#include <string>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "imap.h"
#include "store/mail_folders.h"

namespace {

constexpr int kLogComponentIMAP = 4;

}  // namespace

namespace IMAPHelper {

IMAPFolderList FetchFolders(const Core::MailFolders &store, int userId) {
    IMAPFolderList list;
    list.push_back(IMAPFolder{"INBOX", "", "INBOX", "", 0, true, false});

    for (Core::FolderEntry &entry : store.Tree(Core::ConfigOn("imap_intelligentfolders"))) {
        IMAPFolder folder;
        folder.name = std::move(entry.path);
        folder.parentPath = std::move(entry.parentPath);
        folder.title = std::move(entry.title);
        folder.id = entry.id;
        folder.subscribed = entry.subscribed;
        folder.readOnly = entry.intelligent;
        list.push_back(std::move(folder));
    }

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

IMAPFolderList FetchFolders(Core::MySQL_DB *conn, int userId) {
    return FetchFolders(Core::MailFolders(*conn, userId, Core::MessageDialect::Database), userId);
}

IMAPFolder *FindFolder(IMAPFolderList &list, const std::string &name) {
    IMAPFolder *found = nullptr;
    for (IMAPFolder &folder : list)
        if (Core::Utils::EqualsIgnoringCase(folder.name, name)) found = &folder;
    return found;
}

}  // namespace IMAPHelper

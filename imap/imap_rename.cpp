// RENAME: gives one of the user's own folders a new title and parent; its
// subfolders keep their parent id and move with it.  The new parent must
// be a folder of the user's own outside the renamed folder's subtree: a
// folder moved below itself would cut its subtree off the tree, and
// INBOX or a system folder as parent would hide the folder from every
// listing.
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/session_io.h"
#include "imap.h"
#include "store/mail_store.h"

void IMAP::Rename(char *line) {
    Log(1, "RENAME");
    const std::vector<std::string> args = IMAPHelper::ParseLine(line, true);
    if (args.size() != 4) {
        BadSyntax("RENAME", "[mailboxname] [newmailboxname]");
        return;
    }
    const std::string source = IMAPHelper::MailboxArgument(args[2]);
    const std::string destination = IMAPHelper::MailboxArgument(args[3]);

    const IMAPFolder *folder = LookupFolder(source);
    if (!folder || folder->id <= 0) {
        Log(1, "RENAME: Invalid source folder name");
        my_printf("%s NO RENAME failed: Source folder does not exist\r\n", tag_.c_str());
        return;
    }
    const int id = folder->id;
    if (LookupFolder(destination)) {
        Log(1, "RENAME: Destination folder exists");
        my_printf("%s NO RENAME failed: Destination folder exists\r\n", tag_.c_str());
        return;
    }

    int parent = -1;
    std::string title = destination;
    const size_t slash = destination.rfind('/');
    if (slash != std::string::npos) {
        const IMAPFolder *parentFolder = LookupFolder(destination.substr(0, slash));
        if (!parentFolder || parentFolder->id <= 0 || Mailbox().Folders().InSubtree(parentFolder->id, id)) {
            Log(1, "RENAME: Invalid parent of destination folder");
            my_printf("%s NO RENAME failed: Invalid parent of destination folder\r\n", tag_.c_str());
            return;
        }
        parent = parentFolder->id;
        title = destination.substr(slash + 1);
    }
    if (title.find('\0') != std::string::npos) {
        Log(1, "RENAME: Invalid destination folder name");
        my_printf("%s NO RENAME failed: Invalid folder name\r\n", tag_.c_str());
        return;
    }

    Mailbox().Folders().Rename(id, title, parent);
    Mailbox().RaiseGeneration(1, 1);
    ReloadFolders();
    my_printf("%s OK RENAME completed\r\n", tag_.c_str());
}

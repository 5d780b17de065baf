// DELETE: removes one of the user's own folders with its subfolders and
// all their messages.  INBOX and the system folders cannot be deleted.
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "imap.h"

namespace {

// True when `name` equals INBOX or one of the four system folder names, ignoring case, so "inbox"
// is refused as well as "INBOX".
bool IsReservedName(const std::string &name) {
    for (const char *reserved : {"INBOX", static_cast<const char *>(_szIMAPFolderName_SENT),
                                 static_cast<const char *>(_szIMAPFolderName_DRAFTS),
                                 static_cast<const char *>(_szIMAPFolderName_SPAM),
                                 static_cast<const char *>(_szIMAPFolderName_TRASH)})
        if (Core::Utils::EqualsIgnoringCase(name, reserved)) return true;
    return false;
}

}  // namespace

void IMAP::Delete(char *line) {
    Log(1, "DELETE");
    const std::vector<std::string> args = IMAPHelper::ParseLine(line, true);
    if (args.size() != 3) {
        BadSyntax("DELETE", "[mailboxname]");
        return;
    }
    const std::string name = IMAPHelper::MailboxArgument(args[2]);
    const IMAPFolder *folder = LookupFolder(name);
    // A missing folder, one with an id of 0 or below, and a reserved name all get the same "does
    // not exist" answer, so the client cannot tell these cases apart.
    if (!folder || folder->id <= 0 || IsReservedName(name)) {
        Log(1, "DELETE: Invalid folder name");
        my_printf("%s NO DELETE failed: Folder does not exist\r\n", tag_.c_str());
        return;
    }
    const int id = folder->id;
    Log(1, "DELETE: Folder %d deleted", id);
    // Removes the folder through the user's mail store, and with it its subfolders and their
    // messages.
    IMAPHelper::DeleteFolder(Mailbox(), id);
    // Reloaded so that later commands in this session no longer find the deleted folders.
    ReloadFolders();
    my_printf("%s OK DELETE completed\r\n", tag_.c_str());
}

// CREATE: a new folder below an existing one ("a/b" needs "a") or at the
// top level.  INBOX and the system folders hold no subfolders (nothing
// would ever list them), and a name that holds a NUL byte cannot be
// stored as sent: both are refused as invalid names.
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/session_io.h"
#include "imap.h"
#include "store/mail_store.h"

void IMAP::Create(char *line) {
    Log(1, "CREATE");
    const std::vector<std::string> args = IMAPHelper::ParseLine(line, true);
    if (args.size() != 3) {
        BadSyntax("CREATE", "[mailboxname]");
        return;
    }
    const std::string name = IMAPHelper::MailboxArgument(args[2]);
    if (LookupFolder(name)) {
        Log(1, "CREATE: Folder exists");
        my_printf("%s NO CREATE failed: Folder exists\r\n", tag_.c_str());
        return;
    }

    int parent = -1;
    std::string title = name;
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) {
        const IMAPFolder *parentFolder = LookupFolder(name.substr(0, slash));
        if (!parentFolder || parentFolder->id <= 0) {
            Log(1, "CREATE: Parent folder does not exist");
            my_printf("%s NO CREATE failed: Invalid folder name\r\n", tag_.c_str());
            return;
        }
        parent = parentFolder->id;
        title = name.substr(slash + 1);
    }
    if (title.find('\0') != std::string::npos) {
        Log(1, "CREATE: Invalid folder name");
        my_printf("%s NO CREATE failed: Invalid folder name\r\n", tag_.c_str());
        return;
    }

    const int id = Mailbox().Folders().Create(title, parent);
    Log(1, "CREATE: Folder %d created", id);
    Mailbox().RaiseGeneration(0, 1);
    ReloadFolders();
    my_printf("%s OK CREATE completed\r\n", tag_.c_str());
}

// SUBSCRIBE and UNSUBSCRIBE: the subscription flag that LSUB shows.  The
// flag of INBOX and the system folders is not stored: they are always
// subscribed when the folder list is read.
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/session_io.h"
#include "imap.h"
#include "store/mail_store.h"

void IMAP::Subscribe(char *line, bool unsubscribe) {
    const char *command = unsubscribe ? "UNSUBSCRIBE" : "SUBSCRIBE";
    Log(1, "%s", command);
    const std::vector<std::string> args = IMAPHelper::ParseLine(line, true);
    if (args.size() != 3) {
        BadSyntax(command, "[mailboxname]");
        return;
    }
    IMAPFolder *folder = LookupFolder(IMAPHelper::MailboxArgument(args[2]));
    if (!folder) {
        Log(1, "%s: Folder does not exist", command);
        my_printf("%s NO %s failed: Folder does not exist\r\n", tag_.c_str(), command);
        return;
    }
    Log(1, "%s: Folder %s", command, unsubscribe ? "unsubscribed" : "subscribed");
    if (folder->id > 0)
        Mailbox().Folders().SetSubscribed(folder->id, !unsubscribe);
    Mailbox().RaiseGeneration(1, 1);
    folder->subscribed = !unsubscribe;
    my_printf("%s OK %s completed\r\n", tag_.c_str(), command);
}

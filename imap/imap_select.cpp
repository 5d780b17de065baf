// SELECT and EXAMINE: opening a folder.  The previous selection is closed
// first (expunged silently when the session auto-expunges), then the
// folder's message list is loaded and described to the client.  EXAMINE
// opens a folder read-only; so does SELECT of an intelligent folder (a
// stored search), whose messages belong to other folders.  A folder that
// does not exist leaves the previous selection as it was.
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/session_io.h"
#include "imap.h"

void IMAP::Select(char *line, bool examine) {
    const char *command = examine ? "EXAMINE" : "SELECT";
    Log(1, "%s", command);
    const std::vector<std::string> args = IMAPHelper::ParseLine(line, true);
    if (args.size() != 3) {
        BadSyntax(command, "[mailboxname]");
        return;
    }
    const std::string name = IMAPHelper::MailboxArgument(args[2]);
    const IMAPFolder *folder = LookupFolder(name);
    if (!folder) {
        Log(1, "%s: Folder does not exist (%s)", command, name.c_str());
        my_printf("%s NO %s failed: Folder does not exist\r\n", tag_.c_str(), command);
        return;
    }
    const int id = folder->id;
    const bool readOnly = examine || folder->readOnly;

    if (messages_) {
        if (autoExpunge_) Expunge(true);
        messages_.reset();
    }
    state_ = SELECTED;
    selectedFolder_ = id;
    readOnly_ = readOnly;
    // The generation is read before the list: a change made in between is
    // then seen by the next command's check instead of being lost.
    int structure = 0;
    Mailbox().Generations(&mailboxGeneration_, &structure);
    messages_ = std::make_unique<IMAPMsgList>(LoadMessages(id));

    const IMAPMsgList *list = messages_.get();
    my_printf("* %d EXISTS\r\n", static_cast<int>(list->size()));
    my_printf("* %d RECENT\r\n", IMAPHelper::CountNotFlaggedMails(list, kFlagNotRecent));
    my_printf("* FLAGS (\\Answered \\Deleted \\Seen \\Draft \\Recent \\Flagged)\r\n");
    const int unseen = IMAPHelper::FirstUnseen(list);
    if (unseen > 0) my_printf("* OK [UNSEEN %d] Message %d is first unseen\r\n", unseen, unseen);
    my_printf("* OK [UIDVALIDITY 1] UIDs valid\r\n");
    const int next = IMAPHelper::GetLastUID(list) + 1;
    my_printf("* OK [UIDNEXT %d] %d is the next UID\r\n", next, next);
    my_printf("* OK [PERMANENTFLAGS (\\Answered \\Deleted \\Seen \\Draft \\Recent \\Flagged)] Limited\r\n");
    Log(1, "%s: Opened folder %d", command, id);
    my_printf("%s OK %s %s completed\r\n", tag_.c_str(), readOnly ? "[READ-ONLY]" : "[READ-WRITE]", command);
}

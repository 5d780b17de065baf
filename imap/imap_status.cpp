// STATUS: counts of a folder that need not be selected.  The folder's
// message list is loaded for it (which, unless the session's selection is
// read-only, marks its messages as no longer recent).  Requested items are
// answered in the request's order; unknown items print nothing.
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "imap.h"

void IMAP::Status(char *line) {
    Log(1, "STATUS");
    const std::vector<std::string> args = IMAPHelper::ParseLine(line, true);
    if (args.size() != 4 || !IMAPHelper::IsList(args[3].c_str())) {
        BadSyntax("STATUS", "[mailboxname] [itemlist]");
        return;
    }
    const IMAPFolder *folder = LookupFolder(IMAPHelper::MailboxArgument(args[2]));
    if (!folder) {
        Log(1, "STATUS: Invalid folder name");
        my_printf("%s NO STATUS failed: Folder does not exist\r\n", tag_.c_str());
        return;
    }

    const IMAPMsgList list = LoadMessages(folder->id);
    std::string reply = "* STATUS " + IMAPHelper::QuotedOrLiteral(IMAPHelper::StrEncode(folder->name)) + " (";
    bool first = true;
    for (const std::string &item : IMAPHelper::ParseList(args[3].c_str())) {
        if (!first) reply += ' ';
        first = false;
        if (Core::Utils::EqualsIgnoringCase(item, "MESSAGES"))
            reply += "MESSAGES " + std::to_string(list.size());
        else if (Core::Utils::EqualsIgnoringCase(item, "RECENT"))
            reply += "RECENT " + std::to_string(IMAPHelper::CountNotFlaggedMails(&list, kFlagNotRecent));
        else if (Core::Utils::EqualsIgnoringCase(item, "UIDNEXT"))
            reply += "UIDNEXT " + std::to_string(IMAPHelper::GetLastUID(&list) + 1);
        else if (Core::Utils::EqualsIgnoringCase(item, "UIDVALIDITY"))
            reply += "UIDVALIDITY 1";
        else if (Core::Utils::EqualsIgnoringCase(item, "UNSEEN"))
            reply += "UNSEEN " + std::to_string(IMAPHelper::CountFlaggedMails(&list, kFlagUnread));
    }
    reply += ")\r\n";
    my_fwrite(reply.data(), 1, reply.size(), stdout);
    my_printf("%s OK STATUS completed\r\n", tag_.c_str());
}

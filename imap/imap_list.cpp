// LIST and LSUB: the folder list entries whose names match the reference
// and pattern ("*" anything, "%" anything within one level), in list
// order; LSUB only the subscribed ones.  Names go out in modified UTF-7,
// as quoted strings (or literals when they hold line breaks).  The
// reference is taken literally: only the pattern has wildcards.
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "imap.h"

void IMAP::List(char *line, bool lsub) {
    const char *command = lsub ? "LSUB" : "LIST";
    Log(1, "%s", command);
    const std::vector<std::string> args = IMAPHelper::ParseLine(line, true);
    if (args.size() != 4) {
        BadSyntax(command, "[refname] [mailboxname]");
        return;
    }
    const std::string reference = IMAPHelper::StrDecode(args[2]);
    const std::string pattern = IMAPHelper::StrDecode(args[3]);

    if (pattern.empty()) {
        my_printf("* %s (\\NoSelect) \"/\" \"\"\r\n", command);
    } else if (folders_) {
        const std::string expression =
            "^" + Core::Utils::PCREEscape(reference) + IMAPHelper::TransformWildcards(pattern) + "$";
        for (const IMAPFolder &folder : *folders_) {
            if (lsub && !folder.subscribed) continue;
            const bool listed = IMAPHelper::Match(expression, folder.name) ||
                                (Core::Utils::EqualsIgnoringCase(folder.name, "INBOX") &&
                                 IMAPHelper::Match(expression, "INBOX"));
            if (!listed) continue;
            const std::string reply = "* " + std::string(command) + " (" + folder.attribute + ") \"/\" " +
                                      IMAPHelper::QuotedOrLiteral(IMAPHelper::StrEncode(folder.name)) + "\r\n";
            my_fwrite(reply.data(), 1, reply.size(), stdout);
        }
    }
    my_printf("%s OK %s completed\r\n", tag_.c_str(), command);
}

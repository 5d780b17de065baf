// Message flags: the webmail's bits of the `flags` column as IMAP system
// flags, a client's flag list as bits, and storing a message's bits.
//
// Bit 1 (unread) and bit 32 (already listed by an IMAP session) are the
// negations of "\Seen" and "\Recent"; bit 4 (forwarded) and the bits above
// 32 other than 1024 have no IMAP flag.  The bits are stored through the
// user's mail store.  The tokenizer removes the
// backslash of a flag, so a client's "\Seen" arrives here as "Seen".
#include <string>
#include <vector>

#include "core/utils.h"
#include "imap_helper.h"
#include "imap_message_log.h"
#include "store/mail_store.h"

namespace IMAPHelper {

std::string PrintFlags(int flags) {
    struct Name {
        bool shown;
        const char *text;
    };
    const Name names[] = {
        {(flags & kFlagUnread) == 0, "\\Seen"},     {(flags & kFlagAnswered) != 0, "\\Answered"},
        {(flags & kFlagDeleted) != 0, "\\Deleted"}, {(flags & kFlagDraft) != 0, "\\Draft"},
        {(flags & kFlagNotRecent) == 0, "\\Recent"}, {(flags & kFlagFlagged) != 0, "\\Flagged"},
    };
    std::string out;
    for (const Name &name : names) {
        if (!name.shown) continue;
        if (!out.empty()) out += ' ';
        out += name.text;
    }
    return out;
}

std::vector<std::string> FlagNames(const char *list) {
    if (!list) return {};
    // A single flag may come without parentheses ("+FLAGS \Seen").
    std::vector<std::string> names =
        list[0] == '(' ? ParseList(list) : ParseList(("(" + std::string(list) + ")").c_str());
    for (std::string &name : names)
        if (!name.empty() && name[0] == '\\') name.erase(0, 1);
    return names;
}

int FlagMaskFromList(const char *list) {
    int flags = kFlagUnread;
    for (const std::string &name : FlagNames(list)) {
        if (Core::Utils::EqualsIgnoringCase(name, "seen"))
            flags &= ~kFlagUnread;
        else if (Core::Utils::EqualsIgnoringCase(name, "answered"))
            flags |= kFlagAnswered;
        else if (Core::Utils::EqualsIgnoringCase(name, "deleted"))
            flags |= kFlagDeleted;
        else if (Core::Utils::EqualsIgnoringCase(name, "draft"))
            flags |= kFlagDraft;
        else if (Core::Utils::EqualsIgnoringCase(name, "recent"))
            flags &= ~kFlagNotRecent;
        else if (Core::Utils::EqualsIgnoringCase(name, "flagged"))
            flags |= kFlagFlagged;
    }
    return flags;
}

void FlagMessage(Core::MySQL_DB *conn, int flags, int mailId, int userId, Core::LodestoreClient *node,
                 bool keepGeneration) {
    HelperLog(8, "[HELPER] Setting flags of message [%d] to [%d]", mailId, flags);
    Core::MailStoreFor(*conn, node, userId)->SetFlags(mailId, flags, keepGeneration);
}

int ChangeFlags(Core::MySQL_DB *conn, int set, int clear, int mailId, int userId, Core::LodestoreClient *node) {
    HelperLog(8, "[HELPER] Changing flags of message [%d]: setting [%d], clearing [%d]", mailId, set, clear);
    return Core::MailStoreFor(*conn, node, userId)->ChangeFlags(mailId, set, clear);
}

}  // namespace IMAPHelper

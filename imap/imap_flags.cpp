// Message flags: the webmail's bits of the `flags` column as IMAP system
// flags and a client's flag list as bits.
//
// Bit 1 (unread) and bit 32 (already listed by an IMAP session) are the
// negations of "\Seen" and "\Recent"; bit 4 (forwarded) and the bits above
// 32 other than 1024 have no IMAP flag.  The bits are stored through the
// user's mail store (MailStore::SetFlags, ChangeFlags).  The tokenizer
// removes the backslash of a flag, so a client's "\Seen" arrives here as "Seen".
#include <string>
#include <vector>

#include "core/utils.h"
#include "imap_helper.h"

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

}  // namespace IMAPHelper

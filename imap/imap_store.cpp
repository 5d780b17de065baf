// STORE and UID STORE: set, add or remove flags of the messages of a set
// in the selected folder, store the new bits of the whole set at once (one
// raise of the mailbox generation) and, unless the item ends in ".SILENT",
// send the new flags (with the UID for UID STORE).  FLAGS replaces every
// stored bit; +FLAGS and -FLAGS change only the bits they name, in the
// database itself, so that two sessions never undo each other's changes.
// A folder opened with EXAMINE is read-only: STORE changes nothing there
// and answers NO.
#include <map>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "imap.h"
#include "store/mail_store.h"

namespace {

using Core::Utils;

enum class FlagChange { Replace, Add, Remove, Unknown };

struct StoreItem {
    FlagChange change = FlagChange::Unknown;
    bool silent = false;
};

StoreItem ParseItem(const std::string &item) {
    StoreItem parsed;
    std::string name = item;
    const std::string silentSuffix = ".SILENT";
    if (name.size() > silentSuffix.size() &&
        Utils::EqualsIgnoringCase(name.substr(name.size() - silentSuffix.size()), silentSuffix)) {
        parsed.silent = true;
        name.resize(name.size() - silentSuffix.size());
    }
    if (Utils::EqualsIgnoringCase(name, "FLAGS"))
        parsed.change = FlagChange::Replace;
    else if (Utils::EqualsIgnoringCase(name, "+FLAGS"))
        parsed.change = FlagChange::Add;
    else if (Utils::EqualsIgnoringCase(name, "-FLAGS"))
        parsed.change = FlagChange::Remove;
    return parsed;
}

// The bits +FLAGS (add) or -FLAGS (remove) of `names` set and clear.
struct FlagBits {
    int set = 0, clear = 0;
};

FlagBits ChangedBits(const std::vector<std::string> &names, bool add) {
    struct Bit {
        const char *name;
        int bit;
        bool inverted;  // the bit is set when the flag is absent
    };
    static const Bit bits[] = {
        {"seen", kFlagUnread, true},      {"answered", kFlagAnswered, false}, {"deleted", kFlagDeleted, false},
        {"draft", kFlagDraft, false},     {"flagged", kFlagFlagged, false},   {"recent", kFlagNotRecent, true},
    };
    FlagBits changed;
    for (const std::string &name : names)
        for (const Bit &b : bits) {
            if (Utils::EqualsIgnoringCase(name, b.name)) (add != b.inverted ? changed.set : changed.clear) |= b.bit;
        }
    return changed;
}

}  // namespace

void IMAP::Store(char *line, bool uid) {
    Log(1, "STORE");
    const std::vector<std::string> args = IMAPHelper::ParseLine(line, true);
    if (args.size() != 5) {
        BadSyntax("STORE", "[messageset] [dataitem] [value]");
        return;
    }
    if (readOnly_) {
        Log(1, "STORE: Folder is read-only");
        my_printf("%s NO STORE failed: Folder is read-only\r\n", tag_.c_str());
        return;
    }

    const StoreItem item = ParseItem(args[3]);
    const std::vector<std::string> names = IMAPHelper::FlagNames(args[4].c_str());
    const int replacement = IMAPHelper::FlagMaskFromList(args[4].c_str());
    const FlagBits changed = ChangedBits(names, item.change == FlagChange::Add);
    bool matched = false;
    if (item.change != FlagChange::Unknown && messages_) {
        const IMAPRange set = IMAPHelper::ParseMSGSet(args[2].c_str(), IMAPHelper::HighestInList(messages_.get(), uid));
        std::vector<IMAPMsg *> hits;
        std::vector<int> mailIds;
        for (IMAPMsg &m : *messages_)
            if (IMAPHelper::InMSGSet(set, uid ? m.uid : m.sequence)) {
                hits.push_back(&m);
                mailIds.push_back(m.mailId);
            }
        matched = !hits.empty();
        // The whole set is stored at once.  Only the named bits change in
        // the database; the reply shows the flags stored now, other
        // sessions' changes included.  \Recent stays this session's own
        // view.
        std::map<int, int> stored;
        if (item.change == FlagChange::Replace)
            Mailbox().SetFlags(mailIds, replacement);
        else if (!mailIds.empty())
            stored = Mailbox().ChangeFlags(mailIds, changed.set, changed.clear);
        for (IMAPMsg *m : hits) {
            if (item.change == FlagChange::Replace) {
                m->flags = replacement;
            } else {
                const int mine = (m->flags | changed.set) & ~changed.clear;
                const auto at = stored.find(m->mailId);
                m->flags = at == stored.end() ? mine : (at->second & ~kFlagNotRecent) | (mine & kFlagNotRecent);
            }
            if (item.silent) continue;
            if (uid)
                my_printf("* %d FETCH (UID %d FLAGS (%s))\r\n", m->sequence, m->uid,
                          IMAPHelper::PrintFlags(m->flags).c_str());
            else
                my_printf("* %d FETCH (FLAGS (%s))\r\n", m->sequence, IMAPHelper::PrintFlags(m->flags).c_str());
        }
    }
    if (matched || uid)
        my_printf("%s OK STORE completed\r\n", tag_.c_str());
    else
        my_printf("%s NO STORE failed\r\n", tag_.c_str());
}

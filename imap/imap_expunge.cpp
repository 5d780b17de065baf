// EXPUNGE, UID EXPUNGE, the silent expunge (auto-expunge, LOGOUT) and
// CLOSE: messages of the selected list marked \Deleted (for UID EXPUNGE
// only those whose UID is in the given set) are removed from the store in
// one change - blob, index row, attachment rows, the user's space and
// mailbox generation - and from the list; the webmail is told of each.
//
// A folder opened with EXAMINE is read-only: nothing is removed there
// (EXPUNGE answers NO, CLOSE only closes).  A message whose blob cannot be
// deleted keeps its index row and stays in the list: without the row
// nobody would find, count or remove that blob again.
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/session_io.h"
#include "imap.h"
#include "store/mail_store.h"

namespace {

// Removes the messages marked \Deleted (of those, with `uids`, only the
// ones whose UID is in that set); sends "* n EXPUNGE" for each unless
// `silent`.
void RemoveDeleted(IMAP &session, bool silent, const IMAPRange *uids = nullptr) {
    if (!session.messages_ || session.readOnly_) return;
    IMAPMsgList &list = *session.messages_;
    std::vector<Core::IndexedMessage> marked;
    for (const IMAPMsg &m : list)
        if ((m.flags & kFlagDeleted) != 0 && (!uids || IMAPHelper::InMSGSet(*uids, m.uid)))
            marked.push_back(IMAPHelper::Listed(m));
    if (marked.empty()) return;
    const std::vector<Core::MailStore::Removal> removed = session.Mailbox().Expunge(marked);

    size_t next = 0;  // the next of `marked` in the list
    for (size_t at = 0; at < list.size() && next < marked.size();) {
        if (list[at].mailId != marked[next].mailId) {
            ++at;
            continue;
        }
        const Core::MailStore::Removal removal = removed[next++];
        if (removal == Core::MailStore::Removal::BlobKept) {
            session.Log(2, "Message %d kept: its blob could not be deleted", list[at].mailId);
            ++at;
            continue;
        }
        const int sequence = list[at].sequence;
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
        for (size_t k = at; k < list.size(); ++k) --list[k].sequence;
        if (!silent) my_printf("* %d EXPUNGE\r\n", sequence);
    }
}

}  // namespace

void IMAP::Expunge(bool silent) {
    if (silent) {
        RemoveDeleted(*this, true);
        return;
    }
    Log(1, "EXPUNGE");
    if (readOnly_) {
        my_printf("%s NO EXPUNGE failed: Folder is read-only\r\n", tag_.c_str());
        return;
    }
    RemoveDeleted(*this, false);
    my_printf("%s OK EXPUNGE completed\r\n", tag_.c_str());
}

// UID EXPUNGE <set>: a client that marked some messages \Deleted removes
// just those, and leaves alone what others marked in the meantime.
void IMAP::UIDExpunge(char *line) {
    Log(1, "UID EXPUNGE");
    const std::vector<std::string> args = IMAPHelper::ParseLine(line, true);
    if (args.size() != 3) {
        BadSyntax("UID EXPUNGE", "[messageset]");
        return;
    }
    if (readOnly_) {
        my_printf("%s NO EXPUNGE failed: Folder is read-only\r\n", tag_.c_str());
        return;
    }
    const IMAPRange set = IMAPHelper::ParseMSGSet(args[2].c_str(), IMAPHelper::HighestInList(messages_.get(), true));
    RemoveDeleted(*this, false, &set);
    my_printf("%s OK EXPUNGE completed\r\n", tag_.c_str());
}

void IMAP::Close() {
    Log(1, "CLOSE");
    RemoveDeleted(*this, true);
    messages_.reset();
    selectedFolder_ = -1;
    state_ = AUTHENTICATED;
    my_printf("%s OK CLOSE completed\r\n", tag_.c_str());
}

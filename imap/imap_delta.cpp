// The delta report: after the selected folder's list was loaded anew
// because the mailbox changed, the untagged EXPUNGE, FETCH FLAGS, EXISTS
// and RECENT responses that bring the client from the list it knows to the
// new one.
//
// Both lists are in UID order.  An old message whose UID the new list does
// not have at the same place is reported expunged; new messages show up in
// the EXISTS count.  So a message that appears with a UID below messages
// already shown costs the client the expunge of everything from there on,
// which it then sees again as new: never a wrong sequence number.
#include <algorithm>

#include "core/session_io.h"
#include "imap_helper.h"
#include "imap_message_log.h"

namespace IMAPHelper {

namespace {

int RecentCount(const IMAPMsgList &list) {
    return static_cast<int>(
        std::count_if(list.begin(), list.end(), [](const IMAPMsg &m) { return (m.flags & kFlagNotRecent) == 0; }));
}

// Reports old message `at` expunged and removes it, renumbering the rest.
void ExpungeOld(IMAPMsgList &old, size_t at) {
    my_printf("* %d EXPUNGE\r\n", old[at].sequence);
    for (size_t k = at; k < old.size(); ++k) --old[k].sequence;
    old.erase(old.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

void ReportDelta(Core::MySQL_DB *, IMAPMsgList &oldList, const IMAPMsgList &newList) {
    const int oldRecent = RecentCount(oldList);
    const size_t oldLength = oldList.size();
    bool expunged = false;

    size_t i = 0, j = 0;
    while (i < oldList.size() && j < newList.size()) {
        if (oldList[i].uid == newList[j].uid) {
            ++i;
            ++j;
            continue;
        }
        HelperLog(8, "compare uid(%d, %d) seq(%d, %d)", oldList[i].uid, newList[j].uid, oldList[i].sequence,
                  newList[j].sequence);
        ExpungeOld(oldList, i);
        expunged = true;
    }
    // Old messages beyond the end of the new list are gone too; each takes
    // the place of the one before, so all share one sequence number.
    while (oldList.size() > newList.size()) {
        ExpungeOld(oldList, newList.size());
        expunged = true;
    }

    for (size_t k = 0; k < oldList.size(); ++k) {
        IMAPMsg &was = oldList[k];
        const IMAPMsg &now = newList[k];
        if (was.uid != now.uid) {
            HelperLog(2, "[HELPER] Internal error: Unexpected UID deviation in synchronized message list");
            break;
        }
        if (was.sequence != now.sequence) {
            HelperLog(2, "[HELPER] Internal error: Unexpected sequence number deviation in synchronized message list");
            break;
        }
        if (was.flags != now.flags) {
            my_printf("* %d FETCH (FLAGS (%s))\r\n", now.sequence, PrintFlags(now.flags).c_str());
            was.flags = now.flags;
        }
    }

    if (newList.size() != oldLength || expunged) my_printf("* %d EXISTS\r\n", static_cast<int>(newList.size()));
    const int newRecent = RecentCount(newList);
    if (newRecent != oldRecent) my_printf("* %d RECENT\r\n", newRecent);
}

}  // namespace IMAPHelper

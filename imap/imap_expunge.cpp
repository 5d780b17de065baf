// EXPUNGE, UID EXPUNGE, the silent expunge (auto-expunge, LOGOUT) and
// CLOSE: messages of the selected list marked \Deleted (for UID EXPUNGE
// only those whose UID is in the given set) are removed from the store -
// blob, index row, attachment rows - and from the list, the user's space
// and mailbox generation are updated and the webmail is told of each one.
//
// A folder opened with EXAMINE is read-only: nothing is removed there
// (EXPUNGE answers NO, CLOSE only closes).  A message whose blob cannot be
// deleted keeps its index row and stays in the list: without the row
// nobody would find, count or remove that blob again.  Storage node
// messages have no blob here: their source is in the node's [maildata].
#include <memory>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "imap.h"
#include "store/lodestore_client.h"
#include "store/mail_index.h"

namespace {

constexpr int kEventMessageDeleted = 2;

// Removes one message from the store; true when it is gone (also when
// another session removed it first).  `freed` receives its size when this
// call removed its row.
bool RemoveMessage(IMAP &session, const IMAPMsg &m, uint64_t &freed) {
    if (session.node_) {
        std::unique_ptr<Core::LodestoreClient_Result>(
            session.node_->Query("DELETE FROM [mailindex] WHERE id=%d", m.mailId));
        std::unique_ptr<Core::LodestoreClient_Result>(
            session.node_->Query("DELETE FROM [maildata] WHERE mailid=%d", m.mailId));
        return true;
    }
    const std::unique_ptr<Core::MailIndex> index = Core::MakeDatabaseMailIndex(*db, session.userId_);
    const Core::IndexedMessage listed{m.mailId, m.size, m.hasBlob, m.blobProvider};
    switch (index->Remove(listed)) {
    case Core::MailIndex::Removal::Removed:
        freed += static_cast<uint64_t>(m.size > 0 ? m.size : 0);
        return true;
    case Core::MailIndex::Removal::AlreadyGone: return true;
    case Core::MailIndex::Removal::BlobKept: break;
    }
    session.Log(2, "Message %d kept: its blob could not be deleted", m.mailId);
    return false;
}

// Removes the messages marked \Deleted (of those, with `uids`, only the
// ones whose UID is in that set); sends "* n EXPUNGE" for each unless
// `silent`.
void RemoveDeleted(IMAP &session, bool silent, const IMAPRange *uids = nullptr) {
    if (!session.messages_ || session.readOnly_) return;
    IMAPMsgList &list = *session.messages_;
    uint64_t freed = 0;
    bool removed = false;
    for (size_t at = 0; at < list.size();) {
        const IMAPMsg m = list[at];
        if ((m.flags & kFlagDeleted) == 0 || (uids && !IMAPHelper::InMSGSet(*uids, m.uid)) ||
            !RemoveMessage(session, m, freed)) {
            ++at;
            continue;
        }
        utils->PostEvent(session.userId_, kEventMessageDeleted, m.mailId, 0);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
        for (size_t k = at; k < list.size(); ++k) --list[k].sequence;
        if (!silent) my_printf("* %d EXPUNGE\r\n", m.sequence);
        removed = true;
    }
    if (removed) IMAPHelper::IncGeneration(db, session.userId_, 1, 0);
    if (freed != 0)
        db->Query("UPDATE `vq60_users` SET `mailspace_used`=`mailspace_used`-LEAST(`mailspace_used`,'%u') "
                  "WHERE `id`='%d'",
                  freed, session.userId_);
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

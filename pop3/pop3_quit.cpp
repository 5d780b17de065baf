// QUIT: the only place where the store changes.  Marked messages are
// removed through the mailbox's store as one change (blob, index row,
// attachments, the user's space and mailbox generation), and the webmail
// is told of each deletion.  A message whose blob cannot be deleted keeps
// its index row: without the row nobody would ever find, count or remove
// that blob again.
#include <vector>

#include "core/globals.h"
#include "core/session_io.h"
#include "pop3.h"
#include "store/mail_store.h"

void POP3::Quit() {
    Log(1, "QUIT");
    if (authenticated_) {
        std::vector<const POP3Msg *> marked;
        std::vector<Core::IndexedMessage> listed;
        for (const POP3Msg *m : messages_) {
            if (!m->deleted) continue;
            marked.push_back(m);
            listed.push_back(Core::IndexedMessage{m->mailId, m->size, m->hasBlob, m->blobProvider});
        }
        const std::vector<Core::MailStore::Removal> removed =
            listed.empty() ? std::vector<Core::MailStore::Removal>() : mailbox_->Expunge(listed);
        for (size_t i = 0; i < removed.size(); ++i) {
            if (removed[i] == Core::MailStore::Removal::BlobKept)
                Log(2, "Message %d kept: its blob could not be deleted", marked[i]->mailId);
            else
                Log(1, "Deleted message %d", marked[i]->mailId);
        }
    }
    my_printf("+OK Bye (deleted: %d / fetched: %d / partialy fetched: %d)\r\n", deletedCount_,
              fetched_, partiallyFetched_);
}

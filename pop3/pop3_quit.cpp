// QUIT: the only place where the store changes.  Marked messages are
// removed through the mailbox's index (blob, index row, attachments), the
// user's space and mailbox generation are updated, and the webmail is told
// of each deletion.  A message whose blob cannot be deleted keeps its index
// row: without the row nobody would ever find, count or remove that blob
// again.
#include <memory>

#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "pop3.h"
#include "store/mail_index.h"

namespace {
constexpr int kEventMessageDeleted = 2;
}

void POP3::Quit() {
    Log(1, "QUIT");
    if (authenticated_) {
        uint64_t freed = 0;
        for (const POP3Msg *m : messages_) {
            if (!m->deleted) continue;
            const Core::IndexedMessage listed{m->mailId, m->size, m->hasBlob, m->blobProvider};
            const Core::MailIndex::Removal removal = mailbox_->Remove(listed);
            if (removal == Core::MailIndex::Removal::BlobKept) {
                Log(2, "Message %d kept: its blob could not be deleted", m->mailId);
                continue;
            }
            if (removal == Core::MailIndex::Removal::Removed)
                freed += static_cast<uint64_t>(m->size > 0 ? m->size : 0);
            Log(1, "Deleted message %d", m->mailId);
            utils->PostEvent(userId_, kEventMessageDeleted, m->mailId, 0);
        }
        if (freed != 0) {
            db->Query("UPDATE `vq60_users` SET `mailspace_used`=`mailspace_used`-LEAST(`mailspace_used`,'%u') "
                      "WHERE `id`='%d'",
                      freed, userId_);
            IncGeneration(1, 0);
        }
    }
    my_printf("+OK Bye (deleted: %d / fetched: %d / partialy fetched: %d)\r\n", deletedCount_,
              fetched_, partiallyFetched_);
}

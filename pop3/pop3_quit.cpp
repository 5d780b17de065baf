// QUIT: the only place where the store changes.  Marked messages are
// removed (blob, index row, attachments), the user's space and mailbox
// generation are updated, and the webmail is told of each deletion.  A
// message whose blob cannot be deleted keeps its index row: without the
// row nobody would ever find, count or remove that blob again.
#include <memory>

#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "pop3.h"
#include "store/lodestore_client.h"

namespace {
constexpr int kEventMessageDeleted = 2;
}

void POP3::Quit() {
    Log(1, "QUIT");
    if (authenticated_) {
        uint64_t freed = 0;
        for (const POP3Msg *m : messages_) {
            if (!m->deleted) continue;
            if (m->hasBlob && !utils->DeleteBlob(m->blobProvider, 0, m->mailId, userId_)) {
                Log(2, "Message %d kept: its blob could not be deleted", m->mailId);
                continue;
            }
            bool removed;
            if (node_) {
                std::unique_ptr<Korvane::MySQL_Result>(
                    node_->Query("DELETE FROM [mailindex] WHERE id=%d", m->mailId));
                removed = node_->AffectedRows() == 1;
                std::unique_ptr<Korvane::MySQL_Result>(
                    node_->Query("DELETE FROM [maildata] WHERE mailid=%d", m->mailId));
            } else {
                db->Query("DELETE FROM `vq60_mails` WHERE `id`='%d' AND `userid`='%d'", m->mailId,
                          userId_);
                removed = db->AffectedRows() == 1;
            }
            if (removed) {
                db->Query("DELETE FROM `vq60_attachments` WHERE `mailid`='%d' AND `userid`='%d'",
                          m->mailId, userId_);
                freed += static_cast<uint64_t>(m->size > 0 ? m->size : 0);
            }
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

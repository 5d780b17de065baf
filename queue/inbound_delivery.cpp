// DeliverInbound: the worker's step for one queue entry of local delivery
// (MSGQueue::ProcessInbound runs it with the daemon's inbound pool).
//
// It refuses an envelope that holds CR, LF or NUL, opens the entry's queue
// file, borrows an InboundProcess from the pool, hands the message to the
// webmail's delivery script and returns the object to the pool.  The queue
// file is closed on every path.  Any failure of the delivery leaves as
// DeliveryException (status 2, "4.3.0"), and the object that failed is
// destroyed instead of being returned: a keep-alive script in an unknown
// state is never given a second message.  Once the script has filed the
// message, the recipient's waiting IMAP sessions are told.
#include <cstdio>
#include <memory>

#include "core/exception.h"
#include "core/globals.h"
#include "core/utils.h"
#include "queue/inbound_process.h"
#include "queue/outbound_common.h"
#include "store/mailbox_notice.h"

namespace {

// The notice is a courtesy: the sessions poll in the end anyway, so a
// lookup that fails must never turn a delivery into a failure (and the
// message into a second copy on the next attempt).
void TellRecipientSessions(const std::string &recipient) {
    if (!utils) return;
    try {
        const int userId = utils->LookupUser(recipient.c_str(), false);
        // Workgroups (negative ids) have no IMAP sessions of their own.
        if (userId > 0) Core::NotifyMailboxChange(userId);
    } catch (const Core::Exception &) {
    }
}

}  // namespace

void DeliverInbound(InboundProcessPool &pool, const std::string &queueFile, MSGQueueItem *item,
                    MSGQueueResult *result) {
    // Such an address would reach the script as a broken argument, or
    // smuggle a command of its own into the keep-alive protocol.  The check
    // and its permanent failure are those of the outbound routes.
    outbound::CheckEnvelope(*item, "ProcessInbound");

    struct FileCloser {
        void operator()(FILE *file) const { std::fclose(file); }
    };
    std::unique_ptr<FILE, FileCloser> file(std::fopen(queueFile.c_str(), "rb"));
    if (!file)
        throw DeliveryException("ProcessInbound", "Failed to open queue message file.", 2, "4.3.0");

    // On an exception `process` is destroyed here, ending its script.
    std::unique_ptr<InboundProcess> process = pool.getInboundProcess();
    process->beginSession();
    process->deliver(item->from, item->to, file.get());
    file.reset();
    pool.putBackInboundProcess(std::move(process));
    TellRecipientSessions(item->to);

    result->status = 0;
    result->status_info = "Delivered to Velquist pipe.";
    result->delivered_to = "local user";
}

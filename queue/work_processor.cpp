// The worker side of the queue daemon: one delivery attempt per job, on a
// pool thread.  Each worker thread has its own database connection (for
// its log lines, held by the pool's thread scope); it never writes queue rows, it hands its result to the
// main thread and notes its progress in the delivery journal.  Every
// exception becomes a temporary failure, so one bad entry never ends the
// daemon.
#include <chrono>
#include <exception>
#include <memory>

#include "core/config.h"
#include "core/db_outage.h"
#include "core/exception.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "queue/delivery_rules.h"
#include "queue/inbound_process.h"
#include "queue/msgqueue.h"


void MSGQueue::WorkProcessorEntry(void *item) {
    if (cMSGQueue_Instance) cMSGQueue_Instance->WorkProcessor(static_cast<MSGQueueItem *>(item));
}

void MSGQueue::WorkProcessor(MSGQueueItem *item) {
    auto result = std::make_unique<MSGQueueResult>(item);
    auto fail = [&](const std::string &text) {
        result->status = 2;
        result->status_info = "WorkProcessor: " + text;
        result->status_code = "4.3.0";
    };
    if (journal_) journal_->Started(*item);
    try {
        const DeliveryRule *rule = rules_ ? rules_->FindMatch(*item) : nullptr;
        if (rule) {
            ProcessRule(*rule, item, result.get());
        } else if (item->type == 0) {
            ProcessInbound(item, result.get());
        } else if (item->type == 1) {
            ProcessOutbound(item, result.get());
        } else {
            throw DeliveryException("WorkProcessor", "Unknown queue item type.", 3, "5.3.5");
        }
    } catch (const DeliveryException &e) {
        result->status = e.status;
        result->status_info = e.source.empty() ? e.message : e.source + ": " + e.message;
        result->status_code = e.status_code;
        result->diagnostic_code = e.diagnostic_code;
    } catch (const Core::Exception &e) {
        fail(e.Text());
    } catch (const std::exception &e) {
        fail(e.what());
    } catch (...) {
        fail("Unexpected error");
    }

    // Once the message is filed, a daemon killed before it records the
    // result must not deliver it again.
    if (journal_ && result->status == 0) journal_->Delivered(*item, *result);

    std::lock_guard<std::mutex> lock(resultMutex_);
    results_.push_back(result.release());
    resultsAvailable_ = true;
    resultCondition_.notify_one();
}

void MSGQueue::ProcessInbound(MSGQueueItem *item, MSGQueueResult *result) {
    result->local_started = std::chrono::steady_clock::now();
    try {
        DeliverInbound(*inboundPool_, QueueFileNameStr(item->id), item, result);
    } catch (const DeliveryException &e) {
        // The delivery script files into the database: a temporary failure
        // while the database does not answer is the outage's, not the
        // entry's.  The check makes a new connection of this worker's own,
        // as the script did.
        if (e.status != 3 && db) {
            try {
                result->database_away = !Core::ServerAnswers(*db);
            } catch (const Core::Exception &) {
            }
            if (result->database_away) NoteDatabaseAway();
        }
        throw;
    }
}

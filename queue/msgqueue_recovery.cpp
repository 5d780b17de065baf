// What the queue daemon finds active when it starts (or when the database
// is back after an outage), the entries of receiving processes that died
// while holding them, and the deliveries that failed because the database
// was away.
//
// An active entry is one of three things:
//   - held by a receiving process (hold mark, session_hold.h): left alone
//     while that process lives; dropped with its files when it has ended,
//     because its client never got an answer and sends the message again;
//   - handed to a worker of an earlier run: the delivery journal says how
//     far that worker got.  Delivered: finished as delivered.  Started: an
//     interrupted attempt, marked "Deferred after unexpected termination."
//     and made ready at once without counting the attempt (the end of the
//     daemon is not the entry's failure).  An entry whose last attempt was
//     interrupted as well counts this one and waits for its retry like any
//     other failure, so that a message that keeps bringing the daemon down
//     is not tried again at every start.  Not started: made ready as it was;
//   - handed to a worker of this run (claimed_): left alone.
#include <chrono>
#include <deque>
#include <vector>

#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "queue/msgqueue.h"
#include "queue/session_hold.h"

namespace {

constexpr int kComponent = 32;
constexpr int kInterrupted = 1;  // last_status of an attempt cut by the end of the daemon

}  // namespace

void MSGQueue::RecoverEntries(bool atStart) {
    Core::ResultPtr rows = db->Select(
        "SELECT `id`,`date`,`to`,`last_status_info`,`type`,`deliverystatusid`,`last_status` FROM "
        "`vq60_krv_queue` WHERE `active`=1");
    std::vector<int> interrupted, interruptedAgain, waiting;
    std::vector<MSGQueueResult> delivered;  // with their items in `items`
    std::deque<MSGQueueItem> items;
    while (char **row = rows ? rows->FetchRow() : nullptr) {
        MSGQueueItem item;
        item.id = row[0] ? atoi(row[0]) : 0;
        item.date = row[1] ? atoi(row[1]) : 0;
        item.to = row[2] ? row[2] : "";
        item.type = row[4] ? atoi(row[4]) : 0;
        item.deliverystatusid = row[5] ? atoi(row[5]) : 0;
        // Entries of this run and of receiving processes are not ours to
        // recover (DropOrphanedHolds looks after the latter).
        if (item.id <= 0 || claimed_.count(item.id) || SessionHold::IsMark(row[3] ? row[3] : "")) continue;
        const DeliveryJournal::Record record = journal_->Read(item);
        if (record.state == DeliveryJournal::State::Delivered) {
            MSGQueueResult &result = delivered.emplace_back(&items.emplace_back(std::move(item)));
            result.status = 0;
            result.status_info = record.statusInfo;
            result.delivered_to = record.deliveredTo;
        } else if (record.state == DeliveryJournal::State::Started) {
            const bool again = row[6] && atoi(row[6]) == kInterrupted;
            (again ? interruptedAgain : interrupted).push_back(item.id);
        } else {
            waiting.push_back(item.id);
        }
    }

    // Filed before the earlier run could record it: recorded as delivered now.
    for (MSGQueueResult &result : delivered) {
        ProcessResult(&result);
        journal_->Forget(result.item->id);
    }
    // Attempts and last attempt left as they were keep the entry due.
    if (!interrupted.empty())
        db->Query("UPDATE `vq60_krv_queue` SET `active`=0,"
                  "`last_status`=1,`last_status_info`='Deferred after unexpected termination.',"
                  "`last_status_code`='4.0.0',`last_diagnostic_code`='' WHERE `active`=1 AND `id` IN (%s)",
                  JoinQueueIDs(interrupted).c_str());
    if (!interruptedAgain.empty())
        db->Query("UPDATE `vq60_krv_queue` SET `active`=0,`attempts`=`attempts`+1,`last_attempt`=UNIX_TIMESTAMP(),"
                  "`last_status`=1,`last_status_info`='Deferred after unexpected termination.',"
                  "`last_status_code`='4.0.0',`last_diagnostic_code`='' WHERE `active`=1 AND `id` IN (%s)",
                  JoinQueueIDs(interruptedAgain).c_str());
    if (!waiting.empty())
        db->Query("UPDATE `vq60_krv_queue` SET `active`=0 WHERE `active`=1 AND `id` IN (%s)",
                  JoinQueueIDs(waiting).c_str());
    DropOrphanedHolds();
    if (atStart) journal_->Clear();
}

void MSGQueue::DropOrphanedHolds() {
    Core::ResultPtr rows = db->Select(
        "SELECT `id`,`last_status_info` FROM `vq60_krv_queue` WHERE `active`=1 AND `last_status_info` LIKE '%s'",
        SessionHold::kLikePattern);
    std::vector<int> orphans;
    while (char **row = rows ? rows->FetchRow() : nullptr) {
        const int id = row[0] ? atoi(row[0]) : 0;
        if (id > 0 && !SessionHold::HolderAlive(row[1] ? row[1] : "")) orphans.push_back(id);
    }
    for (int id : orphans) {
        RemoveEntry(id);
        SessionHold::RemoveStagedFiles(QueueFileNameStr(id));
        db->Log(kComponent, 2,
                utils->PrintF("Dropped queue message %x held by a receiving process that ended before "
                              "releasing it",
                              static_cast<unsigned>(id)));
    }
}

void MSGQueue::NoteDatabaseAway() {
    databaseAwaySeen_ = std::chrono::steady_clock::now().time_since_epoch().count();
}

// Local delivery fails at once when the script cannot reach the database,
// but the worker's check after it may already find the server back (or a
// server just started may fail the script): the outage seen by the main
// thread or by other workers since the attempt began decides as well.
bool MSGQueue::FailedInOutage(const MSGQueueResult &result) const {
    if (result.status == 0 || result.status == 3) return false;
    if (result.database_away) return true;
    return result.local_started != std::chrono::steady_clock::time_point::max() &&
           result.local_started.time_since_epoch().count() <= databaseAwaySeen_.load();
}

// Written only once the database answers the main thread again, so the
// scan asked for here finds the entry due at once: attempts and last
// attempt stay as they were, and the entry does not expire for a failure
// that was not its own.
void MSGQueue::RecordOutageFailure(const MSGQueueResult &result) {
    const MSGQueueItem &item = *result.item;
    db->Query("UPDATE `vq60_krv_queue` SET `active`=0,`last_status`='%d',`last_status_info`='%q',"
              "`last_status_code`='%q',`last_diagnostic_code`='%q' WHERE `id`='%d'",
              result.status, result.status_info.c_str(), result.status_code.c_str(),
              result.diagnostic_code.c_str(), item.id);
    SetMailDeliveryStatus(item.deliverystatusid, MDSTATUS_DEFERRED, nullptr);
    db->Log(kComponent, 1,
            utils->PrintF("Delivery of queue message %x (%d; type: %d) failed while the database was unavailable "
                          "(%s); trying again without counting the attempt",
                          static_cast<unsigned>(item.id), item.id, item.type, result.status_info.c_str()));
    bQueueUpdated = true;
}

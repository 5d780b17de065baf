// What the queue daemon finds active when it starts (or when the database
// is back after an outage), and the entries of receiving processes that
// died while holding them.
//
// An active entry is one of three things:
//   - held by a receiving process (hold mark, session_hold.h): left alone
//     while that process lives; dropped with its files when it has ended,
//     because its client never got an answer and sends the message again;
//   - handed to a worker of an earlier run: the delivery journal says how
//     far that worker got.  Delivered: finished as delivered.  Started: an
//     interrupted attempt, made ready with one more attempt and "Deferred
//     after unexpected termination.".  Not started: made ready as it was;
//   - handed to a worker of this run (claimed_): left alone.
#include <vector>

#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "queue/msgqueue.h"
#include "queue/session_hold.h"

namespace {

constexpr int kComponent = 32;

std::string JoinIds(const std::vector<int> &ids) {
    std::string list;
    for (int id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
    return list;
}

}  // namespace

void MSGQueue::RecoverEntries(bool atStart) {
    Core::ResultPtr rows = db->Select(
        "SELECT `id`,`date`,`to`,`last_status_info`,`type`,`deliverystatusid` FROM `vq60_krv_queue` "
        "WHERE `active`=1");
    std::vector<int> interrupted, waiting;
    std::vector<MSGQueueItem> orphans;
    std::vector<std::pair<MSGQueueItem, DeliveryJournal::Record>> delivered;
    while (char **row = rows ? rows->FetchRow() : nullptr) {
        MSGQueueItem item;
        item.id = row[0] ? atoi(row[0]) : 0;
        item.date = row[1] ? atoi(row[1]) : 0;
        item.to = row[2] ? row[2] : "";
        const std::string info = row[3] ? row[3] : "";
        item.type = row[4] ? atoi(row[4]) : 0;
        item.deliverystatusid = row[5] ? atoi(row[5]) : 0;
        if (item.id <= 0 || claimed_.count(item.id)) continue;
        if (SessionHold::IsMark(info)) {
            if (!SessionHold::HolderAlive(info)) orphans.push_back(item);
            continue;
        }
        DeliveryJournal::Record record = journal_->Read(item);
        if (record.state == DeliveryJournal::State::Delivered)
            delivered.emplace_back(item, record);
        else if (record.state == DeliveryJournal::State::Started)
            interrupted.push_back(item.id);
        else
            waiting.push_back(item.id);
    }

    for (const auto &[item, record] : delivered) {
        RemoveEntry(item.id);
        SetMailDeliveryStatus(item.deliverystatusid, MDSTATUS_DELIVERED, record.deliveredTo.c_str());
        db->Log(kComponent, 1,
                utils->PrintF("Queue message %x (%d; type: %d) processed successfuly: %s", static_cast<unsigned>(item.id),
                              item.id, item.type, record.statusInfo.c_str()));
    }
    if (!interrupted.empty())
        db->Query("UPDATE `vq60_krv_queue` SET `active`=0,`attempts`=`attempts`+1,`last_attempt`=UNIX_TIMESTAMP(),"
                  "`last_status`=1,`last_status_info`='Deferred after unexpected termination.',"
                  "`last_status_code`='4.0.0',`last_diagnostic_code`='' WHERE `active`=1 AND `id` IN (%s)",
                  JoinIds(interrupted).c_str());
    if (!waiting.empty())
        db->Query("UPDATE `vq60_krv_queue` SET `active`=0 WHERE `active`=1 AND `id` IN (%s)",
                  JoinIds(waiting).c_str());
    for (const MSGQueueItem &item : orphans) {
        RemoveEntry(item.id);
        SessionHold::RemoveStagedFiles(QueueFileNameStr(item.id));
        db->Log(kComponent, 2,
                utils->PrintF("Dropped queue message %x held by a receiving process that ended before "
                              "releasing it",
                              static_cast<unsigned>(item.id)));
    }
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

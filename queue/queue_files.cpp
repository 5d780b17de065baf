// The queue's naming and bookkeeping: queue file paths, random queue IDs,
// the queue table lock, releasing and deleting entries, and the delivery
// status row that follows a message.
//
// Entry points: MSGQueue::QueueFileName/QueueFileNameStr,
// GenerateRandomQueueID, ReleaseMessages, DeleteMessages,
// SetMailDeliveryStatus, and QueueTableLock.  All statements run on the
// global connection `db`; queue IDs are formatted by this code and enter
// SQL as numbers, everything else through %q.  Database errors propagate
// as Core::Exception; QueueTableLock releases the table on every path.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/exception.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "queue/msgqueue.h"
#include "queue/session_hold.h"

namespace {

constexpr int kLogComponent = 32;
constexpr int kLogWarning = 2;

}  // namespace

std::string JoinQueueIDs(const std::vector<int> &ids) {
    std::string list;
    for (int id : ids) {
        if (!list.empty()) list += ',';
        list += std::to_string(id);
    }
    return list;
}

QueueTableLock::QueueTableLock(Core::MySQL_DB &connection) : connection_(connection) {
    Core::ResultPtr(connection_.Query("LOCK TABLES vq60_krv_queue WRITE"));
}

QueueTableLock::~QueueTableLock() {
    try {
        Core::ResultPtr(connection_.Query("UNLOCK TABLES"));
    } catch (...) {
        // The connection is broken; the server drops its locks with it.
    }
}

std::string MSGQueue::QueueFileNameStr(int id) {
    char hex[16];
    if (snprintf(hex, sizeof(hex), "%08X", static_cast<unsigned int>(id)) != 8)
        throw Core::Exception("ID to hex conversion failed");
    std::string path = utils->GetQueueDir();
    path += '/';
    path += hex[7];
    path += '/';
    path += hex;
    return path;
}

const char *MSGQueue::QueueFileName(int id) {
    static thread_local std::string path;
    path = QueueFileNameStr(id);
    return path.c_str();
}

int MSGQueue::GenerateRandomQueueID() {
    for (;;) {
        uint32_t bits = 0;
        for (int byte = 0; byte < 4; ++byte)
            bits |= (static_cast<uint32_t>(Core::ts_rand()) & 0xFFu) << (8 * byte);
        int id = static_cast<int>(bits);
        // 0 names no entry; INT_MIN has no positive counterpart.
        if (id == 0 || id == INT_MIN) continue;
        if (id < 0) id = -id;
        Core::ResultPtr res = db->Select("SELECT COUNT(*) FROM vq60_krv_queue WHERE id='%d'", id);
        char **row = res ? res->FetchRow() : nullptr;
        if (row && row[0] && strcmp(row[0], "0") == 0) return id;
    }
}

void MSGQueue::ReleaseMessages(const std::vector<int> &ids) {
    if (ids.empty()) return;
    db->Select("UPDATE vq60_krv_queue SET active=0,last_status_info=IF(last_status_info LIKE '%s','',"
               "last_status_info) WHERE id IN (%s)",
               SessionHold::kLikePattern, JoinQueueIDs(ids).c_str());
    utils->Touch(utils->GetQueueStateFilePath());
}

void MSGQueue::DeleteMessages(const std::vector<int> &ids) {
    if (ids.empty()) return;
    for (int id : ids) {
        const std::string path = QueueFileNameStr(id);
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            db->Log(kLogComponent, kLogWarning,
                    utils->PrintF("Cannot remove queue file %s: %s", path.c_str(), strerror(errno)));
    }
    db->Select("DELETE FROM vq60_krv_queue WHERE id IN (%s)", JoinQueueIDs(ids).c_str());
}

void MSGQueue::SetMailDeliveryStatus(int deliveryStatusID, eMDStatus status,
                                     const char *deliveredTo) {
    if (deliveryStatusID <= 0) return;
    const char *enabled = cfg->Get("enable_mdstatus");
    if (enabled == nullptr || strcmp(enabled, "1") != 0) return;
    if (deliveredTo != nullptr)
        db->Select("UPDATE vq60_maildeliverystatus SET status='%d',updated=UNIX_TIMESTAMP(),"
                   "delivered_to='%q' WHERE deliverystatusid='%d'",
                   static_cast<int>(status), deliveredTo, deliveryStatusID);
    else
        db->Select("UPDATE vq60_maildeliverystatus SET status='%d',updated=UNIX_TIMESTAMP() "
                   "WHERE deliverystatusid='%d'",
                   static_cast<int>(status), deliveryStatusID);
}

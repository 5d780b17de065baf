// The message list of a folder: its rows in the database or on the
// storage node, their UIDs (created on first listing under the lock of the
// UID table), the marking of newly listed messages as no longer recent,
// the message limit and the numbering; and the counts SELECT and STATUS
// report from a list.
//
// The not-recent marking changes the stored flags but not the mailbox
// generation: one session listing new mail must not make every other
// session reload.  Database and storage node failures throw
// Core::Exception; the UID table is unlocked on every path.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "imap_helper.h"
#include "imap_message_log.h"
#include "store/lodestore_client.h"

namespace IMAPHelper {

namespace {

constexpr int kEventFlagsChanged = 4;
constexpr unsigned long kFileMarkerLength = 4;  // LENGTH('file')

int IntOf(const char *value) { return value ? atoi(value) : 0; }
int64_t Int64Of(const char *value) { return value ? strtoll(value, nullptr, 10) : 0; }

// Holds the write lock of the UID table; UNLOCK TABLES when it goes, also
// while an exception leaves.
class UIDTableLock {
public:
    explicit UIDTableLock(Core::MySQL_DB *conn) : conn_(conn) {
        conn_->Query("LOCK TABLES `vq60_krv_imapuid` WRITE");
    }
    ~UIDTableLock() {
        try {
            conn_->Query("UNLOCK TABLES");
        } catch (...) {
        }
    }
    UIDTableLock(const UIDTableLock &) = delete;
    UIDTableLock &operator=(const UIDTableLock &) = delete;

private:
    Core::MySQL_DB *conn_;
};

// One listed row: flags, fetched, where the source lies, id, datum, size,
// UID (null for a message never listed before).
IMAPMsg MessageFromRow(Core::MySQL_DB *conn, char **row, bool blobStorage, bool onNode) {
    IMAPMsg m;
    m.flags = IntOf(row[0]);
    const int64_t fetched = Int64Of(row[1]);
    m.internalDate = fetched != 0 ? fetched : Int64Of(row[4]);
    m.mailId = IntOf(row[3]);
    m.size = IntOf(row[5]);
    if (!onNode) {
        m.hasBlob = blobStorage || strtoul(row[2] ? row[2] : "0", nullptr, 10) == kFileMarkerLength;
        m.blobProvider = blobStorage ? IntOf(row[2]) : 0;
    }
    m.uid = IntOf(row[6]);
    if (m.uid == 0 && !onNode) m.uid = AddUID(conn, m.mailId);
    return m;
}

void MarkNotRecent(Core::MySQL_DB *conn, const IMAPMsg &m, int userId, Core::LodestoreClient *node) {
    const int flags = m.flags | kFlagNotRecent;
    HelperLog(8, "[HELPER] Setting flags of message [%d] to [%d]", m.mailId, flags);
    if (node)
        std::unique_ptr<Core::LodestoreClient_Result>(
            node->Query("UPDATE [mailindex] SET flags=flags|%d WHERE id=%d", kFlagNotRecent, m.mailId));
    else
        conn->Query("UPDATE `vq60_mails` SET `flags`=`flags`|%d WHERE `id`='%d' AND `userid`='%d'",
                    kFlagNotRecent, m.mailId, userId);
    utils->PostEvent(userId, kEventFlagsChanged, m.mailId, flags);
}

}  // namespace

IMAPMsgList FetchMessages(Core::MySQL_DB *conn, int folderId, int userId, int limit,
                          Core::LodestoreClient *node, bool readOnly) {
    HelperLog(8, "[HELPER] Fetching messages from folder [%d]", folderId);
    const std::string condition = FolderCondition(conn, folderId, node);
    const bool blobStorage = Core::ConfigOn("enable_blobstorage");

    IMAPMsgList list;
    if (node) {
        // The condition is statement text (columns, operators, quoted
        // literals), not a value: it goes into the statement itself.
        std::unique_ptr<Core::LodestoreClient_Result> res(
            node->Query(("SELECT flags,fetched,(size+5),id,datum,size,id FROM [mailindex] WHERE (" +
                         Core::LodestoreClient::StatementText(condition) + ") ORDER BY id ASC")
                            .c_str()));
        while (char **row = res ? res->FetchRow() : nullptr) list.push_back(MessageFromRow(conn, row, false, true));
    } else {
        // The condition names columns of the message rows only; the UID
        // table adds `imapuid` and `mailid`, so nothing is ambiguous.
        Core::ResultPtr res = conn->Select(
            "SELECT m.`flags`,m.`fetched`,%s,m.`id`,m.`datum`,m.`size`,u.`imapuid` FROM `vq60_mails` m "
            "LEFT JOIN `vq60_krv_imapuid` u ON u.`mailid`=m.`id` WHERE (%s) AND m.`userid`='%d' "
            "ORDER BY m.`id` ASC",
            blobStorage ? "m.`blobstorage`" : "LENGTH(m.`body`)", condition.c_str(), userId);
        while (char **row = res ? res->FetchRow() : nullptr)
            list.push_back(MessageFromRow(conn, row, blobStorage, false));
    }

    if (!readOnly)
        for (const IMAPMsg &m : list)
            if ((m.flags & kFlagNotRecent) == 0) MarkNotRecent(conn, m, userId, node);

    std::stable_sort(list.begin(), list.end(), [](const IMAPMsg &a, const IMAPMsg &b) { return a.uid < b.uid; });
    if (limit > 0 && list.size() > static_cast<size_t>(limit))
        list.erase(list.begin(), list.end() - limit);
    int sequence = 0;
    for (IMAPMsg &m : list) m.sequence = ++sequence;
    return list;
}

int AddUID(Core::MySQL_DB *conn, int mailId) {
    UIDTableLock lock(conn);
    Core::ResultPtr res = conn->Select("SELECT `imapuid` FROM `vq60_krv_imapuid` WHERE `mailid`='%d'", mailId);
    if (char **row = res ? res->FetchRow() : nullptr) {
        const int uid = IntOf(row[0]);
        if (uid != 0) return uid;
    }
    conn->Query("INSERT INTO `vq60_krv_imapuid`(`mailid`) VALUES('%d')", mailId);
    return static_cast<int>(conn->InsertId());
}

int FirstUnseen(const IMAPMsgList *list) {
    if (!list) return -1;
    for (const IMAPMsg &m : *list)
        if (m.flags & kFlagUnread) return m.sequence;
    return -1;
}

int GetLastUID(const IMAPMsgList *list) { return list && !list->empty() ? list->back().uid : -1; }

int CountFlaggedMails(const IMAPMsgList *list, int mask) {
    if (!list) return 0;
    if (mask == -1) return static_cast<int>(list->size());
    return static_cast<int>(
        std::count_if(list->begin(), list->end(), [mask](const IMAPMsg &m) { return (m.flags & mask) == mask; }));
}

int CountNotFlaggedMails(const IMAPMsgList *list, int mask) {
    if (!list) return 0;
    return static_cast<int>(
        std::count_if(list->begin(), list->end(), [mask](const IMAPMsg &m) { return (m.flags & mask) != mask; }));
}

}  // namespace IMAPHelper

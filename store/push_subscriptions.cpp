// RegisterPushDevice: the registration row, found or made, and its folder
// set replaced, in one transaction.
#include "push_subscriptions.h"

#include <cstdlib>

#include "core/mysql_db.h"

namespace Core {

namespace {

// ROLLBACK unless Commit() was reached.
class Transaction {
public:
    // BEGIN runs in the constructor, so if it throws, no object exists and the destructor never
    // issues a ROLLBACK.
    explicit Transaction(MySQL_DB &conn) : conn_(conn) { conn_.Query("BEGIN"); }
    ~Transaction() {
        // A failing ROLLBACK is swallowed because the destructor may be running while another
        // exception unwinds, and a second throw would terminate.
        if (open_) try {
                conn_.Query("ROLLBACK");
            } catch (...) {
            }
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    void Commit() {
        conn_.Query("COMMIT");
        // Cleared only after COMMIT returns, so a COMMIT that throws still leaves the destructor
        // to roll back.
        open_ = false;
    }

private:
    MySQL_DB &conn_;
    bool open_ = true;
};

}  // namespace

int RegisterPushDevice(MySQL_DB &conn, int userId, const PushDevice &device, const std::vector<int> &folderIds) {
    Transaction transaction(conn);
    int subscription = 0;
    {
        // The loop keeps the last id and the ids come in ascending order, so among duplicate
        // registrations the highest wins: rows 7 and 12 give 12, and a NULL id gives 0, which
        // leads to a new row.
        ResultPtr res = conn.Select(
            "SELECT `subscriptionid` FROM `vq60_krv_apns_subscription` WHERE `userid`='%d' AND `account_id`='%q' "
            "AND `device_token`='%q' AND `subtopic`='%q' ORDER BY `subscriptionid`",
            userId, device.accountId.c_str(), device.deviceToken.c_str(), device.subtopic.c_str());
        while (char **row = res ? res->FetchRow() : nullptr) subscription = row[0] ? atoi(row[0]) : 0;
    }
    if (subscription == 0) {
        conn.Query("INSERT INTO `vq60_krv_apns_subscription`(`userid`,`account_id`,`device_token`,`subtopic`) "
                   "VALUES('%d','%q','%q','%q')",
                   userId, device.accountId.c_str(), device.deviceToken.c_str(), device.subtopic.c_str());
        subscription = static_cast<int>(conn.InsertId());
    }
    // The old folder set is deleted before the new one is written, so an empty folderIds leaves
    // the registration with no folders.
    conn.Query("DELETE FROM `vq60_krv_apns_subscription_folder` WHERE `subscriptionid`='%d'", subscription);
    for (const int id : folderIds)
        conn.Query("REPLACE INTO `vq60_krv_apns_subscription_folder`(`folderid`,`subscriptionid`) VALUES('%d','%d')",
                   id, subscription);
    transaction.Commit();
    return subscription;
}

}  // namespace Core

// Greylisting at connect.  A peer address seen for the first time, or
// back too late, is greylisted: MAIL answers it with a temporary failure
// until it returns after `grey_interval` and within `grey_wait_time` of its
// first attempt; from then on it passes for `grey_good_time`.  The queue
// daemon confirms the servers it delivers to, so that their replies pass.
//
// The row is keyed on the real peer address, never on what `disable_iplog`
// lets the log show.  Writers of one address serialize on its greylist
// lock, so parallel first attempts create one row, not several.
#include <cstdint>
#include <ctime>
#include <string>

#include "core/config.h"
#include "core/globals.h"
#include "core/greylist_lock.h"
#include "core/ipaddress.h"
#include "core/mysql_db.h"
#include "smtp.h"

using Core::ConfigInt;

void SMTP::Greylist() {
    if (realPeer_ == "(unknown)" || Trusted() || classification_ == PEER_NO_GREYLISTING ||
        classification_ == PEER_NO_FAILBAN)
        return;
    const Core::IPAddress address(realPeer_);
    const std::string form = address.dbString();
    const std::string ip = address.isIPv6 ? "0" : form;
    const std::string ip6 = address.isIPv6 ? form : "";
    Core::GreylistLock lock(*db, ip, ip6);

    const int64_t now = time(nullptr);
    Core::ResultPtr res = db->Select(
        "SELECT `id`,`time`,`confirmed` FROM `vq60_krv_greylist` WHERE `ip`='%s' AND `ip6`='%s' ORDER BY `id` LIMIT 1",
        ip.c_str(), ip6.c_str());
    char **row = res ? res->FetchRow() : nullptr;
    if (!row) {
        db->Query("INSERT INTO `vq60_krv_greylist`(`ip`,`ip6`,`time`,`confirmed`) VALUES('%s','%s','%l',0)",
                  ip.c_str(), ip6.c_str(), now);
        greylisted_ = true;
        return;
    }
    const int id = row[0] ? atoi(row[0]) : 0;
    const int64_t since = row[1] ? atoll(row[1]) : 0;
    const bool confirmed = row[2] && atoi(row[2]) != 0;

    if (confirmed) {
        if (since + ConfigInt("grey_good_time") >= now) return;
        db->Query("UPDATE `vq60_krv_greylist` SET `time`='%l',`confirmed`=0 WHERE `id`='%d'", now, id);
        greylisted_ = true;
        return;
    }
    if (since + ConfigInt("grey_wait_time") < now) {
        // Back too late: a new round begins.
        db->Query("UPDATE `vq60_krv_greylist` SET `time`='%l' WHERE `id`='%d'", now, id);
        greylisted_ = true;
    } else if (now >= since + ConfigInt("grey_interval")) {
        db->Query("UPDATE `vq60_krv_greylist` SET `confirmed`=1 WHERE `id`='%d'", id);
    } else {
        Log(8, "Peer tried to re-connect before greylisting wait time elapsed");
        greylisted_ = true;
    }
}

// Failban: failed actions per client address and type (vq60_krv_failban),
// and bans once an address failed too often within the window.
//
// Failban_LoginFailed records a failure with one INSERT ... ON DUPLICATE
// KEY UPDATE on the unique key (ip, ip6, type), so that failures of many
// processes at the same moment are all counted; Failban_IsBanned asks
// before a client is served.  Times are the database server's, so that
// every host sharing the table agrees about windows and bans.
#include <cstdlib>
#include <string>

#include "config.h"
#include "globals.h"
#include "ipaddress.h"
#include "mysql_db.h"
#include "utils.h"

namespace Core {

namespace {

int Setting(const char *key) { return static_cast<int>(strtol(cfg->Get(key), nullptr, 10)); }

// The columns that name an address: IPv4 rows have `ip6` empty, IPv6 rows
// `ip` 0.
struct AddressColumns {
    std::string ip, ip6;
    explicit AddressColumns(const IPAddress &address)
        : ip(address.isIPv6 ? "0" : address.dbString()),
          ip6(address.isIPv6 ? address.dbString() : "") {}
};

int TypeBits(char types) { return static_cast<unsigned char>(types); }

}  // namespace

bool Utils::Failban_IsBanned(const IPAddress &address, char types) {
    if ((Setting("failban_types") & TypeBits(types)) == 0 || address.isLocalhost()) return false;

    const AddressColumns key(address);
    ResultPtr res = Conn()->Select(
        "SELECT COUNT(*) FROM `vq60_krv_failban` WHERE `ip`=%s AND `ip6`='%s' "
        "AND (`type`&%d)!=0 AND `banned_until`>=UNIX_TIMESTAMP()",
        key.ip.c_str(), key.ip6.c_str(), TypeBits(types));
    char **row = res ? res->FetchRow() : nullptr;
    return row && row[0] && strtol(row[0], nullptr, 10) > 0;
}

bool Utils::Failban_LoginFailed(const IPAddress &address, char type) {
    if ((Setting("failban_types") & TypeBits(type)) == 0 || address.isLocalhost()) return false;
    const int window = Setting("failban_time");
    const int limit = Setting("failban_attempts");
    const int banTime = Setting("failban_bantime");
    const AddressColumns key(address);

    // A failure within the window (after the last one) continues it; a
    // later one starts a new window with one attempt.  A running ban is
    // kept; otherwise reaching the limit within the window starts one.
    // The assignments of the UPDATE part see the values assigned before
    // them, so `last_update` must come last.  The row lock taken by the
    // statement is held until COMMIT, so the count read back is ours.
    int attempts = 0;
    Conn()->Query("START TRANSACTION");
    try {
        Conn()->Query(
            "INSERT INTO `vq60_krv_failban`"
            "(`ip`,`ip6`,`type`,`entry_date`,`last_update`,`attempts`,`banned_until`) "
            "VALUES(%s,'%s',%d,UNIX_TIMESTAMP(),UNIX_TIMESTAMP(),1,0) "
            "ON DUPLICATE KEY UPDATE "
            "`banned_until`=IF(`banned_until`>=UNIX_TIMESTAMP(),`banned_until`,"
            "IF(`last_update`>=UNIX_TIMESTAMP()-%d AND `attempts`+1>=%d,UNIX_TIMESTAMP()+%d,0)),"
            "`entry_date`=IF(`last_update`>=UNIX_TIMESTAMP()-%d,`entry_date`,UNIX_TIMESTAMP()),"
            "`attempts`=IF(`last_update`>=UNIX_TIMESTAMP()-%d,`attempts`+1,1),"
            "`last_update`=UNIX_TIMESTAMP()",
            key.ip.c_str(), key.ip6.c_str(), TypeBits(type), window, limit, banTime, window,
            window);
        if (ResultPtr res = Conn()->Select("SELECT `attempts` FROM `vq60_krv_failban` "
                                        "WHERE `ip`=%s AND `ip6`='%s' AND `type`=%d",
                                        key.ip.c_str(), key.ip6.c_str(), TypeBits(type)))
            if (char **row = res->FetchRow())
                if (row[0]) attempts = static_cast<int>(strtol(row[0], nullptr, 10));
        Conn()->Query("COMMIT");
    } catch (...) {
        try {
            Conn()->Query("ROLLBACK");
        } catch (...) {
        }
        throw;
    }
    // A new row or a new window holds 1; more means this failure continued
    // a window, so the count decides.
    return attempts > 1 && attempts >= limit;
}

}  // namespace Core

// Failban: failed actions per client address and type (vq60_krv_failban),
// and bans once an address failed too often within the window.
//
// The table is the webmail's, with no key on the address: the read and the
// write of one failure run under a named database lock for that address
// and type, so that failures of many processes at the same moment all
// count on one row.  Failban_IsBanned asks before a client is served.
// Times are the database server's, so that every host sharing the table
// agrees about windows and bans.
#include <cstdint>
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

int64_t Number(const char *text) { return text ? strtoll(text, nullptr, 10) : 0; }

constexpr int kLockWaitSeconds = 10;

// GET_LOCK for one address and type, released when the object goes.  The
// name includes the database, so webmail databases sharing one server do
// not wait for each other; hashed, it stays within the 64 characters a
// lock name may have.
class FailbanLock {
public:
    FailbanLock(MySQL_DB &conn, const AddressColumns &key, int type)
        : conn_(conn),
          name_("CONCAT('krv_failban.',MD5(CONCAT_WS('/',DATABASE()," + key.ip + ",'" + key.ip6 +
                "'," + std::to_string(type) + ")))") {
        ResultPtr res = conn_.Select("SELECT GET_LOCK(%s,%d)", name_.c_str(), kLockWaitSeconds);
        char **row = res ? res->FetchRow() : nullptr;
        held_ = row && row[0] && Number(row[0]) == 1;
    }
    ~FailbanLock() {
        if (!held_) return;
        try {
            conn_.Select("SELECT RELEASE_LOCK(%s)", name_.c_str());
        } catch (...) {
            // the lock ends with the connection anyway
        }
    }
    FailbanLock(const FailbanLock &) = delete;
    FailbanLock &operator=(const FailbanLock &) = delete;
    bool Held() const { return held_; }

private:
    MySQL_DB &conn_;
    std::string name_;
    bool held_ = false;
};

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
    MySQL_DB &conn = *Conn();

    FailbanLock lock(conn, key, TypeBits(type));
    if (!lock.Held())
        conn.Log(1, 2, PrintF("Failban: no lock for address %s within %d seconds, counting without it",
                              address.toString().c_str(), kLockWaitSeconds));

    // Rows left by versions that inserted a row per failure may name the
    // address more than once: the latest one goes on.
    ResultPtr res = conn.Select(
        "SELECT `id`,`attempts`,`last_update`,`banned_until`,UNIX_TIMESTAMP() "
        "FROM `vq60_krv_failban` WHERE `ip`=%s AND `ip6`='%s' AND `type`=%d "
        "ORDER BY `last_update` DESC,`id` DESC LIMIT 1",
        key.ip.c_str(), key.ip6.c_str(), TypeBits(type));
    char **row = res ? res->FetchRow() : nullptr;
    if (!row) {
        conn.Query("INSERT INTO `vq60_krv_failban`"
                   "(`ip`,`ip6`,`type`,`entry_date`,`last_update`,`attempts`,`banned_until`) "
                   "VALUES(%s,'%s',%d,UNIX_TIMESTAMP(),UNIX_TIMESTAMP(),1,0)",
                   key.ip.c_str(), key.ip6.c_str(), TypeBits(type));
        return false;
    }

    // A failure within the window (after the last one) continues it; a
    // later one starts a new window with one attempt.  A running ban is
    // kept; otherwise reaching the limit within the window starts one.
    const int id = static_cast<int>(Number(row[0]));
    const int attempts = static_cast<int>(Number(row[1])) + 1;
    const int64_t lastUpdate = Number(row[2]), bannedUntil = Number(row[3]), now = Number(row[4]);
    const bool recent = lastUpdate >= now - window;
    const bool reached = recent && attempts >= limit;
    int64_t banEnd = bannedUntil;
    if (bannedUntil < now) banEnd = reached ? now + banTime : 0;

    if (recent)
        conn.Query("UPDATE `vq60_krv_failban` SET `last_update`=%l,`attempts`=%d,`banned_until`=%l "
                   "WHERE `id`=%d",
                   now, attempts, banEnd, id);
    else
        conn.Query("UPDATE `vq60_krv_failban` SET `last_update`=%l,`entry_date`=%l,`attempts`=1,"
                   "`banned_until`=%l WHERE `id`=%d",
                   now, now, banEnd, id);
    return reached;
}

}  // namespace Core

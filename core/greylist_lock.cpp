/*
 * Takes the named lock, waiting up to five seconds, and releases it on destruction only if it was
 * granted.
 */
#include "greylist_lock.h"

#include "mysql_db.h"

namespace Core {

GreylistLock::GreylistLock(MySQL_DB &conn, const std::string &ip, const std::string &ip6)
    : conn_(conn), name_("krv_greylist/" + ip + "/" + ip6) {
    ResultPtr res = conn_.Select("SELECT GET_LOCK('%q',5)", name_.c_str());
    char **row = res ? res->FetchRow() : nullptr;
    // A 1 means granted; 0 (timeout) or NULL leaves held_ false.
    held_ = row && row[0] && row[0][0] == '1';
}

GreylistLock::~GreylistLock() {
    if (!held_) return;
    try {
        conn_.Select("SELECT RELEASE_LOCK('%q')", name_.c_str());
    } catch (...) {
        // the lock ends with the connection anyway
    }
}

}  // namespace Core

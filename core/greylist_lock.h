// GreylistLock: the named database lock of one address's greylist row.
// The SMTP sessions and the queue daemon both take it before they look a
// row up and insert or change it, so that parallel writers of one address
// leave one row, not several.
//
// A lock that cannot be had within a few seconds is gone without: the
// worst case is then the race the lock exists to avoid, a second row.  The
// lock is released when the object ends (and with the connection anyway).
#pragma once

#include <string>

namespace Core {

class MySQL_DB;

class GreylistLock {
public:
    // `ip` and `ip6` as the row stores them.
    GreylistLock(MySQL_DB &conn, const std::string &ip, const std::string &ip6);
    ~GreylistLock();
    GreylistLock(const GreylistLock &) = delete;
    GreylistLock &operator=(const GreylistLock &) = delete;

private:
    MySQL_DB &conn_;
    std::string name_;
    bool held_ = false;
};

}  // namespace Core

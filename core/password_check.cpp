// CheckPassword: the one password check behind every login (POP3, IMAP,
// SMTP AUTH, FTP and the checkpassword helper).
//
// The stored `passwort` is MD5 hex of the password, or, with salted
// passwords, MD5 hex of (MD5 hex of the password followed by
// `passwort_salt`).  The digests are computed by the database in the
// statement, so the cleartext reaches SQL only through %q and never
// appears anywhere else (no log line carries it).
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "globals.h"
#include "mysql_db.h"
#include "utils.h"

namespace Core {

namespace {

// The join and condition that grant `service` to the user's group.
const char *GroupPermission(LoginService service) {
    switch (service) {
    case LoginService::POP3:
        return "JOIN `vq60_gruppen` g ON g.`id`=u.`gruppe` AND g.`pop3`='yes'";
    case LoginService::IMAP:
        return "JOIN `vq60_gruppen` g ON g.`id`=u.`gruppe` AND g.`imap`='yes'";
    case LoginService::SMTP:
        return "JOIN `vq60_gruppen` g ON g.`id`=u.`gruppe` AND g.`smtp`='yes'";
    case LoginService::FTP:
        return "JOIN `vq60_groupoptions` o ON o.`gruppe`=u.`gruppe` "
               "AND o.`module`='KorvaneAdmin' AND o.`key`='ftp' AND o.`value`=1";
    }
    return nullptr;
}

}  // namespace

int Utils::CheckPassword(LoginService service, int userId, const char *email,
                         const char *password) {
    if (!password) return 0;
    if (!email) email = "";
    const bool byId = userId > 0;
    const bool byAddress = *email && (service == LoginService::IMAP || !byId);
    if (!byId && !byAddress) return 0;

    // Fixed texts only; the user's input goes through %q below.
    const char *digest = strcmp(cfg->Get("salted_passwords"), "1") == 0
                             ? "MD5(CONCAT(MD5('%q'),u.`passwort_salt`))"
                             : "MD5('%q')";
    // IMAP names the account by its address or by the owner of an alias
    // of that address; the direct address wins when both match.
    const bool either = byId && byAddress;
    const char *account = either ? "(u.`id`=%d OR u.`email`='%q')"
                          : byId ? "u.`id`=%d"
                                 : "u.`email`='%q'";
    const std::string format = std::string("SELECT u.`id` FROM `vq60_users` u ") +
                               GroupPermission(service) + " WHERE u.`passwort`=" + digest +
                               " AND u.`locked`='no' AND u.`gesperrt`='no' AND " + account +
                               (either ? " ORDER BY u.`email`='%q' DESC" : "") + " LIMIT 1";

    ResultPtr res;
    if (either)
        res = Conn()->Select(format.c_str(), password, userId, email, email);
    else if (byId)
        res = Conn()->Select(format.c_str(), password, userId);
    else
        res = Conn()->Select(format.c_str(), password, email);

    char **row = res ? res->FetchRow() : nullptr;
    return row && row[0] ? static_cast<int>(strtol(row[0], nullptr, 10)) : 0;
}

}  // namespace Core

// What a login leaves behind: the service's last-login stamp of the user
// after a success, and the failban record after a failure (POP3 and FTP
// share failban type 1, IMAP has 2, SMTP AUTH 4).
#include "account.h"
#include "globals.h"
#include "ipaddress.h"
#include "mysql_db.h"
#include "utils.h"

namespace Core {

void RecordLogin(MySQL_DB &conn, LoginService service, int userId) {
    switch (service) {
    case LoginService::POP3:
        conn.Query("UPDATE `vq60_users` SET `last_pop3`=UNIX_TIMESTAMP() WHERE `id`='%d'", userId);
        return;
    case LoginService::IMAP:
        conn.Query("UPDATE `vq60_users` SET `last_imap`=UNIX_TIMESTAMP() WHERE `id`='%d'", userId);
        return;
    case LoginService::SMTP:
        conn.Query("UPDATE `vq60_users` SET `last_smtp`=UNIX_TIMESTAMP() WHERE `id`='%d'", userId);
        return;
    case LoginService::FTP:
        conn.Query("REPLACE INTO `vq60_userprefs`(`userid`,`key`,`value`) "
                   "VALUES(%d,'krv_last_ftp',UNIX_TIMESTAMP())",
                   userId);
        return;
    }
}

bool ReportFailedLogin(LoginService service, const IPAddress &peer) {
    char type = kFailbanPOP3;
    switch (service) {
    case LoginService::POP3:
    case LoginService::FTP: type = kFailbanPOP3; break;
    case LoginService::IMAP: type = kFailbanIMAP; break;
    case LoginService::SMTP: type = kFailbanSMTPAuth; break;
    }
    return utils->Failban_LoginFailed(peer, type);
}

}  // namespace Core

// One-time build of the IMAP UID index (vq60_krv_imapuid) from the message
// index.  Runs at every start; the table locks make sure that of several
// processes starting together exactly one builds it.
#include <cstdlib>
#include <memory>

#include "config.h"
#include "globals.h"
#include "mysql_db.h"
#include "utils.h"

namespace Core {

void Utils::InitializeIMAPUIDs() {
    const char *flag = cfg->Get("imap_uids_initialized");
    // A set flag returns here without locking; a clear one is checked again under the lock, since
    // another process may have built the index meanwhile.
    if (flag && strtol(flag, nullptr, 10) != 0) return;

    MySQL_DB &conn = *Conn();
    conn.Log(1, 8, PrintF("Acquiring lock for first time initialization of IMAP UID index"));
    // Every table used while locked is listed, the log table too since log lines may go there; a
    // second starting process blocks here until the first unlocks.
    conn.Query("LOCK TABLES `vq60_mails` WRITE, `vq60_krv_imapuid` WRITE, `vq60_krv_prefs` WRITE, "
               "`vq60_krv_logs` WRITE");
    try {
        bool initialised = false;
        if (ResultPtr res = conn.Select("SELECT `imap_uids_initialized` FROM `vq60_krv_prefs` LIMIT 1"))
            if (char **row = res->FetchRow()) initialised = row[0] && strtol(row[0], nullptr, 10) != 0;

        if (!initialised) {
            conn.Log(1, 1, PrintF("Starting first time initialization of IMAP UID index"));
            // With autocommit off, the delete, copy and flag update commit together, so a failure
            // leaves neither a half-built index nor a set flag.
            conn.Query("SET autocommit=0");
            conn.Query("DELETE FROM `vq60_krv_imapuid`");
            conn.Query("INSERT INTO `vq60_krv_imapuid`(`imapuid`,`mailid`) "
                       "SELECT `id`,`id` FROM `vq60_mails`");
            conn.Query("UPDATE `vq60_krv_prefs` SET `imap_uids_initialized`=1");
            conn.Query("COMMIT");
            conn.Query("SET autocommit=1");
            conn.Log(1, 1, PrintF("IMAP UID index has been initialized"));
        } else {
            conn.Log(1, 8, PrintF("IMAP UID index already initialized"));
        }
    } catch (...) {
        // Rolls back and unlocks before rethrowing; errors of this cleanup are swallowed so the
        // original exception propagates.
        try {
            conn.Query("ROLLBACK");
            conn.Query("SET autocommit=1");
            conn.Query("UNLOCK TABLES");
        } catch (...) {
        }
        throw;
    }
    conn.Query("UNLOCK TABLES");
}

}  // namespace Core

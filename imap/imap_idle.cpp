// IDLE (RFC 2177): the client waits, the server reports changes to the
// selected folder as they happen, until the client sends a line.
//
// Changes are found by polling the user's mailbox generation every
// `imap_idle_poll` seconds; when it moved, the folder's list is loaded
// anew and the difference reported (EXPUNGE, FETCH FLAGS, EXISTS,
// RECENT), so the next command finds nothing new.  The folder tree is not
// reloaded here.  With `imap_idle_mysqlclose` the database connection is
// closed between polls and reopened by the next one.
//
// IDLE is one command: the session's command deadline (`imap_timeout`
// from the IDLE line) ends it.  End of input, the timeout and a stop
// request end IDLE without a reply (the session then says goodbye, as the
// stream's end tells it).  Any line from the client ends IDLE with "OK
// IDLE terminated"; it is not compared with DONE.
#include <algorithm>
#include <string>

#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/mysql_db.h"
#include "core/session_io.h"
#include "imap.h"

namespace {

// The longest line read to end IDLE, line end included.
constexpr size_t kLineLimit = 8191;

}  // namespace

void IMAP::Idle(char *) {
    const bool closeDatabase = Core::ConfigOn("imap_idle_mysqlclose");
    // A poll interval below one second would spin on the database.
    const int pollSeconds = std::max(1, Core::ConfigInt("imap_idle_poll"));

    Log(1, "IDLE");
    my_printf("+ idling\r\n");

    Core::Stream &client = ServerStream();
    bool input = false;
    for (;;) {
        // Whatever was reported and logged leaves before the wait.
        client.Flush();
        if (Core::HeldLogPending()) Core::FlushHeldLog();
        if (closeDatabase) db->TempClose();

        // A line, or the end of the input: the client's, the deadline's
        // or a stop request's.
        if (client.WaitReadable(pollSeconds * 1000)) {
            input = true;
            break;
        }

        Log(8, "Polling mailbox generation");
        int mailbox = 0, structure = 0;
        IMAPHelper::GetGeneration(db, userId_, &mailbox, &structure);
        RefreshMessageList(mailbox);
    }

    std::string line;
    if (input && ReadBoundedLine(line, kLineLimit) != LineRead::Closed) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        Log(8, "Data during idle: %s", line.c_str());
        Log(8, "IDLE done");
        my_printf("%s OK IDLE terminated\r\n", tag_.c_str());
        return;
    }
    Log(8, "IDLE aborted because of timeout / connection loss");
}

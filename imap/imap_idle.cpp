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
// from the IDLE line) ends it, and the alarm handler leaves the database
// connection alone while it runs.  End of input,
// the timeout and a signal end IDLE without a reply (the session then says
// goodbye); a failing wait on the client ends the session.  Any line from
// the client ends IDLE with "OK IDLE terminated"; it is not compared with
// DONE.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
    while (!timeout_ && !quit_) {
        // Whatever was reported and logged leaves before the wait.
        client.Flush();
        if (Core::HeldLogPending()) Core::FlushHeldLog();
        if (closeDatabase) db->TempClose();

        if (client.InputPending()) {
            input = true;
            break;
        }
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&p, 1, pollSeconds * 1000);
        if (ready < 0) {
            // The alarm interrupts the wait; the flags tell whether it
            // ended the IDLE.
            if (errno == EINTR) continue;
            // As a signal would: the quit flag, and the end of the input,
            // so that the command loop ends the session.
            quit_ = true;
            EndInput();
            Log(8, "select() failed in IDLE");
            return;
        }
        if (ready > 0) {
            input = true;
            break;
        }

        Log(8, "Polling mailbox generation");
        int mailbox = 0, structure = 0;
        IMAPHelper::GetGeneration(db, userId_, &mailbox, &structure);
        RefreshMessageList(mailbox);
    }

    std::string line;
    if (input && !timeout_ && !quit_ && ReadBoundedLine(line, kLineLimit) != LineRead::Closed) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        Log(8, "Data during idle: %s", line.c_str());
        Log(8, "IDLE done");
        my_printf("%s OK IDLE terminated\r\n", tag_.c_str());
        return;
    }
    Log(8, "IDLE aborted because of timeout / connection loss");
}

// IDLE (RFC 2177): the client waits, the server reports changes to the
// selected folder as they happen, until the client sends a line.
//
// The session waits on the client and on a MailboxWatch at once: other
// sessions of the user and local delivery send a notice when they changed
// the mailbox, and the session then reads the user's mailbox generation.
// Changes the webmail makes send no notice; for them the generation is
// also read every `imap_idle_poll` seconds without one.  It is read once
// more right after "+ idling", for what changed before the watch was set
// up.  When it moved, the folder's list is loaded anew and the difference
// reported (EXPUNGE, FETCH FLAGS, EXISTS, RECENT), so the next command
// finds nothing new.  The folder tree is not reloaded here.  A session
// never notices itself: it changes nothing while it waits.
//
// The database connection is closed before every wait and reopened by the
// next look, so that an idle session holds none.
//
// IDLE is one command: the session's command deadline (`imap_timeout`
// from the IDLE line) ends it.  End of input, the timeout and a stop
// request end IDLE without a reply (the session then says goodbye, as the
// stream's end tells it).  Any line from the client ends IDLE with "OK
// IDLE terminated"; it is not compared with DONE.
#include <algorithm>
#include <chrono>
#include <string>

#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/mysql_db.h"
#include "core/session_io.h"
#include "imap.h"
#include "store/mail_store.h"
#include "store/mailbox_notice.h"

namespace {

// The longest line read to end IDLE, line end included.
constexpr size_t kLineLimit = 8191;

}  // namespace

void IMAP::Idle(char *) {
    using Clock = std::chrono::steady_clock;
    // A poll interval below one second would spin on the database.
    const auto pollInterval = std::chrono::seconds(std::max(1, Core::ConfigInt("imap_idle_poll")));

    Log(1, "IDLE");
    my_printf("+ idling\r\n");

    Core::Stream &client = ServerStream();
    Core::MailboxWatch watch(userId_);
    if (watch.fd() < 0) Log(2, "No change notices during IDLE, polling only");
    bool look = true;
    Clock::time_point nextPoll;
    bool input = false;
    for (;;) {
        if (look) {
            Log(8, "Polling mailbox generation");
            int mailbox = 0, structure = 0;
            Mailbox().Generations(&mailbox, &structure);
            RefreshMessageList(mailbox);
            nextPoll = Clock::now() + pollInterval;
            look = false;
        }
        // Whatever was reported and logged leaves before the wait, and the
        // database connection goes until the next look.
        client.Flush();
        if (Core::HeldLogPending()) Core::FlushHeldLog();
        db->TempClose();

        // A line, or the end of the input (the client's, the deadline's or
        // a stop request's), or a notice.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextPoll - Clock::now());
        bool noticed = false;
        if (client.WaitReadable(static_cast<int>(std::max<long long>(0, left.count())), watch.fd(), noticed)) {
            if (!noticed) {
                input = true;
                break;
            }
            watch.Drain();
            Log(8, "Mailbox change notice");
        }
        look = true;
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

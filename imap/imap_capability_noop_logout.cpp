// CAPABILITY, NOOP, CHECK and LOGOUT.
#include "core/globals.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "imap.h"

void IMAP::Capability() {
    Log(1, "CAPABILITY");
    // Offers STARTTLS only outside TLS where TLS is available, and XAPPLEPUSHSERVICE only with
    // push on: the same tests the command table's guards apply.
    my_printf("* CAPABILITY IMAP4rev1 %sAUTH=PLAIN AUTH=LOGIN QUOTA IDLE UIDPLUS%s\r\n",
              !tls_ && utils->TLSAvailable() ? "STARTTLS " : "", push_ ? " XAPPLEPUSHSERVICE" : "");
    my_printf("%s OK CAPABILITY completed\r\n", tag_.c_str());
}

void IMAP::Noop() {
    Log(1, "NOOP");
    my_printf("%s OK NOOP completed\r\n", tag_.c_str());
}

void IMAP::Check() {
    Log(1, "CHECK");
    my_printf("%s OK CHECK completed\r\n", tag_.c_str());
}

void IMAP::Logout() {
    Log(1, "LOGOUT");
    // A selected folder is closed first: auto-expunge runs silently, then the message list is
    // dropped.
    if (state_ == SELECTED) {
        // Expunge leaves a folder opened with EXAMINE alone.
        if (autoExpunge_) Expunge(true);
        messages_.reset();
        selectedFolder_ = -1;
    }
    state_ = LOGGED_OUT;
    // The untagged BYE goes out before the tagged OK.
    my_printf("* BYE Have a nice day\r\n");
    my_printf("%s OK LOGOUT completed\r\n", tag_.c_str());
}

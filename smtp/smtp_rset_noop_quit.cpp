// RSET, NOOP and QUIT.  RSET's silent form is also the reset after HELO,
// EHLO and every handled message.
#include "core/config.h"
#include "core/globals.h"
#include "core/session_io.h"
#include "smtp.h"

void SMTP::Rset(bool silent) {
    if (!silent) Log(1, "RSET");
    returnPath_.clear();
    recipients_.clear();
    associatedUserId_ = 0;
    if (!(silent && state_ == CLOSING)) state_ = esmtp_ ? AFTER_EHLO : AFTER_HELO;
    if (!silent) my_printf("250 2.0.0 OK\r\n");
}

void SMTP::Noop() {
    Log(1, "NOOP");
    my_printf("250 2.0.0 Doing nothing\r\n");
}

void SMTP::Quit() {
    Log(1, "QUIT");
    my_printf("221 2.0.0 %s Closing connection\r\n", cfg->Get("vqmta_host"));
    state_ = CLOSING;
}

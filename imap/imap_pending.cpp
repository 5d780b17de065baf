// SEARCH, IDLE and push registration are not part of this build:
// each answers NO, and the session goes on.
#include "core/session_io.h"
#include "imap.h"

void IMAP::Search(char *, bool uid) {
    my_printf("%s NO %s not available in this build\r\n", tag_.c_str(), uid ? "UID SEARCH" : "SEARCH");
}
void IMAP::Idle(char *) { my_printf("%s NO IDLE not available in this build\r\n", tag_.c_str()); }
void IMAP::XApplePushService(char *) {
    my_printf("%s NO XAPPLEPUSHSERVICE not available in this build\r\n", tag_.c_str());
}

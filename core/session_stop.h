// Ending a session on a signal.
//
// The signal handlers of a session process do nothing but note the
// request: a flag, and a byte into the stop pipe.  The session stream
// watches the pipe's read end in every wait for its client, so a session
// waiting for a line ends at once; the protocol loop then sees the input
// ended, asks the stream why, and says goodbye in its own words.  No
// descriptor is closed and no library is called in a handler.
//
// The request stays until ClearStop(): a process that serves another
// session afterwards clears it first, so one session's stop never ends the
// next.
#pragma once

namespace Core {

// Installs `handler` (a protocol's, which calls RequestStop) for SIGINT,
// SIGTERM, SIGHUP and SIGUSR1.  Makes the pipe.
void InstallStopHandlers(void (*handler)(int));
// Async-signal-safe: the flag and a byte into the pipe.
void RequestStop();
bool StopRequested();
// The pipe's read end (readable once a stop was requested), made on the
// first call; -1 when no pipe could be made.
int StopPipeFd();
// Forgets a request: the flag, and the bytes in the pipe.
void ClearStop();

}  // namespace Core

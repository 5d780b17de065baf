// The last-resort report of a fatal fault.
//
// setup_sigsegv() installs on_signal for SIGSEGV, SIGBUS and SIGFPE.  On a
// fault the handler appends a description of the signal and a symbolic
// stack trace of the faulting thread to <base>/crash_log (standard error
// when that cannot be opened), writes the signal's name to standard error,
// and ends the process with status 255 without any clean-up.
//
// The report is formatted on the stack and written with write(2) only;
// the time and the log's path are prepared when the handler is installed.
// Looking up and demangling symbol names may take locks or allocate: a
// watchdog alarm ends a handler that hangs there.
#pragma once

#include <signal.h>

// Installs the handler (on an alternate stack for the calling thread, so
// that a stack overflow is reported too).  On failure prints "sigaction"
// with the system's error text to standard error and returns false.
bool setup_sigsegv();

// The handler itself: writes the report and exits with status 255.
[[noreturn]] void on_signal(int signal, siginfo_t *info, void *context);

namespace Core {

// Writes through a null pointer: the fault of `--crash`.
[[noreturn]] void ProvokeCrash();

}  // namespace Core

// The checkpassword helper: korvane invoked under a name containing
// "checkpw" reads "user\0password\0" from descriptor 3 and answers by its
// exit status whether the webmail account may log in (password rule,
// account active, group allows SMTP).
//
// Exit statuses: 0 accepted, 1 rejected, 2 no user name or no password.
// Two ways to call it:
//
//   korvane-checkpw prog [args...]   the checkpassword interface: after an
//       accepted login the helper runs prog with its arguments (after its
//       own orderly shutdown, see RunNextProgram), with USER set to the
//       login name and HOME and SHELL removed (a webmail account has
//       neither; the caller's must not pass for the user's).  A rejected
//       login exits 1 without running it.
//   korvane-checkpw "program#argument#program#argument..."   one argument
//       that contains "#": alternative checkers for an account the helper
//       does not accept.  Each gets the same input on its descriptor 3 (its
//       argument is its own next program) and the first that exits 0
//       accepts.
//
// Every step is logged (component Core); the password never is.
#pragma once

#include <cstddef>

namespace Core {

// The mode's entry: the process's exit status.  After an accepted login
// with a next program, that program is noted for RunNextProgram.
int checkPassword(int argc, char **argv);

// Runs the program noted by an accepted login in place of this process,
// which must have shut down (database connection, log file and plugins
// closed: nothing of them may reach the program).  Returns when no program
// is noted (with `status`), or 111 when it cannot be executed.
int RunNextProgram(int status);

// Runs one alternative checker with `data` on its descriptor 3 and returns
// its exit status: 11 when the program cannot be executed, 111 when it
// cannot be started or does not take the whole input (it ended early).
int checkPassword(const char *data, size_t length, const char *program, const char *argument);

}  // namespace Core

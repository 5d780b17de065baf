// The checkpassword helper: korvane invoked under a name containing
// "checkpw" reads "user\0password\0" from descriptor 3 and answers by its
// exit status whether the webmail account may log in (password rule,
// account active, group allows SMTP).
//
// Exit statuses: 0 accepted, 1 rejected, 2 no user name or no password.
// An account it does not accept may still be accepted by alternative
// checkpassword programs, given as the one argument
// "program#argument#program#argument...": each gets the same input on its
// descriptor 3, and the first that exits 0 accepts.  Every step is logged
// (component Core); the password never is.
#pragma once

#include <cstddef>

namespace Core {

// The mode's entry: the process's exit status.
int checkPassword(int argc, char **argv);

// Runs one alternative checker with `data` on its descriptor 3 and returns
// its exit status: 11 when the program cannot be executed, 111 when it
// cannot be started or does not take the whole input (it ended early).
int checkPassword(const char *data, size_t length, const char *program, const char *argument);

}  // namespace Core

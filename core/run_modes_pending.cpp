// Run modes whose servers are not part of this build yet.
#include "exception.h"
#include "run_modes.h"

namespace Core {

namespace {
[[noreturn]] void NotBuilt(const char *mode) {
    throw Exception("Run mode not available in this build", mode);
}
}  // namespace

std::unique_ptr<SessionServer> CreateIMAPServer() { NotBuilt("--imap"); }
void RunHTTPServer() { NotBuilt("--http"); }
int checkPassword(int, char **) { NotBuilt("checkpw"); }

}  // namespace Core

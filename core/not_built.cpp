// Operations whose subsystems are not part of this build yet.  Each ends
// the caller's work with a clear error instead of pretending to succeed.
#include "exception.h"
#include "utils.h"

namespace Core {

namespace {
[[noreturn]] void NotBuilt(const char *what) { throw Exception("Not available in this build", what); }
}  // namespace

Korvane::MSGQueue *Utils::CreateMSGQueueInstance() { NotBuilt("CreateMSGQueueInstance"); }

}  // namespace Core

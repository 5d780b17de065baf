// Operations whose subsystems are not part of this build yet.  Each ends
// the caller's work with a clear error instead of pretending to succeed.
#include "exception.h"
#include "utils.h"

namespace Core {

namespace {
[[noreturn]] void NotBuilt(const char *what) { throw Exception("Not available in this build", what); }
}  // namespace

char *Utils::MailPath(int, const char *, bool) { NotBuilt("MailPath"); }
int Utils::GetAlias(const char *) { NotBuilt("GetAlias"); }
int Utils::LookupUser(const char *, bool) { NotBuilt("LookupUser"); }
const char *Utils::GetHostByAddr(const char *, bool *) { NotBuilt("GetHostByAddr"); }
void Utils::PostEvent(int, int, int, int) { NotBuilt("PostEvent"); }
int Utils::GetTimeZone() { NotBuilt("GetTimeZone"); }
Korvane::MSGQueue *Utils::CreateMSGQueueInstance() { NotBuilt("CreateMSGQueueInstance"); }
Korvane::Mail *Utils::CreateMailInstance() { NotBuilt("CreateMailInstance"); }

}  // namespace Core

// The milter client is not part of this build: a configured filter lets
// the message pass unchanged and says so in the log.
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "milter.h"

Milter::Milter(const std::string &host, int port, bool unixSocket, int defaultAction)
    : host_(host), port_(port), unixSocket_(unixSocket), defaultAction_(defaultAction) {}

char Milter::process() {
    db->Log(16, 2, utils->PrintF("Milter %s not consulted: content filters are not available in this build",
                                 host_.c_str()));
    return 'c';
}

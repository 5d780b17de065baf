// Stand-ins for the SMTP client session's transaction steps until the
// client lands; each fails temporarily, so nothing leaves the queue.
#include "queue/queue_records.h"
#include "queue/smtp_session.h"

namespace {
[[noreturn]] void NotYet(const std::string &host) {
    throw DeliveryException(host, "Outbound delivery is not available in this build.", 2, "4.3.2");
}
}  // namespace

void SMTPSession::startTLS() { NotYet(host_); }
void SMTPSession::auth(const std::string &, const std::string &) { NotYet(host_); }
void SMTPSession::rset() { NotYet(host_); }
void SMTPSession::mailFrom(const std::string &, int) { NotYet(host_); }
void SMTPSession::rcptTo(const std::string &) { NotYet(host_); }
void SMTPSession::data(FILE *) { NotYet(host_); }
std::string SMTPSession::readResponse() { NotYet(host_); }
void SMTPSession::throwError(const std::string &, const char *, const char *, const char *, const char *,
                             const char *, const char *) {
    NotYet(host_);
}
void SMTPSession::addToGreylist() {}

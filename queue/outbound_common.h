// Small pieces shared by the outbound routes (outbound_route.cpp,
// outbound_mx.cpp, outbound_relay.cpp, outbound_sendmail.cpp) and the SMTP
// client's message transfer: the test of a "1" preference, the time a
// receiver may take to take a message, the envelope check every route
// makes before it sends anything, and the owner of an open queue file.
//
// Nothing here keeps state; the check raises DeliveryException like the
// routes themselves.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "queue/queue_records.h"
#include "queue/smtp_session.h"

namespace outbound {

// True when the preference exists and its text begins with "1" (only the
// first character counts).
bool PreferenceIsOne(const char *key);

// Seconds a receiver may take to take a message once it has all of it:
// the SMTP reply to the end of data, and the whole run of a sendmail
// program.  The setting queue_data_timeout; 600 when it is absent or not
// a positive number (receivers scan mail before they answer, and a reply
// that comes too late costs a second copy).
constexpr int kDefaultDataTimeout = 600;
int DataTimeout();

// Raises (source, "Invalid character in envelope address.", 3, "5.1.7")
// when the sender or the recipient holds CR, LF or NUL.  Enqueueing
// refuses such addresses; an entry queued before it did fails here,
// before any byte of it leaves the server.  The address itself is not
// repeated in the text, so that its line breaks reach no log or bounce.
void CheckEnvelope(const MSGQueueItem &item, const char *source);

struct FileCloser {
    void operator()(FILE *file) const { std::fclose(file); }
};
// An open queue file, closed when it goes.
using QueueFile = std::unique_ptr<FILE, FileCloser>;

// Runs one transaction on `session`.  When it fails, a permanent failure
// ends the session (QUIT) and a temporary one puts it back into `pool`,
// where a connection that broke is noticed by its next user; the exception
// goes on either way.
template <class Transaction>
void RunTransaction(SMTPSessionPool &pool, std::unique_ptr<SMTPSession> &session, Transaction transaction) {
    try {
        transaction();
    } catch (const DeliveryException &e) {
        if (e.status == 3)
            session.reset();
        else
            pool.putBackSMTPSession(session.release());
        throw;
    }
}

}  // namespace outbound

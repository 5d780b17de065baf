// MSGQueue::DeliverOutboundToSMTPRelay - delivery through one SMTP relay,
// configured by the relay preferences or by a delivery rule.
//
// Sessions are pooled under "smtpRelay@" + host, extended by the port and,
// with authentication, the user name, so that a session opened for one
// relay account is never reused for another.  No DANE and no greylist
// whitelisting for relays.  TLS with the relay (outbound_smtp_usetls "1",
// and always with AUTH) is verified TLS: the certificate must chain to the
// system trust store, or to the file named by outbound_smtp_relay_ca_file,
// and name the host; a relay without STARTTLS or with a certificate that
// does not verify fails the attempt temporarily (the session's texts).
// Credentials are never sent over a plain connection; should a session
// come back without TLS all the same, the attempt fails temporarily with
// "Relay server does not offer verified TLS; credentials not sent."
// (4.7.0).
//
// A failure to begin the session is raised as the session reported it
// (its text and code), permanent or temporary.  After a failed
// transaction the session is destroyed when the failure was permanent and
// put back into the pool otherwise.  The queue file is closed on every
// path.
#include <memory>
#include <string>

#include "core/config.h"
#include "core/globals.h"
#include "queue/delivery_rules.h"
#include "queue/msgqueue.h"
#include "queue/outbound_common.h"

namespace {

std::string PoolKey(const RelayServerInfo &relay) {
    std::string key = "smtpRelay@" + relay.host + ":" + std::to_string(relay.port);
    if (relay.auth) key += "/" + relay.user;
    return key;
}

}  // namespace

void MSGQueue::DeliverOutboundToSMTPRelay(MSGQueueItem *item, MSGQueueResult *result, const RelayServerInfo &relay) {
    outbound::CheckEnvelope(*item, "DeliverOutboundToSMTPRelay");

    std::unique_ptr<SMTPSession> session(sessionPool_.getSMTPSession(PoolKey(relay), relay.host, relay.port));
    session->whitelistPeer = false;
    session->useDANE = false;
    session->useTLS = relay.auth || outbound::PreferenceIsOne("outbound_smtp_usetls");
    session->verifyPeer = session->useTLS;
    const char *caFile = cfg->Get("outbound_smtp_relay_ca_file");
    session->caFile = caFile ? caFile : "";
    // Destroys the session on failure; the exception carries the relay's
    // own text and code.
    session->beginSession(relay.auth);

    if (relay.auth && !session->tlsActive()) {
        session.reset();
        throw DeliveryException(relay.host, "Relay server does not offer verified TLS; credentials not sent.", 2,
                                "4.7.0");
    }

    outbound::QueueFile file(std::fopen(QueueFileNameStr(item->id).c_str(), "rb"));
    if (!file) {
        sessionPool_.putBackSMTPSession(session.release());
        throw DeliveryException("DeliverOutboundToSMTPRelay", "Failed to open queue message file.", 2, "4.3.0");
    }

    outbound::RunTransaction(sessionPool_, session, [&] {
        if (relay.auth) session->auth(relay.user, relay.password);
        session->rset();
        session->mailFrom(item->from, item->size);
        session->rcptTo(item->to);
        session->data(file.get());
    });
    file.reset();

    const bool tls = session->tlsActive();
    const std::string host = relay.host;
    sessionPool_.putBackSMTPSession(session.release());
    result->status = 0;
    result->status_info = "Delivered to relay server " + host + (tls ? " (using TLS)" : "") + ".";
    result->delivered_to = "relay server";
}

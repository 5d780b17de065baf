// MSGQueue::DeliverOutbound - direct delivery to the mail exchangers of the
// recipient's domain.
//
// The exchangers come from Core::DNS::MXLookup (implicit MX for a domain
// that has no MX records, DNSSEC when outbound_smtp_usednssec is "1"),
// sorted by preference.  A session is taken from the pool under the
// domain's key (an idle session of the same domain is reused, whatever
// exchanger it talks to) and begun; temporary failures move on to the next
// exchanger, a permanent one or a stop request of the daemon ends the
// attempt at once.  The message then goes through RSET, MAIL, RCPT and
// DATA on that session.
//
// DNS: the implicit MX stands only for a domain that has no MX records
// (NODATA).  A lookup that failed (SERVFAIL, timeout) is a temporary
// failure and sends nothing; a domain that does not exist (NXDOMAIN) or
// publishes a null MX ("MX 0 .") fails permanently like one without
// exchangers.
//
// Sessions: the caller owns a session between getSMTPSession and
// putBackSMTPSession; a session whose transaction failed permanently is
// destroyed (QUIT), one that failed temporarily goes back to the pool.
// The queue file is closed on every path.
#include <memory>
#include <string>
#include <vector>

#include "core/globals.h"
#include "net/dns.h"
#include "queue/msgqueue.h"
#include "queue/outbound_common.h"

namespace {

// " (using TLS...)" for the status text, empty without TLS.
std::string TLSText(const SMTPSession &session) {
    if (!session.tlsActive()) return "";
    std::string text = " (using TLS";
    const Core::DANEResult &dane = session.daneResult();
    if (dane.verify_enabled && dane.verified) {
        text += "; DANE validated: " + std::to_string(dane.depth) + ", " + std::to_string(dane.usage) + ", " +
                std::to_string(dane.selector) + ", " + std::to_string(dane.matching_type);
    } else if (session.useDANE) {
        text += "; not DANE validated, usable TLSA records: " + std::to_string(dane.usable_records);
    }
    return text + ")";
}

// True when the answer publishes a null MX: the domain accepts no mail.
bool HasNullMX(const std::vector<Core::MXServer> &servers) {
    for (const Core::MXServer &mx : servers)
        if (mx.host.empty() || mx.host == ".") return true;
    return false;
}

}  // namespace

void MSGQueue::DeliverOutbound(MSGQueueItem *item, MSGQueueResult *result) {
    outbound::CheckEnvelope(*item, "DeliverOutbound");
    const size_t at = item->to.find('@');
    if (at == std::string::npos) throw DeliveryException(item->to, "Invalid mail recipient.", 3, "5.1.3");
    const std::string domain = item->to.substr(at + 1);

    std::vector<Core::MXServer> servers;
    Core::DNSStatus status = Core::DNSStatus::Records;
    Core::DNS::MXLookup(domain, servers, true, outbound::PreferenceIsOne("outbound_smtp_usednssec"), &status);
    if (status == Core::DNSStatus::TempFail)
        throw DeliveryException(domain, "Temporary DNS failure while looking up MX servers for domain.", 2, "4.4.3");
    if (status == Core::DNSStatus::NXDomain || servers.empty() || HasNullMX(servers)) {
        result->abuse_type = 5;
        result->abuse_text = "No MX server found for domain " + domain;
        throw DeliveryException(domain, "No MX server found for domain.", 3, "5.1.2");
    }

    const bool useTLS = outbound::PreferenceIsOne("outbound_smtp_usetls");
    const bool useDANE = useTLS && outbound::PreferenceIsOne("outbound_smtp_usedane");

    std::unique_ptr<SMTPSession> session;
    std::unique_ptr<DeliveryException> last;
    for (const Core::MXServer &mx : servers) {
        session.reset(sessionPool_.getSMTPSession(domain, mx.host, 25));
        session->whitelistPeer = true;
        session->useTLS = useTLS;
        session->useDANE = useDANE;
        session->tlsaAllowed = mx.authenticated;
        try {
            session->beginSession(false);
            break;
        } catch (const DeliveryException &e) {
            session.reset();
            if (e.status == 3 || stop_) throw;
            last = std::make_unique<DeliveryException>(e);
        }
    }
    if (!session) {
        if (last) throw *last;
        throw DeliveryException(domain, "Could not connect to a responsible MX server.", 2, "4.4.1");
    }

    outbound::QueueFile file(std::fopen(QueueFileNameStr(item->id).c_str(), "rb"));
    if (!file) {
        sessionPool_.putBackSMTPSession(session.release());
        throw DeliveryException("DeliverOutbound", "Failed to open queue message file.", 2, "4.3.0");
    }

    outbound::RunTransaction(sessionPool_, session, [&] {
        session->rset();
        session->mailFrom(item->from, item->size);
        try {
            session->rcptTo(item->to);
        } catch (const DeliveryException &e) {
            if (e.status == 3) {
                result->abuse_type = 4;
                result->abuse_text = "MX server rejected recipient address " + item->to;
            }
            throw;
        }
        session->data(file.get());
    });
    file.reset();

    const std::string host = session->host();
    const std::string tls = TLSText(*session);
    sessionPool_.putBackSMTPSession(session.release());
    result->status = 0;
    result->delivered_to = host;
    result->status_info = "Delivered to " + host + tls + ".";
}

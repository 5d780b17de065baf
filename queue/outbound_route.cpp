// The choice of route for entries that leave the server: ProcessOutbound
// for type-1 entries without a matching delivery rule (by the preference
// outbound_target), and ProcessRule for entries a rule has claimed (by the
// rule's target).  The routes themselves live in outbound_mx.cpp,
// outbound_relay.cpp and outbound_sendmail.cpp.
//
// Runs on worker threads; reads the configuration and the local-domain
// cache.  Every refusal is a DeliveryException.
#include <algorithm>
#include <cctype>
#include <string>

#include "core/config.h"
#include "core/globals.h"
#include "queue/delivery_rules.h"
#include "queue/msgqueue.h"
#include "queue/outbound_common.h"

namespace {

std::string Setting(const char *key) {
    const char *value = cfg->Get(key);
    return value ? value : "";
}

}  // namespace

void MSGQueue::ProcessOutbound(MSGQueueItem *item, MSGQueueResult *result) {
    std::string domain = item->to_domain;
    std::transform(domain.begin(), domain.end(), domain.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!domain.empty() && IsLocalDomain(domain)) {
        // A local domain reaches this route only for a recipient that does
        // not exist there; sending it out would loop or leak it.
        result->abuse_type = 4;
        result->abuse_text = "Mailbox " + item->to + " does not exist at local domain " + domain;
        throw DeliveryException(item->to, "Mailbox does not exist at local domain " + domain + ".", 3, "5.1.1");
    }

    switch (Core::ConfigInt("outbound_target")) {
        case 0:
            DeliverOutboundToSendmail(item, result, Setting("outbound_sendmail_path"));
            return;
        case 1: {
            RelayServerInfo relay;
            relay.host = Setting("outbound_smtp_relay_host");
            relay.port = Core::ConfigInt("outbound_smtp_relay_port");
            relay.auth = outbound::PreferenceIsOne("outbound_smtp_relay_auth");
            relay.user = Setting("outbound_smtp_relay_user");
            relay.password = Setting("outbound_smtp_relay_pass");
            DeliverOutboundToSMTPRelay(item, result, relay);
            return;
        }
        case 2:
            DeliverOutbound(item, result);
            return;
        default:
            throw DeliveryException("ProcessOutbound", "Unknown outbound target.", 2, "4.3.5");
    }
}

void MSGQueue::ProcessRule(const DeliveryRule &rule, MSGQueueItem *item, MSGQueueResult *result) {
    switch (rule.target) {
        case DeliveryRule::kTargetLocal:
            ProcessInbound(item, result);
            return;
        case DeliveryRule::kTargetSendmail:
            DeliverOutboundToSendmail(item, result, rule.target_param);
            return;
        case DeliveryRule::kTargetSMTPRelay: {
            RelayServerInfo relay;
            rule.ParseTargetRelayServer(relay);
            DeliverOutboundToSMTPRelay(item, result, relay);
            return;
        }
        case DeliveryRule::kTargetDirectMX:
            DeliverOutbound(item, result);
            return;
        default:
            throw DeliveryException("ProcessRule", "Unknown rule target.", 2, "4.3.5");
    }
}

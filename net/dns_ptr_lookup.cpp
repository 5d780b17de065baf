// PTRLookup: the host names of an IPv4 or IPv6 address.
#include <arpa/inet.h>
#include <arpa/nameser.h>

#include "core/ipaddress.h"
#include "dns.h"
#include "dns_query.h"

namespace Core {

int DNS::PTRLookup(const std::string &address, std::vector<std::string> &out, DNSStatus *status) {
    out.clear();
    if (status) *status = DNSStatus::TempFail;

    // Text that is no address has no reverse name (IPAddress would turn it
    // into the all-zero address).
    const bool ipv6 = address.find(':') != std::string::npos;
    unsigned char parsed[16];
    if (inet_pton(ipv6 ? AF_INET6 : AF_INET, address.c_str(), parsed) != 1) return 0;
    const std::string name =
        IPAddress(address).toReversedString() + (ipv6 ? ".ip6.arpa." : ".in-addr.arpa.");

    const DNSInternal::Answer answer = DNSInternal::RawQuery(name, ns_t_ptr, false);
    if (answer.status != DNSStatus::Records) {
        if (status) *status = answer.status;
        return 0;
    }
    const bool wellFormed =
        DNSInternal::WalkAnswer(answer, ns_t_ptr, [&](const DNSInternal::Record &record) {
            if (record.length < 2) return false;
            std::string host;
            if (!DNSInternal::ExpandName(record, record.data, host)) return false;
            out.push_back(std::move(host));
            return true;
        });
    const DNSStatus found = DNSInternal::Collected(wellFormed, out);
    if (status) *status = found;
    return static_cast<int>(out.size());
}

}  // namespace Core

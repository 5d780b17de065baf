// TLSALookup: the TLSA records of a TCP service of a host, from
// DNSSEC-authenticated answers only.
#include "dns.h"
#include "dns_query.h"

namespace Core {

namespace {
constexpr int kTypeTLSA = 52;
}

int DNS::TLSALookup(const std::string &host, unsigned short port, std::vector<TLSARecord> &out,
                    DNSStatus *status) {
    out.clear();
    // The queried name is the service name before the host, e.g. port 25 and host mx.example.com
    // give "_25._tcp.mx.example.com"; the lookup asks for DNSSEC so the answer's AD bit can be
    // checked.
    const std::string name = "_" + std::to_string(port) + "._tcp." + host;
    const DNSInternal::Answer answer = DNSInternal::RawQuery(name, kTypeTLSA, true);
    if (answer.status != DNSStatus::Records) {
        if (status) *status = answer.status;
        return 0;
    }
    // Records from an answer without the AD bit are never returned: the caller gets Insecure and
    // an empty `out`.
    if (!answer.authenticated) {
        if (status) *status = DNSStatus::Insecure;
        return 0;
    }
    const bool wellFormed =
        DNSInternal::WalkAnswer(answer, kTypeTLSA, [&](const DNSInternal::Record &record) {
            // Each record needs its three parameter bytes; a length of exactly 3 is accepted with
            // empty association data.
            if (record.length <= 2) return false;
            TLSARecord tlsa;
            tlsa.usage = record.data[0];
            tlsa.selector = record.data[1];
            tlsa.matching_type = record.data[2];
            tlsa.data.assign(reinterpret_cast<const char *>(record.data + 3), record.length - 3);
            out.push_back(std::move(tlsa));
            return true;
        });
    // A malformed answer clears every record collected so far and reports TempFail.
    const DNSStatus found = DNSInternal::Collected(wellFormed, out);
    if (status) *status = found;
    return static_cast<int>(out.size());
}

}  // namespace Core

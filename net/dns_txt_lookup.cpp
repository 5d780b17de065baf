// TXTLookup: the character-strings of the TXT (or SPF) records of a name.
#include "dns.h"
#include "dns_query.h"

namespace Core {

int DNS::TXTLookup(const std::string &name, std::vector<std::string> &out, int rrtype,
                   DNSStatus *status) {
    out.clear();
    const DNSInternal::Answer answer = DNSInternal::RawQuery(name, rrtype, false);
    if (answer.status != DNSStatus::Records) {
        if (status) *status = answer.status;
        return 0;
    }
    // Each record is a run of length-prefixed character-strings; each
    // string is an entry, none are joined.
    const bool wellFormed =
        DNSInternal::WalkAnswer(answer, rrtype, [&](const DNSInternal::Record &record) {
            int at = 0;
            while (at < record.length) {
                const int length = record.data[at++];
                if (length > record.length - at) return false;
                out.emplace_back(reinterpret_cast<const char *>(record.data + at), length);
                at += length;
            }
            return true;
        });
    const DNSStatus found = DNSInternal::Collected(wellFormed, out);
    if (status) *status = found;
    return static_cast<int>(out.size());
}

}  // namespace Core

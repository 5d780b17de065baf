// MXLookup: the mail exchangers of a domain, with the implicit MX of a
// domain that has none, sorted for delivery; and MXServerSort.
#include <arpa/nameser.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

#include "core/utils.h"
#include "dns.h"
#include "dns_query.h"

namespace Core {

namespace {

constexpr int kImplicitPreference = 10;

// Parses the MX records of `answer` into `out`; false if it is malformed.
bool ParseMX(const DNSInternal::Answer &answer, bool dnssec, std::vector<MXServer> &out) {
    const bool authenticated = dnssec && answer.authenticated;
    return DNSInternal::WalkAnswer(answer, ns_t_mx, [&](const DNSInternal::Record &record) {
        if (record.length < 2) return false;
        MXServer mx;
        mx.preference = (record.data[0] << 8) | record.data[1];
        if (!DNSInternal::ExpandName(record, record.data + 2, mx.host)) return false;
        mx.random = ts_rand();
        mx.authenticated = authenticated;
        out.push_back(std::move(mx));
        return true;
    });
}

// Queries and parses the MX records of `name`; the status of the query,
// TempFail for a malformed answer (whose entries are dropped).
DNSStatus QueryMX(const std::string &name, bool dnssec, std::vector<MXServer> &out) {
    const DNSInternal::Answer answer = DNSInternal::RawQuery(name, ns_t_mx, dnssec);
    if (answer.status != DNSStatus::Records) return answer.status;
    return DNSInternal::Collected(ParseMX(answer, dnssec, out), out);
}

// The canonical name of `domain` when the system's host lookup finds it to
// be an alias; empty otherwise.
std::string CanonicalNameOfAlias(const std::string &domain) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo *result = nullptr;
    if (getaddrinfo(domain.c_str(), nullptr, &hints, &result) != 0) return "";
    std::string canonical;
    if (result && result->ai_canonname) canonical = result->ai_canonname;
    freeaddrinfo(result);
    if (!canonical.empty() && canonical.back() == '.') canonical.pop_back();
    std::string plain = domain;
    if (!plain.empty() && plain.back() == '.') plain.pop_back();
    if (canonical.empty() || strcasecmp(canonical.c_str(), plain.c_str()) == 0) return "";
    return canonical;
}

}  // namespace

bool DNS::MXServerSort(const MXServer &a, const MXServer &b) {
    if (a.preference != b.preference) return a.preference < b.preference;
    return a.random < b.random;
}

int DNS::MXLookup(const std::string &domain, std::vector<MXServer> &out, bool implicitMX,
                  bool dnssec, DNSStatus *status) {
    out.clear();
    const DNSStatus found = QueryMX(domain, dnssec, out);
    if (status) *status = found;

    // The implicit MX stands only for a domain known to have no MX records:
    // after SERVFAIL or a timeout the records may well exist.
    const bool noMX = found == DNSStatus::NoData || found == DNSStatus::NXDomain;
    if (out.empty() && implicitMX && noMX) {
        std::string host = domain;
        const std::string canonical = CanonicalNameOfAlias(domain);
        if (!canonical.empty()) {
            const DNSStatus aliasFound = QueryMX(canonical, dnssec, out);
            if (aliasFound == DNSStatus::TempFail) {
                out.clear();
                if (status) *status = DNSStatus::TempFail;
                return 0;
            }
            host = canonical;
        }
        if (out.empty()) {
            MXServer mx;
            mx.host = host;
            mx.preference = kImplicitPreference;
            mx.random = ts_rand();
            mx.authenticated = dnssec;
            out.push_back(std::move(mx));
        }
    }

    std::sort(out.begin(), out.end(), MXServerSort);
    return static_cast<int>(out.size());
}

}  // namespace Core

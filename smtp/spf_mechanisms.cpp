// SPF::EntryMatches: whether one mechanism of a record matches the peer -
// all, include, a, mx, ptr, ip4, ip6 and exists - and the address test
// they share.  CIDR prefix lengths are taken by ip4 and ip6 only; a term
// of no known form does not match.
#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/ipaddress.h"
#include "net/dns.h"
#include "spf.h"

namespace {

bool StartsWith(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

void AppendDot(std::string &name) {
    if (name.empty() || name.back() != '.') name += '.';
}

// The peer address as the mechanisms compare it: an IPv4-mapped IPv6
// address is its IPv4 address.
Core::IPAddress PeerAddress(const std::string &ip) {
    Core::IPAddress address(ip);
    return address.isMappedIPv4() ? address.mappedIPv4() : address;
}

// `name` is `target` or a name below it (compared ignoring case).
bool IsNameOrBelow(const std::string &name, const std::string &target) {
    if (strcasecmp(name.c_str(), target.c_str()) == 0) return true;
    if (target.empty() || name.size() <= target.size() + 1) return false;
    const size_t at = name.size() - target.size();
    return name[at - 1] == '.' && strcasecmp(name.c_str() + at, target.c_str()) == 0;
}

}  // namespace

bool SPF::HostHasAddress(const std::string &host, const std::string &ip) {
    const Core::IPAddress peer = PeerAddress(ip);
    if (peer.isIPv6) {
        std::vector<in6_addr> addresses;
        Core::DNS::AAALookup(host, addresses);
        return std::any_of(addresses.begin(), addresses.end(), [&](const in6_addr &address) {
            return memcmp(address.s6_addr, peer.address6, sizeof peer.address6) == 0;
        });
    }
    std::vector<uint32_t> addresses;
    Core::DNS::ALookup(host, addresses);
    return std::any_of(addresses.begin(), addresses.end(), [&](uint32_t address) {
        return memcmp(&address, peer.address4, sizeof peer.address4) == 0;
    });
}

bool SPF::EntryMatches(std::string term, const std::string &domain, const std::string &ip,
                       const std::string &sender, int &error) {
    error = 0;
    const Core::IPAddress peer = PeerAddress(ip);
    std::transform(term.begin(), term.end(), term.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });

    if (term == "all") return true;

    if (term.size() > 8 && StartsWith(term, "include:")) {
        std::string target = term.substr(8);
        AppendDot(target);
        bool syntaxError = false;
        target = ExpandMacro(target, domain, ip, sender, false, syntaxError);
        if (syntaxError) {
            Log("SPF::EntryMatches(): Syntax error in include: macro expansion, returning PermError");
            error = SPF_PERMERROR;
            return false;
        }
        std::string scratch;
        switch (CheckHost(ip, target, sender, scratch, false)) {
        case SPF_PASS: return true;
        case SPF_FAIL:
        case SPF_SOFTFAIL:
        case SPF_NEUTRAL: return false;
        case SPF_TEMPERROR: error = SPF_TEMPERROR; return false;
        default: error = SPF_PERMERROR; return false;
        }
    }

    // Any other term beginning with "a": the a mechanism.  Neither a nor mx
    // expands macros or takes a prefix length.
    if (!term.empty() && term[0] == 'a') {
        if (!CountLookup()) return false;
        std::string target = StartsWith(term, "a:") ? term.substr(2) : domain;
        AppendDot(target);
        return HostHasAddress(target, ip);
    }

    if (StartsWith(term, "mx")) {
        if (!CountLookup()) return false;
        std::string target = StartsWith(term, "mx:") ? term.substr(3) : domain;
        AppendDot(target);
        std::vector<Core::MXServer> hosts;
        Core::DNSStatus status = Core::DNSStatus::Records;
        if (Core::DNS::MXLookup(target, hosts, false, false, &status) < 1) {
            if (status == Core::DNSStatus::TempFail) error = SPF_TEMPERROR;
            return false;
        }
        if (hosts.size() > static_cast<size_t>(kHostLimit)) hosts.resize(kHostLimit);
        return std::any_of(hosts.begin(), hosts.end(),
                           [&](const Core::MXServer &mx) { return HostHasAddress(mx.host, ip); });
    }

    if (StartsWith(term, "ptr")) {
        if (!CountLookup()) return false;
        std::string target = domain;
        if (term.size() >= 4 && StartsWith(term, "ptr:")) {
            bool ignored = false;  // a broken macro leaves the text expanded so far
            target = ExpandMacro(term.substr(4), domain, ip, sender, false, ignored);
        }
        if (!target.empty() && target.back() == '.') target.pop_back();
        std::vector<std::string> names;
        Core::DNS::PTRLookup(ip, names);
        if (names.size() > static_cast<size_t>(kHostLimit)) names.resize(kHostLimit);
        return std::any_of(names.begin(), names.end(), [&](const std::string &name) {
            return IsNameOrBelow(name, target) && HostHasAddress(name, ip);
        });
    }

    if (term.size() > 4 && StartsWith(term, "ip4:")) return !peer.isIPv6 && peer.matches(term.substr(4));
    if (term.size() > 4 && StartsWith(term, "ip6:")) return peer.isIPv6 && peer.matches(term.substr(4));

    if (term.size() > 7 && StartsWith(term, "exists:")) {
        if (!CountLookup()) return false;
        bool ignored = false;
        std::string target = ExpandMacro(term.substr(7), domain, ip, sender, false, ignored);
        AppendDot(target);
        std::vector<uint32_t> addresses;
        return Core::DNS::ALookup(target, addresses) > 0;
    }

    return false;
}

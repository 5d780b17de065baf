// ALookup and AAALookup: the addresses of a host name through the system's
// address resolution, one family at a time, without duplicates.
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "dns.h"

namespace Core {

namespace {

// Calls `take` with each address of `family` in resolution order.
template <typename Take>
void Resolve(const std::string &host, int family, Take take) {
    if (host.find('\0') != std::string::npos) return;  // would resolve a shorter name
    addrinfo hints{};
    hints.ai_family = family;
    addrinfo *result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) return;
    for (const addrinfo *ai = result; ai; ai = ai->ai_next)
        if (ai->ai_family == family) take(ai->ai_addr);
    freeaddrinfo(result);
}

}  // namespace

int DNS::ALookup(const std::string &host, std::vector<uint32_t> &out) {
    out.clear();
    Resolve(host, AF_INET, [&](const sockaddr *sa) {
        const uint32_t address = reinterpret_cast<const sockaddr_in *>(sa)->sin_addr.s_addr;
        if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
    });
    return static_cast<int>(out.size());
}

int DNS::AAALookup(const std::string &host, std::vector<in6_addr> &out) {
    out.clear();
    Resolve(host, AF_INET6, [&](const sockaddr *sa) {
        const in6_addr &address = reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr;
        const bool seen = std::any_of(out.begin(), out.end(), [&](const in6_addr &known) {
            return memcmp(&known, &address, sizeof address) == 0;
        });
        if (!seen) out.push_back(address);
    });
    return static_cast<int>(out.size());
}

}  // namespace Core

// GetHostByAddr: reverse lookup of a textual IPv4 or IPv6 address through
// the system resolver.  The answer lives in a static buffer per family and
// is overwritten by the next call, so this is for single-threaded callers.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "utils.h"

namespace Core {

const char *Utils::GetHostByAddr(const char *address, bool *resolved) {
    static char hostIPv4[NI_MAXHOST];
    static char hostIPv6[NI_MAXHOST];
    if (resolved) *resolved = false;
    if (!address) return address;

    sockaddr_storage storage{};
    socklen_t length;
    char *host;
    if (strchr(address, ':')) {
        auto *sa = reinterpret_cast<sockaddr_in6 *>(&storage);
        sa->sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, address, &sa->sin6_addr) != 1) return address;
        length = sizeof(sockaddr_in6);
        host = hostIPv6;
    } else {
        auto *sa = reinterpret_cast<sockaddr_in *>(&storage);
        sa->sin_family = AF_INET;
        if (inet_pton(AF_INET, address, &sa->sin_addr) != 1) return address;
        length = sizeof(sockaddr_in);
        host = hostIPv4;
    }

    // NI_NAMEREQD: a numeric answer counts as "not found".
    if (getnameinfo(reinterpret_cast<sockaddr *>(&storage), length, host, NI_MAXHOST, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return address;
    if (resolved) *resolved = true;
    return host;
}

}  // namespace Core

// Peer address and port of the current session's client.
#include "peer.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "config.h"
#include "globals.h"
#include "ipaddress.h"
#include "session.h"
#include "utils.h"

namespace Core {

namespace {

// The address is zeroed first, so every field Peer leaves unset reads as zero.
bool PeerOfStdin(sockaddr_storage &addr) {
    memset(&addr, 0, sizeof(addr));
    return Session::Current().Peer(addr);
}

}  // namespace

bool PeerLocalOrUnknown() {
    sockaddr_storage addr;
    if (!PeerOfStdin(addr)) return true;
    if (addr.ss_family == AF_INET)
        return IPAddress(reinterpret_cast<sockaddr_in *>(&addr)->sin_addr).isLocalhost();
    return IPAddress(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_addr).isLocalhost();
}

bool GetPeerIPAddress(IPAddress &out) {
    sockaddr_storage addr;
    if (!PeerOfStdin(addr)) return false;
    if (addr.ss_family == AF_INET) {
        out = IPAddress(reinterpret_cast<sockaddr_in *>(&addr)->sin_addr);
    } else {
        out = IPAddress(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_addr);
        if (out.isMappedIPv4()) out = out.mappedIPv4();
    }
    return true;
}

char *Utils::GetPeerAddress(bool ignoreIPLogSetting) {
    // Static buffer: each call overwrites the text returned by the previous one; INET6_ADDRSTRLEN
    // fits both families.
    static char buffer[INET6_ADDRSTRLEN + 1];
    sockaddr_storage addr;
    if (!PeerOfStdin(addr)) return nullptr;

    bool local;
    if (addr.ss_family == AF_INET) {
        const in_addr &a = reinterpret_cast<sockaddr_in *>(&addr)->sin_addr;
        if (!inet_ntop(AF_INET, &a, buffer, sizeof(buffer))) return nullptr;
        local = IPAddress(a).isLocalhost();
    } else {
        const in6_addr &a = reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_addr;
        if (!inet_ntop(AF_INET6, &a, buffer, sizeof(buffer))) return nullptr;
        local = strcmp(buffer, "::1") == 0;
    }
    // Hiding applies only to non-local peers, once the configuration is loaded, and only when
    // disable_iplog is exactly "1"; the caller then gets nullptr as for an unknown peer.
    if (!ignoreIPLogSetting && !local && cfg) {
        const char *hide = cfg->Get("disable_iplog");
        if (hide && strcmp(hide, "1") == 0) return nullptr;
    }
    return buffer;
}

unsigned short Utils::GetPeerPort() {
    sockaddr_storage addr;
    // 0 when the peer cannot be determined.
    if (!PeerOfStdin(addr)) return 0;
    if (addr.ss_family == AF_INET) return reinterpret_cast<sockaddr_in *>(&addr)->sin_port;
    return reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port;
}

}  // namespace Core

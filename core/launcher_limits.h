// The launcher's limits: live sessions per service (`listen_max_children`)
// and per client address and service (`listen_max_per_address`).
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "listen_endpoints.h"

namespace Core {

// A client address as 16 bytes; an IPv4 address (also one that reached an
// IPv6 listener as ::ffff:a.b.c.d) in its IPv4-mapped form, so that both
// ways of reaching the launcher count as one address.
using ClientKey = std::array<uint8_t, 16>;
ClientKey ClientKeyOf(const sockaddr_storage &address);
std::string ClientKeyText(const ClientKey &key);

class SessionLimits {
public:
    static constexpr int kDefaultMaxChildren = 100;
    static constexpr int kDefaultMaxPerAddress = 10;

    void Set(int maxChildren, int maxPerAddress) {
        maxChildren_ = maxChildren;
        maxPerAddress_ = maxPerAddress;
    }
    int MaxChildren() const { return maxChildren_; }
    int MaxPerAddress() const { return maxPerAddress_; }

    // No further session of `service` now: its listeners wait.
    bool ServiceFull(ListenService service) const;
    // `client` has as many sessions of `service` as it may have.
    bool AddressFull(ListenService service, const ClientKey &client) const;
    void Begin(ListenService service, const ClientKey &client);
    void End(ListenService service, const ClientKey &client);
    int Sessions(ListenService service) const { return sessions_[static_cast<int>(service)]; }

private:
    int maxChildren_ = kDefaultMaxChildren;
    int maxPerAddress_ = kDefaultMaxPerAddress;
    std::array<int, kListenServiceCount> sessions_{};
    std::array<std::map<ClientKey, int>, kListenServiceCount> perAddress_;
};

}  // namespace Core

// The launcher's limits: live sessions per service (`listen_max_children`)
// and connections per client address and service (`listen_max_per_address`).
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

// Sessions at once per client address, by service.
using PerAddressLimits = std::array<int, kMaxListenServices>;

// `listen_max_per_address` (or --max-per-address): a plain number for
// every service, `service=N` for one, or a comma list of both
// ("10,smtp=50": smtp 50, every other service 10).  A service the text
// does not name keeps its default: 10, or the service's own (smtp: 50,
// where a sending server delivers several messages at once).  Throws
// Core::Exception("Invalid launcher setting", "<name>=<text>").
PerAddressLimits ParsePerAddressLimits(const std::string &text, const std::string &name);
PerAddressLimits DefaultPerAddressLimits();

class SessionLimits {
public:
    static constexpr int kDefaultMaxChildren = 100;
    static constexpr int kDefaultMaxPerAddress = 10;

    void Set(int maxChildren, const PerAddressLimits &maxPerAddress) {
        maxChildren_ = maxChildren;
        maxPerAddress_ = maxPerAddress;
    }
    // The same per-address limit for every service.
    void Set(int maxChildren, int maxPerAddress) {
        PerAddressLimits all;
        all.fill(maxPerAddress);
        Set(maxChildren, all);
    }
    int MaxChildren() const { return maxChildren_; }
    int MaxPerAddress(ListenService service) const { return maxPerAddress_[static_cast<int>(service)]; }

    // No further session of `service` now: its listeners wait.
    bool ServiceFull(ListenService service) const;
    // `client` has as many connections of `service` as it may have.
    bool AddressFull(ListenService service, const ClientKey &client) const;
    // A session in a child: counted for the service and the address.
    void Begin(ListenService service, const ClientKey &client);
    void End(ListenService service, const ClientKey &client);
    // A connection the launcher holds before it has a child (an HTTP
    // request head still arriving): counted for the address only.
    void BeginWaiting(ListenService service, const ClientKey &client);
    void EndWaiting(ListenService service, const ClientKey &client);
    int Sessions(ListenService service) const { return sessions_[static_cast<int>(service)]; }

private:
    int maxChildren_ = kDefaultMaxChildren;
    PerAddressLimits maxPerAddress_ = DefaultPerAddressLimits();
    std::array<int, kMaxListenServices> sessions_{};
    std::array<std::map<ClientKey, int>, kMaxListenServices> perAddress_;
};

}  // namespace Core

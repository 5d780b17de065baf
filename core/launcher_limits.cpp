// Session counting of the launcher.
#include "launcher_limits.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace Core {

ClientKey ClientKeyOf(const sockaddr_storage &address) {
    ClientKey key{};
    if (address.ss_family == AF_INET6) {
        memcpy(key.data(), &reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr, 16);
    } else if (address.ss_family == AF_INET) {
        key[10] = key[11] = 0xff;
        memcpy(key.data() + 12, &reinterpret_cast<const sockaddr_in &>(address).sin_addr, 4);
    }
    return key;
}

std::string ClientKeyText(const ClientKey &key) {
    char text[INET6_ADDRSTRLEN] = "";
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(key.data(), kMapped, 12) == 0)
        inet_ntop(AF_INET, key.data() + 12, text, sizeof(text));
    else
        inet_ntop(AF_INET6, key.data(), text, sizeof(text));
    return text;
}

bool SessionLimits::ServiceFull(ListenService service) const {
    return sessions_[static_cast<int>(service)] >= maxChildren_;
}

bool SessionLimits::AddressFull(ListenService service, const ClientKey &client) const {
    const auto &counts = perAddress_[static_cast<int>(service)];
    const auto it = counts.find(client);
    return it != counts.end() && it->second >= maxPerAddress_;
}

void SessionLimits::Begin(ListenService service, const ClientKey &client) {
    ++sessions_[static_cast<int>(service)];
    ++perAddress_[static_cast<int>(service)][client];
}

void SessionLimits::End(ListenService service, const ClientKey &client) {
    --sessions_[static_cast<int>(service)];
    auto &counts = perAddress_[static_cast<int>(service)];
    const auto it = counts.find(client);
    if (it != counts.end() && --it->second <= 0) counts.erase(it);
}

}  // namespace Core

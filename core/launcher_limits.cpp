// Session counting of the launcher.
#include "launcher_limits.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "exception.h"

namespace Core {

// Every slot, including those beyond ListenServiceCount(), starts at kDefaultMaxPerAddress (10); a
// registered service whose own default is positive replaces it, so a service that reports 0 keeps
// 10.
PerAddressLimits DefaultPerAddressLimits() {
    PerAddressLimits limits;
    limits.fill(SessionLimits::kDefaultMaxPerAddress);
    for (int i = 0; i < ListenServiceCount(); ++i)
        if (const int own = ListenServiceMaxPerAddress(static_cast<ListenService>(i)); own > 0) limits[i] = own;
    return limits;
}

// Starts from the defaults. An item without '=' sets the number for every service not named
// anywhere in the text, whatever its position. For "smtp=50, 10": smtp gets 50, and each other
// service gets 10 in the final loop. An empty text, a trailing comma or a second bare number
// throws.
PerAddressLimits ParsePerAddressLimits(const std::string &text, const std::string &name) {
    const auto invalid = [&] { return Exception("Invalid launcher setting", (name + "=" + text).c_str()); };
    const auto number = [&](const std::string &digits) {
        // At most six digits, so atoi cannot overflow before the 1..100000 range check.
        if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos)
            throw invalid();
        const int n = atoi(digits.c_str());
        if (n < 1 || n > 100000) throw invalid();
        return n;
    };
    PerAddressLimits limits = DefaultPerAddressLimits();
    std::array<bool, kMaxListenServices> named{};
    int everyService = -1;
    size_t start = 0;
    // The `<=` lets the piece after the last comma, possibly empty, be checked too; `start = size
    // + 1` ends the loop.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string item = text.substr(start, comma - start);
        start = comma + 1;
        // An all-blank item becomes empty here; the next erase then removes nothing.
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            if (everyService >= 0) throw invalid();
            everyService = number(item);
            continue;
        }
        std::string service = item.substr(0, eq);
        // The name was left-trimmed with the whole item; only blanks before '=' remain to remove.
        service.erase(service.find_last_not_of(" \t") + 1);
        std::string value = item.substr(eq + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        const std::optional<ListenService> known = ListenServiceNamed(service);
        const int index = known ? static_cast<int>(*known) : -1;
        // An unknown name and a service named twice are both rejected.
        if (index < 0 || named[index]) throw invalid();
        named[index] = true;
        limits[index] = number(value);
    }
    for (int i = 0; i < ListenServiceCount(); ++i)
        if (!named[i] && everyService > 0) limits[i] = everyService;
    return limits;
}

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
    // Only Begin raises this count. A held connection counted by BeginWaiting does not fill the
    // service.
    return sessions_[static_cast<int>(service)] >= maxChildren_;
}

bool SessionLimits::AddressFull(ListenService service, const ClientKey &client) const {
    const auto &counts = perAddress_[static_cast<int>(service)];
    const auto it = counts.find(client);
    // An address with no entry in the map is never full.
    return it != counts.end() && it->second >= maxPerAddress_[static_cast<int>(service)];
}

void SessionLimits::Begin(ListenService service, const ClientKey &client) {
    ++sessions_[static_cast<int>(service)];
    // The address count is shared with held connections, so the same client stays counted while
    // its connection moves from held to a child, as long as the caller pairs the calls that way.
    BeginWaiting(service, client);
}

void SessionLimits::End(ListenService service, const ClientKey &client) {
    --sessions_[static_cast<int>(service)];
    EndWaiting(service, client);
}

void SessionLimits::BeginWaiting(ListenService service, const ClientKey &client) {
    ++perAddress_[static_cast<int>(service)][client];
}

void SessionLimits::EndWaiting(ListenService service, const ClientKey &client) {
    auto &counts = perAddress_[static_cast<int>(service)];
    const auto it = counts.find(client);
    // The entry is erased at zero so the map does not keep addresses that have left. Ending an
    // address that is not counted does nothing.
    if (it != counts.end() && --it->second <= 0) counts.erase(it);
}

}  // namespace Core

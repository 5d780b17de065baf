// The registry of the protocols of this build.
#include "protocol.h"

#include <cstring>
#include <string>

#include "exception.h"
#include "listen_endpoints.h"

namespace Core {

namespace {

// Built at first use, so the registry exists whenever RegisterProtocol first runs. A deque keeps
// the addresses of its elements when it grows, as Protocols() promises.
std::deque<Protocol> &Registry() {
    static std::deque<Protocol> protocols;
    return protocols;
}

// Null equals nothing, not even null, so two protocols without a modifier do not clash.
bool Same(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

}  // namespace

void RegisterProtocol(Protocol protocol) {
    int services = ListenServiceCount();
    for (const Protocol &known : Registry()) {
        // Options and modifiers share one name space: a new option equal to a known modifier is
        // rejected too.
        if (Same(known.option, protocol.option) || Same(known.option, protocol.modifier) ||
            Same(known.modifier, protocol.option))
            throw Exception("Protocol registered twice", protocol.option);
        for (const ProtocolService &mine : protocol.services)
            for (const ProtocolService &theirs : known.services)
                if (Same(mine.name, theirs.name)) throw Exception("Service registered twice", mine.name);
    }
    // All checks come before push_back, so a throw leaves the registry as it was.
    services += static_cast<int>(protocol.services.size());
    if (services > kMaxListenServices) throw Exception("Too many services", protocol.option);
    Registry().push_back(std::move(protocol));
}

const std::deque<Protocol> &Protocols() { return Registry(); }

}  // namespace Core

// The launcher's services as the registered protocols name them; the
// SERVICES parser.
#include "listen_endpoints.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "exception.h"
#include "protocol.h"
#include "startup.h"

namespace Core {

namespace {

struct ServiceRef {
    const Protocol *protocol;
    const ProtocolService *service;
};

// Counts the index down across the services of all protocols in registration order. With protocols
// of two services and one service, index 2 is the second protocol's only service. An index past
// the last service throws.
ServiceRef Ref(ListenService service) {
    int index = static_cast<int>(service);
    for (const Protocol &p : Protocols())
        for (const ProtocolService &s : p.services)
            if (index-- == 0) return {&p, &s};
    throw Exception("No such service", std::to_string(static_cast<int>(service)).c_str());
}

// The function never returns, so each check in the parsers can be followed by code that assumes
// the check passed.
[[noreturn]] void Invalid(const std::string &what) {
    throw Exception("Invalid listen setting", what.c_str());
}

// An all-blank text gives "" rather than a substr from npos.
std::string Trimmed(const std::string &text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// At most five digits keep atoi within int. "0", "65536" and "+25" are all rejected.
int ParsePort(const std::string &text, const std::string &item) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        Invalid("bad port in \"" + item + "\"");
    const int port = atoi(text.c_str());
    if (port < 1 || port > 65535) Invalid("port out of range in \"" + item + "\"");
    return port;
}

ListenEndpoint ParseItem(const std::string &item) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) Invalid("\"" + item + "\" is not service=[address:]port");
    const std::string name = Trimmed(item.substr(0, eq)), where = Trimmed(item.substr(eq + 1));
    const std::optional<ListenService> service = ListenServiceNamed(name);
    if (!service) Invalid("unknown service \"" + name + "\"");
    ListenEndpoint endpoint{*service, "", 0};

    std::string portText = where;
    if (!where.empty() && where[0] == '[') {
        const size_t close = where.find(']');
        // The ']' must be followed by ':'. "[::1]:" passes here and ParsePort then rejects its
        // empty port.
        if (close == std::string::npos || close + 1 >= where.size() || where[close + 1] != ':')
            Invalid("bad address in \"" + item + "\"");
        endpoint.address = where.substr(1, close - 1);
        in6_addr a6;
        if (inet_pton(AF_INET6, endpoint.address.c_str(), &a6) != 1)
            Invalid("bad IPv6 address in \"" + item + "\"");
        portText = where.substr(close + 2);
    } else if (const size_t colon = where.rfind(':'); colon != std::string::npos) {
        endpoint.address = where.substr(0, colon);
        in_addr a4;
        if (inet_pton(AF_INET, endpoint.address.c_str(), &a4) != 1)
            Invalid("bad IPv4 address in \"" + item + "\" (IPv6 addresses go in brackets)");
        portText = where.substr(colon + 1);
    }
    endpoint.port = ParsePort(portText, item);
    return endpoint;
}

}  // namespace

int ListenServiceCount() {
    int count = 0;
    for (const Protocol &p : Protocols()) count += static_cast<int>(p.services.size());
    return count;
}

// The name is compared exactly, case included. The same walk as Ref makes the returned number
// index the same service.
std::optional<ListenService> ListenServiceNamed(const std::string &name) {
    int index = 0;
    for (const Protocol &p : Protocols())
        for (const ProtocolService &s : p.services) {
            if (name == s.name) return static_cast<ListenService>(index);
            ++index;
        }
    return std::nullopt;
}

const char *ListenServiceName(ListenService service) { return Ref(service).service->name; }

const char *ListenServiceRefusal(ListenService service) { return Ref(service).service->refusal; }

int ListenServiceMaxPerAddress(ListenService service) { return Ref(service).service->maxPerAddress; }

bool ListenServiceHoldsHead(ListenService service) { return Ref(service).service->requestHeadFirst; }

// The protocol's option is added first, then the service's modifier when it has one. TLS from the
// start follows implicitTLS.
RunFlags ListenServiceFlags(ListenService service) {
    const ServiceRef ref = Ref(service);
    RunFlags flags;
    flags.protocolOptions.push_back(ref.protocol->option);
    if (ref.service->modifier) flags.protocolOptions.push_back(ref.service->modifier);
    flags.ssl = ref.service->implicitTLS;
    return flags;
}

std::string ListenEndpoint::ToString() const {
    std::string text = std::string(ListenServiceName(service)) + "=";
    // Any address containing ':' is IPv6 and is bracketed, so the text parses back through
    // ParseItem to the same endpoint.
    if (address.find(':') != std::string::npos) text += "[" + address + "]:";
    else if (!address.empty()) text += address + ":";
    return text + std::to_string(port);
}

std::vector<ListenEndpoint> ParseListenEndpoints(const std::string &services) {
    std::vector<ListenEndpoint> endpoints;
    size_t start = 0;
    while (start <= services.size()) {
        size_t comma = services.find(',', start);
        if (comma == std::string::npos) comma = services.size();
        const std::string item = Trimmed(services.substr(start, comma - start));
        start = comma + 1;
        // "" fails with "no service given". "smtp=25," and "smtp=25, " stop at the trailing comma.
        // "a,,b" and a leading comma fail with "empty item".
        if (item.empty()) {
            if (comma == services.size() && !endpoints.empty()) break;  // a trailing comma
            Invalid(endpoints.empty() && comma == services.size() ? "no service given" : "empty item");
        }
        ListenEndpoint endpoint = ParseItem(item);
        for (const ListenEndpoint &seen : endpoints)
            if (seen.port == endpoint.port &&
                (seen.address == endpoint.address || seen.address.empty() || endpoint.address.empty()))
                Invalid("port " + std::to_string(endpoint.port) + " given twice");
        endpoints.push_back(endpoint);
    }
    return endpoints;
}

}  // namespace Core

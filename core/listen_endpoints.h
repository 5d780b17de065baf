// The services of the built-in launcher (`korvane --listen SERVICES`) and the
// parsing of SERVICES: a comma list of `service=[address:]port`, for example
// `smtp=25,submission=587,pop3s=127.0.0.1:995,imap=[::1]:143`.  The
// services are those of the registered protocols (protocol.h).
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <vector>

namespace Core {

struct RunFlags;
struct Protocol;
struct ProtocolService;

// A service of the registered protocols, numbered in the order of
// registration from 0.
enum class ListenService : int {};
// Room for the services of every protocol (the launcher's tables are
// arrays of this size).
constexpr int kMaxListenServices = 16;
// How many services the registered protocols have.
int ListenServiceCount();
// The service of that name in SERVICES, if a registered protocol has it.
std::optional<ListenService> ListenServiceNamed(const std::string &name);

// The name in SERVICES ("smtp", "pop3s", ...).
const char *ListenServiceName(ListenService service);
// The run flags of a session of `service`, as its inetd-style command line
// (`--smtp --submission --ssl` for smtps) would set them.
RunFlags ListenServiceFlags(ListenService service);
// The protocol's temporary-failure reply (with its line end) for a client
// over the per-address limit; empty for implicit-TLS services, which get no
// reply in the clear.
const char *ListenServiceRefusal(ListenService service);
// The service's own default of sessions per client address (0: none).
int ListenServiceMaxPerAddress(ListenService service);
// The client speaks first with a request head (held until it is whole).
bool ListenServiceHoldsHead(ListenService service);

struct ListenEndpoint {
    ListenService service;
    // Empty: every address (IPv6 any with dual stack, else 0.0.0.0).
    std::string address;
    int port = 0;

    // "pop3=127.0.0.1:2110", the form it is given in.
    std::string ToString() const;
    bool operator==(const ListenEndpoint &other) const {
        return service == other.service && address == other.address && port == other.port;
    }
};

// Parses SERVICES; throws Core::Exception("Invalid listen setting",
// what is wrong) for an empty list, an unknown service, a malformed
// address or a port outside 1..65535, and for one address and port given
// twice.
std::vector<ListenEndpoint> ParseListenEndpoints(const std::string &services);

}  // namespace Core

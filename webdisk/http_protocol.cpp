// HTTP in the registry of protocols: the --http run mode (which serves one
// request itself, in plain text) and the http service of the launcher,
// whose connections wait in the launcher until their request head is whole.
// A fatal error before the request is answered takes the plain form.
#include "core/protocol.h"
#include "http.h"

namespace Core {

Protocol HTTPProtocol() {
    Protocol p;
    p.option = "--http";
    p.usage = "   --http            HTTP mode\n";
    p.usageOrder = 40;
    p.precedence = 60;
    p.run = &RunHTTPServer;
    p.services = {{.name = "http",
                   .refusal = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 40\r\n"
                              "Retry-After: 10\r\nConnection: close\r\n\r\nToo many connections from your address\r\n",
                   .requestHeadFirst = true}};
    return p;
}

}  // namespace Core

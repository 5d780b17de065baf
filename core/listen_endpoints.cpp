// Names, flags and refusals of the launcher's services; the SERVICES parser.
#include "listen_endpoints.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "exception.h"
#include "startup.h"

namespace Core {

namespace {

struct ServiceInfo {
    ListenService service;
    const char *name;
    const char *refusal;
};

const ServiceInfo kServices[kListenServiceCount] = {
    {ListenService::SMTP, "smtp", "421 4.7.0 Too many connections from your address, try again later\r\n"},
    {ListenService::Submission, "submission",
     "421 4.7.0 Too many connections from your address, try again later\r\n"},
    {ListenService::SMTPS, "smtps", ""},
    {ListenService::POP3, "pop3", "-ERR [SYS/TEMP] Too many connections from your address\r\n"},
    {ListenService::POP3S, "pop3s", ""},
    {ListenService::IMAP, "imap", "* BYE Too many connections from your address\r\n"},
    {ListenService::IMAPS, "imaps", ""},
    {ListenService::HTTP, "http",
     "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 40\r\n"
     "Retry-After: 10\r\nConnection: close\r\n\r\nToo many connections from your address\r\n"},
    {ListenService::FTP, "ftp", "421 Too many connections from your address\r\n"},
};

[[noreturn]] void Invalid(const std::string &what) {
    throw Exception("Invalid listen setting", what.c_str());
}

std::string Trimmed(const std::string &text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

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
    ListenEndpoint endpoint{ListenService::SMTP, "", 0};
    bool known = false;
    for (const ServiceInfo &info : kServices)
        if (name == info.name) {
            endpoint.service = info.service;
            known = true;
        }
    if (!known) Invalid("unknown service \"" + name + "\"");

    std::string portText = where;
    if (!where.empty() && where[0] == '[') {
        const size_t close = where.find(']');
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

const char *ListenServiceName(ListenService service) { return kServices[static_cast<int>(service)].name; }

const char *ListenServiceRefusal(ListenService service) {
    return kServices[static_cast<int>(service)].refusal;
}

RunFlags ListenServiceFlags(ListenService service) {
    RunFlags flags;
    switch (service) {
    case ListenService::SMTPS: flags.ssl = true; [[fallthrough]];
    case ListenService::Submission: flags.submission = true; [[fallthrough]];
    case ListenService::SMTP: flags.smtp = true; break;
    case ListenService::POP3S: flags.ssl = true; [[fallthrough]];
    case ListenService::POP3: flags.pop3 = true; break;
    case ListenService::IMAPS: flags.ssl = true; [[fallthrough]];
    case ListenService::IMAP: flags.imap = true; break;
    case ListenService::HTTP: flags.http = true; break;
    case ListenService::FTP: flags.ftp = true; break;
    }
    return flags;
}

std::string ListenEndpoint::ToString() const {
    std::string text = std::string(ListenServiceName(service)) + "=";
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

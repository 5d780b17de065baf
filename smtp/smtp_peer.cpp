// Peer classification at connect: the plugins first, then the
// administrator's subnet rules, then the DNS blocklists; a peer none of
// them classifies is an ordinary peer.  Greylisting (smtp_greylist.cpp)
// and the reverse DNS and HELO checks of MAIL act on the result.
//
// Every decision here is made on the real peer address from the socket,
// whatever the log is allowed to show of it.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "core/globals.h"
#include "core/ipaddress.h"
#include "core/mysql_db.h"
#include "core/plugin_manager.h"
#include "smtp.h"

void SMTP::ClassifyPeer() {
    classification_ = PEER_ORDINARY;
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (getpeername(0, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return;
    Core::IPAddress address;
    if (ss.ss_family == AF_INET) {
        address = Core::IPAddress(reinterpret_cast<sockaddr_in *>(&ss)->sin_addr);
    } else if (ss.ss_family == AF_INET6) {
        address = Core::IPAddress(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_addr);
        if (address.isMappedIPv4()) address = address.mappedIPv4();
    } else {
        return;
    }

    int result = 0;
    if (PluginMgr) {
        if (address.isIPv6) {
            result = PluginMgr->ClassifyPeerIPv6(address.address6);
        } else {
            uint32_t v4;
            memcpy(&v4, address.address4, 4);
            result = PluginMgr->ClassifyPeerIPv4(v4);
        }
    }
    if (result != 0) {
        classification_ = result;
        return;
    }

    if (Core::ResultPtr rules = db->Select("SELECT `ip`,`mask`,`classification` FROM `vq60_krv_subnets`")) {
        while (char **row = rules->FetchRow()) {
            if (!row[0] || !row[1]) continue;
            bool v6Rule = strchr(row[0], ':') != nullptr, v4Rule = strchr(row[0], '.') != nullptr;
            if ((address.isIPv6 && !v6Rule) || (!address.isIPv6 && !v4Rule)) continue;
            if (!address.matches(row[0], row[1])) continue;
            result = row[2] ? atoi(row[2]) : 0;
            Log(8, "Peer classified as %d by subnet rule", result);
            break;
        }
    }
    if (result == 0) result = ListedByDNSBL(address);
    classification_ = result != 0 ? result : PEER_ORDINARY;
}

// The classification of the first blocklist that lists the peer, or 0.
// A list that does not answer, for whatever reason, does not list it.
int SMTP::ListedByDNSBL(const Core::IPAddress &address) {
    Core::ResultPtr lists = db->Select(
        "SELECT `host`,`classification` FROM `vq60_krv_dnsbl` WHERE `type` IN ('%s','both') "
        "ORDER BY `pos`,`host`",
        address.isIPv6 ? "ipv6" : "ipv4");
    if (!lists) return 0;
    const std::string prefix = address.toReversedString();
    while (char **row = lists->FetchRow()) {
        if (!row[0] || !*row[0]) continue;
        std::string name = prefix + "." + row[0];
        if (name.back() != '.') name += '.';
        if (!gethostbyname(name.c_str())) continue;
        const int value = row[1] ? atoi(row[1]) : 0;
        Log(8, address.isIPv6 ? "Peer classified as %d by IPv6 dnsbl server %s"
                              : "Peer classified as %d by IPv4 dnsbl server %s",
            value, row[0]);
        return value;
    }
    return 0;
}

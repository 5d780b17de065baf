// Peer classification at connect: the plugins first, then the
// administrator's subnet rules.  DNS blocklists and greylisting hook in
// here as well; they are not part of this build, so a peer that no plugin
// or rule classifies is an ordinary peer and is never greylisted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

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
    classification_ = result != 0 ? result : PEER_ORDINARY;
}

void SMTP::Greylist() {
    // Greylisting is not part of this build: every peer passes.
}

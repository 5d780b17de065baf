// Core::IPAddress - one value type for IPv4 and IPv6 addresses.
//
// Built from a socket address part, a network-order value or text; matched
// against subnets; written in the reversed form used for DNS lists and PTR
// lookups and in the database text form of the greylist and failban rows.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace Core {

class IPAddress {
public:
    IPAddress();
    explicit IPAddress(const in6_addr &address);
    explicit IPAddress(const in_addr &address);
    // `address` in network byte order.
    explicit IPAddress(uint32_t address);
    // Text with ":" is IPv6, otherwise dotted IPv4; unparsable text gives
    // the all-zero address of that family.
    explicit IPAddress(const std::string &text);

    bool isLocalhost() const;
    bool isMappedIPv4() const;
    IPAddress mappedIPv4() const;
    void toCharBuff(char *buffer, int size) const;
    std::string toString() const;
    std::string dbString() const;
    std::string toReversedString() const;
    bool matches(const std::string &network, const std::string &mask) const;
    bool matches(const std::string &cidr) const;

    bool isIPv6 = false;
    unsigned char address6[16] = {};
    unsigned char address4[4] = {};
};

}  // namespace Core

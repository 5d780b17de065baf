// Core::IPAddress: construction from socket addresses and text, subnet
// matching, and the text forms (standard, reversed for DNS lists and PTR
// lookups, and the database form of the greylist and failban rows).
#include "ipaddress.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <cstring>

namespace Core {

IPAddress::IPAddress() = default;

IPAddress::IPAddress(const in6_addr &address) : isIPv6(true) {
    memcpy(address6, &address, 16);
}

IPAddress::IPAddress(const in_addr &address) { memcpy(address4, &address, 4); }

IPAddress::IPAddress(uint32_t address) { memcpy(address4, &address, 4); }

// A colon alone picks IPv6, so "zz:1" fails as IPv6 and becomes :: rather than being tried as
// IPv4.
IPAddress::IPAddress(const std::string &text) {
    if (text.find(':') != std::string::npos) {
        isIPv6 = true;
        if (inet_pton(AF_INET6, text.c_str(), address6) != 1) memset(address6, 0, 16);
    } else if (inet_pton(AF_INET, text.c_str(), address4) != 1) {
        memset(address4, 0, 4);
    }
}

bool IPAddress::isLocalhost() const {
    static const unsigned char v6loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char v4loop[4] = {127, 0, 0, 1};
    return isIPv6 ? memcmp(address6, v6loop, 16) == 0 : memcmp(address4, v4loop, 4) == 0;
}

namespace {

// A mask given as a number: decimal digits, optionally led by "-".  Empty
// text, a lone "-" and values beyond the range of long are not numbers.
bool ParsePrefix(const std::string &mask, long &value) {
    const char *first = mask.data();
    const char *last = first + mask.size();
    const bool negative = first != last && *first == '-';
    const char *digits = negative ? first + 1 : first;
    if (digits == last) return false;
    for (const char *p = digits; p != last; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    // Overflow gives result_out_of_range and fails; "24" yields 24, "-1" yields -1 for the
    // callers' range checks, and "+24" or "24 " fail.
    const auto [end, error] = std::from_chars(first, last, value);
    return error == std::errc() && end == last;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

bool IPAddress::isMappedIPv4() const {
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // The first twelve bytes of an IPv4-mapped address ::ffff:a.b.c.d; mappedIPv4 copies the
    // remaining four.
    return isIPv6 && memcmp(address6, prefix, sizeof(prefix)) == 0;
}

IPAddress IPAddress::mappedIPv4() const {
    IPAddress result;
    memcpy(result.address4, address6 + 12, 4);
    return result;
}

void IPAddress::toCharBuff(char *buffer, int size) const {
    if (buffer == nullptr || size <= 0) return;
    const void *source = isIPv6 ? static_cast<const void *>(address6) : address4;
    // When inet_ntop fails, for example because the buffer is too small for the text, the buffer
    // is left holding an empty string.
    if (inet_ntop(isIPv6 ? AF_INET6 : AF_INET, source, buffer, static_cast<socklen_t>(size)) ==
        nullptr)
        buffer[0] = '\0';
}

std::string IPAddress::toString() const {
    char buffer[INET6_ADDRSTRLEN];
    toCharBuff(buffer, sizeof(buffer));
    return buffer;
}

std::string IPAddress::dbString() const {
    if (!isIPv6) {
        // The network-order bytes read as a little-endian signed integer.
        const uint32_t value = static_cast<uint32_t>(address4[0]) |
                               static_cast<uint32_t>(address4[1]) << 8 |
                               static_cast<uint32_t>(address4[2]) << 16 |
                               static_cast<uint32_t>(address4[3]) << 24;
        return std::to_string(static_cast<int32_t>(value));
    }
    std::string result;
    result.reserve(32);
    // 32 lowercase hex digits, last byte first, each byte high nibble first: ::1 gives "01"
    // followed by 30 zeros.
    for (int i = 15; i >= 0; --i) {
        result += kHex[address6[i] >> 4];
        result += kHex[address6[i] & 0x0f];
    }
    return result;
}

std::string IPAddress::toReversedString() const {
    std::string result;
    if (!isIPv6) {
        for (int i = 3; i >= 0; --i) {
            if (i != 3) result += '.';
            result += std::to_string(address4[i]);
        }
        return result;
    }
    result.reserve(63);
    // Last byte first, each byte low nibble first, 32 digits with 31 dots: ::1 starts "1.0.0.0."
    // and the rest are zeros.
    for (int i = 15; i >= 0; --i) {
        if (i != 15) result += '.';
        result += kHex[address6[i] & 0x0f];
        result += '.';
        result += kHex[address6[i] >> 4];
    }
    return result;
}

bool IPAddress::matches(const std::string &network, const std::string &mask) const {
    long prefix = 0;
    const bool numericMask = ParsePrefix(mask, prefix);

    if (isIPv6) {
        unsigned char net[16];
        // An IPv6 address matches only an IPv6 network with a numeric prefix; it is never compared
        // as IPv4, even when mapped.
        if (!numericMask || inet_pton(AF_INET6, network.c_str(), net) != 1) return false;
        if (prefix < 0 || prefix > 128) return false;
        const int fullBytes = static_cast<int>(prefix / 8);
        if (memcmp(address6, net, fullBytes) != 0) return false;
        const int restBits = static_cast<int>(prefix % 8);
        if (restBits == 0) return true;
        // Prefix 52 compares six whole bytes, then byte six under mask 0xf0; prefix 128 returns
        // above, so byte 16 is never read.
        const unsigned char byteMask = static_cast<unsigned char>(0xff << (8 - restBits));
        return (address6[fullBytes] & byteMask) == (net[fullBytes] & byteMask);
    }

    in_addr net{};
    // An unparsable network is compared as 255.255.255.255.
    if (inet_pton(AF_INET, network.c_str(), &net) != 1) net.s_addr = INADDR_NONE;

    uint32_t hostMask = 0xffffffffu;  // anything unrecognised: the single address
    if (numericMask) {
        // A shift by 32 would be undefined, so prefix 0 is mask 0 on its own; "24" gives
        // 0xffffff00, while 32 and out-of-range values keep the full mask.
        if (prefix >= 0 && prefix < 32) hostMask = prefix == 0 ? 0 : 0xffffffffu << (32 - prefix);
    } else if (mask.find('.') != std::string::npos) {
        in_addr dotted{};
        if (inet_pton(AF_INET, mask.c_str(), &dotted) == 1) hostMask = ntohl(dotted.s_addr);
    }

    uint32_t address = 0;
    memcpy(&address, address4, 4);
    // Both sides go to host order so that the mask, built as a host-order number, lines up with
    // the address bytes.
    return (ntohl(address) & hostMask) == (ntohl(net.s_addr) & hostMask);
}

bool IPAddress::matches(const std::string &cidr) const {
    const size_t slash = cidr.find('/');
    // Without a slash, the full prefix of the address's family makes this an exact match.
    if (slash == std::string::npos) return matches(cidr, isIPv6 ? "128" : "32");
    return matches(cidr.substr(0, slash), cidr.substr(slash + 1));
}

}  // namespace Core

// Core::DNS - the DNS lookups of outbound delivery, client sockets and SPF.
//
// Every function is static, thread-safe and raises nothing: it clears the
// output list, fills it and returns the number of entries, 0 when nothing
// was found or anything failed.  Raw queries (MX, PTR, TXT, TLSA) run on a
// resolver state of their own, initialised from the system configuration
// (/etc/resolv.conf) at every call; answers are read into a 64 KiB buffer,
// so a DNSSEC-signed answer or a large record set is never cut off, and a
// truncated UDP answer is fetched again over TCP by the resolver library.
// Address lookups (A, AAAA) use the system's address resolution.
//
// A count of 0 does not say why nothing came back.  Callers that must tell
// "the name has no such records" (NXDOMAIN, NODATA) from "the answer could
// not be had" (SERVFAIL, timeout, a malformed answer) pass a DNSStatus.
//
// The authenticated-data (AD) bit is trusted as the configured resolver
// delivers it; the C library passes it on only with "options trust-ad" in
// resolv.conf, so a DNSSEC-validating resolver needs that line.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Core {

// Why a raw lookup gave what it gave.
enum class DNSStatus {
    Records,   // the answer held records of the wanted type
    NoData,    // the name exists, but has no records of that type
    NXDomain,  // the name does not exist
    TempFail,  // SERVFAIL, timeout, no resolver reached, malformed answer
    Insecure,  // TLSA only: an answer without the authenticated-data bit
};

// One mail exchanger.
struct MXServer {
    std::string host;            // exchange host, expanded, no trailing dot
    int preference = 0;          // 0 to 65535
    int random = 0;              // drawn when the entry is made; breaks ties
    bool authenticated = false;  // the MX answer carried AD (only when DNSSEC was asked for)
};

// One TLSA record.
struct TLSARecord {
    int usage = 0;          // 0 to 3
    int selector = 0;       // 0 full certificate, 1 public key
    int matching_type = 0;  // 0 exact, 1 SHA-256, 2 SHA-512
    std::string data;       // certificate association data (binary)
};

class DNS {
public:
    // The largest answer read; DNS messages cannot be longer.
    static constexpr int kAnswerBufferSize = 65536;

    // IPv4 addresses (network byte order) of a host name or address text,
    // distinct, in the order the system's resolution returns them.
    static int ALookup(const std::string &host, std::vector<uint32_t> &out);
    // IPv6 addresses of a host name, distinct, in resolution order.
    static int AAALookup(const std::string &host, std::vector<in6_addr> &out);

    // The mail exchangers of `domain`, sorted by MXServerSort.  With
    // `dnssec` the query asks for DNSSEC (EDNS0, DO) and every entry takes
    // the answer's AD bit.  With `implicitMX`, a domain without MX records
    // (NODATA or NXDOMAIN; not after a failed lookup) gets one entry for
    // itself, or for its canonical name when it is an alias, preference 10.
    // `status` is that of the MX query for `domain`.
    static int MXLookup(const std::string &domain, std::vector<MXServer> &out, bool implicitMX,
                        bool dnssec, DNSStatus *status = nullptr);
    // Host names from the PTR records of an IPv4 or IPv6 address text.
    static int PTRLookup(const std::string &address, std::vector<std::string> &out,
                         DNSStatus *status = nullptr);
    // Every character-string of every record of type `rrtype` (16 TXT,
    // 99 SPF) of `name`, each as an entry of its own, in record order.
    static int TXTLookup(const std::string &name, std::vector<std::string> &out, int rrtype,
                         DNSStatus *status = nullptr);
    // TLSA records of "_<port>._tcp.<host>", from an authenticated answer
    // only (DNSSEC is always asked for); an answer without AD gives none
    // and the status Insecure.
    static int TLSALookup(const std::string &host, unsigned short port,
                          std::vector<TLSARecord> &out, DNSStatus *status = nullptr);

    // True if `a` comes before `b`: lower preference first, equal
    // preferences in order of their random values.
    static bool MXServerSort(const MXServer &a, const MXServer &b);
};

}  // namespace Core

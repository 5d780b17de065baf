// Runs one Core::DNS lookup and prints what it gave, for the DNS tests,
// which start it in a mount namespace whose /etc/resolv.conf points at
// their private resolver.
//
//   krv_dns_lookup KIND NAME [REPEAT [THREADS]]
//
// KIND: a, aaaa, mx, mx-implicit, mx-dnssec, mx-implicit-dnssec, ptr,
// txt, spf, tlsa (port 25).  Output: "status=S count=N", then one line per
// entry (MX: "preference host authenticated").  With REPEAT, the lookup
// runs that many times and each result is printed, separated by "--".
// With THREADS, REPEAT lookups run on each of that many threads at once,
// and only the first result is printed, followed by "consistent" if every
// other result was the same, else "inconsistent".
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "net/dns.h"

using Core::DNS;
using Core::DNSStatus;

namespace {

const char *StatusName(DNSStatus status) {
    switch (status) {
        case DNSStatus::Records: return "records";
        case DNSStatus::NoData: return "nodata";
        case DNSStatus::NXDomain: return "nxdomain";
        case DNSStatus::TempFail: return "tempfail";
        case DNSStatus::Insecure: return "insecure";
    }
    return "?";
}

std::string Hex(const std::string &data) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : data) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

std::string Lookup(const std::string &kind, const std::string &name) {
    DNSStatus status = DNSStatus::Records;
    bool hasStatus = true;
    int count = 0;
    std::string lines;
    if (kind == "a") {
        std::vector<uint32_t> out;
        count = DNS::ALookup(name, out);
        hasStatus = false;
        for (uint32_t address : out) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &address, text, sizeof text);
            lines += std::string(text) + "\n";
        }
    } else if (kind == "aaaa") {
        std::vector<in6_addr> out;
        count = DNS::AAALookup(name, out);
        hasStatus = false;
        for (const in6_addr &address : out) {
            char text[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, &address, text, sizeof text);
            lines += std::string(text) + "\n";
        }
    } else if (kind.rfind("mx", 0) == 0) {
        std::vector<Core::MXServer> out;
        const bool implicit = kind.find("implicit") != std::string::npos;
        const bool dnssec = kind.find("dnssec") != std::string::npos;
        count = DNS::MXLookup(name, out, implicit, dnssec, &status);
        for (const auto &mx : out)
            lines += std::to_string(mx.preference) + " " + mx.host + " " +
                     (mx.authenticated ? "1" : "0") + "\n";
    } else if (kind == "ptr") {
        std::vector<std::string> out;
        count = DNS::PTRLookup(name, out, &status);
        for (const auto &host : out) lines += host + "\n";
    } else if (kind == "txt" || kind == "spf") {
        std::vector<std::string> out;
        count = DNS::TXTLookup(name, out, kind == "txt" ? 16 : 99, &status);
        for (const auto &text : out) lines += "\"" + text + "\"\n";
    } else if (kind == "tlsa") {
        std::vector<Core::TLSARecord> out;
        count = DNS::TLSALookup(name, 25, out, &status);
        for (const auto &tlsa : out)
            lines += std::to_string(tlsa.usage) + " " + std::to_string(tlsa.selector) + " " +
                     std::to_string(tlsa.matching_type) + " " + Hex(tlsa.data) + "\n";
    } else {
        return "unknown kind\n";
    }
    std::string head = hasStatus ? std::string("status=") + StatusName(status) + " " : "";
    return head + "count=" + std::to_string(count) + "\n" + lines;
}

std::vector<std::string> SortedLines(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s KIND NAME [REPEAT [THREADS]]\n", argv[0]);
        return 2;
    }
    const std::string kind = argv[1], name = argv[2];
    const int repeat = argc > 3 ? atoi(argv[3]) : 1;
    const int threads = argc > 4 ? atoi(argv[4]) : 0;

    if (threads <= 0) {
        for (int i = 0; i < repeat; ++i) {
            if (i) fputs("--\n", stdout);
            fputs(Lookup(kind, name).c_str(), stdout);
        }
        return 0;
    }

    // Results are compared without the MX order, which is random by design.
    std::vector<std::vector<std::string>> results(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < repeat; ++i) results[t].push_back(Lookup(kind, name));
        });
    for (auto &thread : pool) thread.join();
    const std::string first = results[0][0];
    bool consistent = true;
    for (const auto &perThread : results)
        for (const auto &result : perThread)
            if (SortedLines(result) != SortedLines(first)) consistent = false;
    fputs(first.c_str(), stdout);
    puts(consistent ? "consistent" : "inconsistent");
    return 0;
}

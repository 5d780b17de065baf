// One raw DNS query on a private resolver state, and the common walk over
// the answer records.  See dns_query.h.
#include "dns_query.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <resolv.h>

#include <cstring>
#include <memory>

namespace Core::DNSInternal {

namespace {

// Header fields (RFC 1035 4.1.1).
constexpr int kHeaderSize = 12;
constexpr unsigned char kADBit = 0x20;  // in the fourth header byte
// Type, class, TTL and data length after a record's owner name.
constexpr int kRecordFixedSize = 10;

int Read16(const unsigned char *p) { return (p[0] << 8) | p[1]; }

using ResolverState = struct __res_state;

}  // namespace

Answer RawQuery(const std::string &name, int type, bool dnssec) {
    Answer answer;
    // A name with a NUL in it would be queried cut short: another name.
    if (name.find('\0') != std::string::npos) return answer;
    // The state is large and must start zeroed; one per call keeps the
    // lookups of several threads apart.
    auto state = std::make_unique<ResolverState>();
    memset(state.get(), 0, sizeof(ResolverState));
    if (res_ninit(state.get()) != 0) {
        res_nclose(state.get());
        return answer;
    }
    if (dnssec) state->options |= RES_USE_EDNS0 | RES_USE_DNSSEC;

    answer.message.resize(DNS::kAnswerBufferSize);
    const int length =
        res_nquery(state.get(), name.c_str(), ns_c_in, type, answer.message.data(),
                   static_cast<int>(answer.message.size()));
    const int herror = state->res_h_errno;
    res_nclose(state.get());

    if (length < 0) {
        // The library ends with an error for any rcode but NOERROR and for
        // an empty answer section; its h_errno keeps the reason.
        if (herror == HOST_NOT_FOUND)
            answer.status = DNSStatus::NXDomain;
        else if (herror == NO_DATA)
            answer.status = DNSStatus::NoData;
        answer.message.clear();
        return answer;
    }
    if (length > static_cast<int>(answer.message.size()) || length < kHeaderSize) {
        answer.message.clear();
        return answer;
    }
    answer.message.resize(length);
    answer.authenticated = (answer.message[3] & kADBit) != 0;
    answer.status = DNSStatus::Records;
    return answer;
}

bool ExpandName(const Record &record, const unsigned char *at, std::string &name) {
    char expanded[NS_MAXDNAME];
    if (dn_expand(record.message, record.end, at, expanded, sizeof expanded) < 0) return false;
    name = expanded;
    return true;
}

bool WalkAnswer(const Answer &answer, int type, const std::function<bool(const Record &)> &take) {
    const unsigned char *message = answer.message.data();
    const unsigned char *end = message + answer.message.size();
    if (answer.message.size() < kHeaderSize) return false;
    const int questions = Read16(message + 4);
    const int answers = Read16(message + 6);
    if (questions != 1 || answers == 0) return false;

    char name[NS_MAXDNAME];
    const unsigned char *p = message + kHeaderSize;
    int skipped = dn_expand(message, end, p, name, sizeof name);
    if (skipped < 0 || end - (p + skipped) < 4) return false;
    p += skipped + 4;  // question type and class

    for (int i = 0; i < answers; ++i) {
        skipped = dn_expand(message, end, p, name, sizeof name);
        if (skipped < 0) return false;
        p += skipped;
        if (end - p < kRecordFixedSize) return false;
        const int rrType = Read16(p);
        const int rrClass = Read16(p + 2);
        const int length = Read16(p + 8);
        p += kRecordFixedSize;
        if (end - p < length) return false;
        if (rrClass == ns_c_in && rrType == type) {
            if (!take(Record{message, end, p, length})) return false;
        }
        p += length;
    }
    return true;
}

}  // namespace Core::DNSInternal

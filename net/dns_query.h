// The raw query and answer walk shared by the MX, PTR, TXT and TLSA lookups
// (internal to net/).
//
// RawQuery runs one query on a resolver state of its own (initialised from
// the system configuration, closed again before it returns) into a 64 KiB
// answer buffer, and says whether records came back or why not.
// WalkAnswer applies the common answer checks and hands the data of every
// record of class IN and the wanted type to a callback.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dns.h"

namespace Core::DNSInternal {

struct Answer {
    DNSStatus status = DNSStatus::TempFail;
    std::vector<unsigned char> message;  // the answer, when status is Records
    bool authenticated = false;          // AD bit of the answer
};

// Queries `name` for `type` (class IN); `dnssec` switches on EDNS0 with the
// DNSSEC-OK flag.
Answer RawQuery(const std::string &name, int type, bool dnssec);

// The data of one record and the answer it lies in, for name expansion.
struct Record {
    const unsigned char *message;
    const unsigned char *end;   // end of the whole answer
    const unsigned char *data;  // record data
    int length;                 // record data length
};

// Calls `take` for each answer record of class IN and type `type`, in
// answer order.  `take` returns false when the record's data is malformed.
// False when the answer is malformed (short header, not one question, no
// answer record, a record cut short, a name that does not expand) or when
// `take` refused a record.
bool WalkAnswer(const Answer &answer, int type, const std::function<bool(const Record &)> &take);

// The status of a lookup whose records WalkAnswer collected into `out`:
// Records, or NoData for none of the wanted type, or TempFail for a
// malformed answer, whose entries are dropped.
template <class T>
DNSStatus Collected(bool wellFormed, std::vector<T> &out) {
    if (!wellFormed) {
        out.clear();
        return DNSStatus::TempFail;
    }
    return out.empty() ? DNSStatus::NoData : DNSStatus::Records;
}

// Expands the domain name at `at` within the record's answer; false if it
// does not expand.  The name has no trailing dot ("" for the root).
bool ExpandName(const Record &record, const unsigned char *at, std::string &name);

}  // namespace Core::DNSInternal

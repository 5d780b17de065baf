// Fuzz target: IMAP message sets and flag lists as clients send them.
//
// The first four bytes are the highest number in use (what "*" stands
// for), the rest is the set text.  For every input:
//   - the set has one range per comma-separated item, each with its
//     smaller end first and no end below 0;
//   - each range matches what an independent reading of its item gives
//     ("*" the highest number, digits held at INT_MAX, anything else 0);
//   - InMSGSet agrees with those ranges at and around every end;
//   - the set without a highest number reads "*" as kMSGSetNoHighest;
//   - the same text as a flag list gives only bits a client may set.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "imap/imap_helper.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

int ReferenceNumber(const std::string &text, int highest) {
    if (text == "*") return highest;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = std::min<long long>(value * 10 + (c - '0'), INT_MAX);
    }
    return static_cast<int>(value);
}

std::vector<std::pair<int, int>> ReferenceSet(const std::string &text, int highest) {
    std::vector<std::pair<int, int>> ranges;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t colon = item.find(':');
        const int a = ReferenceNumber(item.substr(0, colon), highest);
        const int b = colon == std::string::npos ? a : ReferenceNumber(item.substr(colon + 1), highest);
        ranges.emplace_back(std::min(a, b), std::max(a, b));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return ranges;
}

bool ReferenceIn(const std::vector<std::pair<int, int>> &ranges, long long n) {
    for (const auto &[a, b] : ranges)
        if (a <= n && n <= b) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    int32_t raw;
    memcpy(&raw, data, sizeof(raw));
    const int highest = raw < 0 ? -(raw + 1) : raw;
    // The text as the tokenizer hands it over: up to the first NUL.
    std::string text(reinterpret_cast<const char *>(data) + 4, size - 4);
    text.resize(strnlen(text.c_str(), text.size()));

    const IMAPRange set = IMAPHelper::ParseMSGSet(text.c_str(), highest);
    const std::vector<std::pair<int, int>> reference = ReferenceSet(text, highest);
    FUZZ_CHECK(set.size() == reference.size());
    for (size_t i = 0; i < set.size(); ++i) {
        FUZZ_CHECK(set[i].start >= 0 && set[i].start <= set[i].end);
        FUZZ_CHECK(set[i].start == reference[i].first && set[i].end == reference[i].second);
    }
    std::vector<long long> probes = {0, 1, highest, static_cast<long long>(highest) + 1, INT_MAX};
    for (const TwoInts &range : set)
        for (long long n : {range.start - 1LL, 0LL + range.start, 0LL + range.end, range.end + 1LL})
            probes.push_back(n);
    for (long long n : probes) {
        if (n < INT_MIN || n > INT_MAX) continue;
        FUZZ_CHECK(IMAPHelper::InMSGSet(set, static_cast<int>(n)) == ReferenceIn(reference, n));
    }

    const IMAPRange open = IMAPHelper::ParseMSGSet(text.c_str());
    const std::vector<std::pair<int, int>> openReference = ReferenceSet(text, IMAPHelper::kMSGSetNoHighest);
    FUZZ_CHECK(open.size() == openReference.size());
    for (size_t i = 0; i < open.size(); ++i)
        FUZZ_CHECK(open[i].start == openReference[i].first && open[i].end == openReference[i].second);

    const int settable = kFlagUnread | kFlagAnswered | kFlagDeleted | kFlagDraft | kFlagFlagged;
    FUZZ_CHECK((IMAPHelper::FlagMaskFromList(text.c_str()) & ~settable) == 0);
    return 0;
}

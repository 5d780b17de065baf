// Message sets: "2:4,7,9:*" as a list of inclusive ranges, and the test
// whether a number lies in one of them.  "*" is the highest number in use
// and each range is held with its smaller end first, so "*" alone is the
// last message and "5:*" still holds the last message when 5 is beyond it.
// Parsing never fails: what is no number reads as 0 and matches nothing,
// and numbers too large for int are held at its largest value.
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>

#include "imap_helper.h"

namespace IMAPHelper {

namespace {

// One end of a range: "*", or the leading decimal digits of `text`.
int SetNumber(std::string_view text, int highest) {
    if (text == "*") return highest;
    long long value = 0;
    size_t at = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = value * 10 + (text[at] - '0');
        if (value > INT_MAX) return INT_MAX;
    }
    return static_cast<int>(value);
}

}  // namespace

IMAPRange ParseMSGSet(const char *text) { return ParseMSGSet(text, kMSGSetNoHighest); }

IMAPRange ParseMSGSet(const char *text, int highest) {
    IMAPRange set;
    if (!text) return set;
    std::string_view rest(text);
    for (;;) {
        const size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        const size_t colon = item.find(':');
        TwoInts range;
        range.start = SetNumber(item.substr(0, colon), highest);
        range.end = colon == std::string_view::npos ? range.start : SetNumber(item.substr(colon + 1), highest);
        if (range.start > range.end) std::swap(range.start, range.end);
        set.push_back(range);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return set;
}

bool InMSGSet(const IMAPRange &set, int n) {
    for (const TwoInts &range : set)
        if (range.start <= n && n <= range.end) return true;
    return false;
}

int HighestInList(const IMAPMsgList *list, bool uid) {
    if (!list || list->empty()) return 0;
    return uid ? list->back().uid : list->back().sequence;
}

}  // namespace IMAPHelper

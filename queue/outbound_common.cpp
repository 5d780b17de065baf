// The helpers shared by the outbound routes (see outbound_common.h).
#include "queue/outbound_common.h"

#include <climits>
#include <cstdlib>

#include "core/config.h"
#include "core/globals.h"

namespace outbound {

bool PreferenceIsOne(const char *key) {
    const char *value = cfg->Get(key);
    return value != nullptr && value[0] == '1';
}

int DataTimeout() {
    const char *value = cfg->Get("queue_data_timeout");
    const long seconds = value ? strtol(value, nullptr, 10) : 0;
    // strtol gives 0 for text that is not a number, so "abc", "0" and "-5" all fall back to 600,
    // as does anything above INT_MAX; "30" gives 30.
    return seconds > 0 && seconds <= INT_MAX ? static_cast<int>(seconds) : kDefaultDataTimeout;
}

namespace {

bool HasLineBreakOrNul(const std::string &text) {
    // The explicit length 3 keeps the NUL in the set; built from the bare literal, the string
    // would stop at the NUL and find only CR and LF.
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

}  // namespace

void CheckEnvelope(const MSGQueueItem &item, const char *source) {
    if (HasLineBreakOrNul(item.from) || HasLineBreakOrNul(item.to))
        throw DeliveryException(source, "Invalid character in envelope address.", 3, "5.1.7");
}

}  // namespace outbound

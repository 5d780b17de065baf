// IsRecipientBlocked: matches a recipient address against the blocked
// recipient patterns of the `blocked` setting (":"-separated; "*" stands
// for one or more arbitrary characters; letters match regardless of case).
#include <string>

#include "config.h"
#include "globals.h"
#include "utils.h"

namespace Core {

namespace {
const std::string kBlanks = " \t\r\n";
}  // namespace

bool Utils::IsRecipientBlocked(std::string &address) {
    Trim(address, kBlanks);

    const std::string blocked = cfg->Get("blocked");
    size_t start = 0;
    while (start < blocked.size()) {
        size_t end = blocked.find(':', start);
        if (end == std::string::npos) end = blocked.size();
        std::string pattern = PCREEscape(blocked.substr(start, end - start));
        start = end + 1;

        Trim(pattern, kBlanks);
        if (pattern.empty()) continue;  // would only match an empty address
        for (size_t star = pattern.find("\\*"); star != std::string::npos;
             star = pattern.find("\\*", star + 2))
            pattern.replace(star, 2, ".+");
        if (Match("^" + pattern + "$", address, true)) return true;
    }
    return false;
}

}  // namespace Core

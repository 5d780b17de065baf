// SPF evaluation is not part of this build: every check answers None.
#include "spf.h"

SPF::SPF(const std::string &helo, const std::string &address, const std::string &host)
    : helo_(helo), address_(address), host_(host) {}

int SPF::CheckHost(const std::string &, const std::string &, const std::string &, std::string &explanation,
                   bool) {
    explanation.clear();
    return SPF_NONE;
}

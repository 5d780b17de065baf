// SPF - the sender policy check of MAIL FROM.
#pragma once

#include <string>

enum SPFResult { SPF_NONE = 0, SPF_NEUTRAL = 1, SPF_PASS = 2, SPF_FAIL = 3, SPF_SOFTFAIL = 4,
                 SPF_TEMPERROR = 5, SPF_PERMERROR = 6 };

class SPF {
public:
    SPF(const std::string &helo, const std::string &address, const std::string &host);
    // The result for `sender` of `domain` connecting from `address`;
    // `explanation` receives the domain's explanation of a Fail.
    int CheckHost(const std::string &address, const std::string &domain, const std::string &sender,
                  std::string &explanation, bool topLevel);

private:
    std::string helo_, address_, host_;
};

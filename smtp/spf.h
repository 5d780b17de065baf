// SPF - the sender policy check of MAIL FROM.
//
// One object per check: CheckHost evaluates the policy record of the MAIL
// FROM domain for the connecting peer, following includes and redirects
// (loop detection by the domains visited, at most 20 counted lookups per
// check), and expands the macros of domain-specs and of the explanation.
// Nothing is thrown: every failure becomes a result.  An absent name or
// record is an empty answer; a lookup that could not be answered (SERVFAIL,
// timeout) of the policy record or of an "mx" term gives TempError.
// Diagnostics go to the log (SMTP, debug) when a database is connected.
//
// Files: spf.cpp (CheckHost, record lookup), spf_mechanisms.cpp
// (EntryMatches), spf_macros.cpp (ExpandMacro).
#pragma once

#include <string>
#include <vector>

enum SPFResult { SPF_NONE = 0, SPF_NEUTRAL = 1, SPF_PASS = 2, SPF_FAIL = 3, SPF_SOFTFAIL = 4,
                 SPF_TEMPERROR = 5, SPF_PERMERROR = 6 };

class SPF {
public:
    // Counted lookups allowed in one check.
    static constexpr int kLookupLimit = 20;
    // Hosts of an "mx" term and names of a "ptr" term looked at.
    static constexpr int kHostLimit = 10;
    // Longest domain checked, final dot included; a longer one gives None.
    static constexpr size_t kDomainLimit = 63;

    // The session's HELO name, client address and peer host name (macros
    // h, c and p); the receiving host (macro r) is `vqmta_host`.
    SPF(const std::string &helo, const std::string &address, const std::string &host);
    // The result for `sender` of `domain` (ending in ".") connecting from
    // `address`; `explanation` receives the domain's explanation of a
    // top-level Fail, empty otherwise.  `topLevel` is false for the
    // recursions of include and redirect.
    int CheckHost(const std::string &address, const std::string &domain, std::string sender,
                  std::string &explanation, bool topLevel);

private:
    // The first "v=spf1 " string of the TXT (else SPF type) records of
    // `domain`.  False when there is none; `temporaryFailure` (optional)
    // is then set when the TXT lookup could not be answered.
    bool LookupRecord(const std::string &domain, std::string &record, bool *temporaryFailure = nullptr);
    // Whether mechanism `term` (qualifier removed) matches `ip`; `error`
    // becomes non-zero when the check must end with that result.
    bool EntryMatches(std::string term, const std::string &domain, const std::string &ip,
                      const std::string &sender, int &error);
    // `macroString` with its macros expanded; `error` is set on a syntax
    // error (the text expanded so far is still returned).
    std::string ExpandMacro(const std::string &macroString, const std::string &domain, const std::string &ip,
                            const std::string &sender, bool explanationMode, bool &error);

    // Counts one DNS-querying term; false when the limit was already
    // reached (the term then does not match and makes no lookup).
    bool CountLookup();
    // Whether `host` has the peer's address (A or AAAA by its kind).
    static bool HostHasAddress(const std::string &host, const std::string &ip);

    // Logs a diagnostic of the check (component SMTP, severity debug);
    // does nothing without a database connection.
    static void Log(const char *format, ...) __attribute__((format(printf, 1, 2)));

    std::string helo_, address_, host_;
    std::string receivingHost_;
    std::vector<std::string> visited_;
    int lookups_ = 0;
};

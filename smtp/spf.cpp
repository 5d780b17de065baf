// SPF: the object, the policy record lookup and check_host - the walk over
// the terms of a record with its modifiers, the include/redirect recursion
// with loop detection and the lookup limit, and the explanation of a Fail.
#include "spf.h"

#include <strings.h>

#include <cstdarg>

#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/utils.h"
#include "net/dns.h"

namespace {

// Component and severity numbers passed to Core::LogV for every diagnostic of the check.
constexpr int kLogComponent = 16;  // SMTP
constexpr int kLogDebug = 8;
// DNS record type numbers for TXT and the SPF type, passed as the type argument of
// Core::DNS::TXTLookup.
constexpr int kTypeTXT = 16;
constexpr int kTypeSPF = 99;

// rfind starting at position 0 can only match at the very start, so this is a prefix test that
// never scans the rest of the text.
bool StartsWith(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

// Makes the name absolute, so an empty name becomes ".", and a name that already ends in a dot is
// left as it is.
void AppendDot(std::string &name) {
    if (name.empty() || name.back() != '.') name += '.';
}

}  // namespace

// va_end sits after the try block, so it is still reached when LogV throws and the exception is
// swallowed.
void SPF::Log(const char *format, ...) {
    if (!db) return;
    va_list args;
    va_start(args, format);
    try {
        Core::LogV(kLogComponent, kLogDebug, nullptr, format, args);
    } catch (...) {
        // a diagnostic never ends the check
    }
    va_end(args);
}

SPF::SPF(const std::string &helo, const std::string &address, const std::string &host)
    : helo_(helo), address_(address), host_(host) {
    // Without a configuration or without the key, receivingHost_ stays empty, and the macro r then
    // expands to nothing.
    const char *me = cfg ? cfg->Get("vqmta_host") : nullptr;
    receivingHost_ = me ? me : "";
}

bool SPF::LookupRecord(const std::string &domain, std::string &record, bool *temporaryFailure) {
    if (temporaryFailure) *temporaryFailure = false;
    std::vector<std::string> records;
    Core::DNSStatus txtStatus = Core::DNSStatus::Records;
    // Because of the &&, the SPF-type query runs only when the TXT query gave no record, and both
    // queries fill the same vector.
    if (Core::DNS::TXTLookup(domain, records, kTypeTXT, &txtStatus) == 0 &&
        Core::DNS::TXTLookup(domain, records, kTypeSPF) == 0) {
        // Only the status of the TXT query decides TempError; the status of the SPF-type query is
        // never looked at.
        if (temporaryFailure) *temporaryFailure = txtStatus == Core::DNSStatus::TempFail;
        Log("SPF::LookupRecord(): Neither TXT nor SPF record found for domain %s", domain.c_str());
        return false;
    }
    // Each character-string is an entry of its own: a record split into
    // several strings is taken as far as its first one reaches.
    for (const std::string &text : records) {
        // The space after "v=spf1" is required, so a record that is exactly "v=spf1" with no terms
        // is not accepted.
        if (text.size() > 6 && text.compare(0, 7, "v=spf1 ") == 0) {
            record = text;
            return true;
        }
    }
    Log("SPF::LookupRecord(): No SPF record found in TXT/SPF response");
    return false;
}

// The counter grows even when the call is refused: at 19 the call returns true and the counter
// becomes 20, and the next call returns false and the counter becomes 21.
bool SPF::CountLookup() { return lookups_++ < kLookupLimit; }

int SPF::CheckHost(const std::string &ip, const std::string &domain, std::string sender,
                   std::string &explanation, bool topLevel) {
    // A top-level call resets all per-check state, so one object can run several checks in a row.
    if (topLevel) {
        visited_.clear();
        lookups_ = 0;
        explanation.clear();
    } else {
        // Each include or redirect recursion counts as one lookup before its own record is
        // fetched.
        ++lookups_;
    }

    // visited_ is never trimmed during a check, so a domain reached a second time through a
    // sibling include, not only through a cycle, also gives PermError.
    for (const std::string &seen : visited_) {
        if (strcasecmp(seen.c_str(), domain.c_str()) == 0) {
            Log("SPF::CheckHost(): Recursion (domain: %s), returning PermError", domain.c_str());
            return SPF_PERMERROR;
        }
    }
    visited_.push_back(domain);

    if (lookups_ > kLookupLimit) {
        Log("SPF::CheckHost(): Lookup limit reached, returning PermError");
        return SPF_PERMERROR;
    }

    if (domain.size() > kDomainLimit) {
        Log("SPF::CheckHost(): Domain %s is too long", domain.c_str());
        return SPF_NONE;
    }
    if (domain.empty()) {
        Log("SPF::CheckHost(): Domain is empty");
        return SPF_NONE;
    }
    // Callers must pass an absolute name: "example.com." is checked, while "example.com" gives
    // None.
    if (domain.back() != '.') {
        Log("SPF::CheckHost(): Domain has no zero-length label at its end");
        return SPF_NONE;
    }

    if (sender.find('@') == std::string::npos)
        sender = "postmaster@" + sender;
    else if (sender.front() == '@')
        sender = "postmaster" + sender;

    std::string record;
    bool temporaryFailure = false;
    if (!LookupRecord(domain, record, &temporaryFailure)) {
        if (temporaryFailure) {
            Log("SPF::CheckHost(): Lookup of the record for domain %s failed, returning TempError",
                   domain.c_str());
            return SPF_TEMPERROR;
        }
        Log("SPF::CheckHost(): No SPF record for domain %s, returning None", domain.c_str());
        return SPF_NONE;
    }

    std::vector<std::string> terms;
    Core::Utils::ExplodeOutsideOfQuotation(record, terms, ' ', true);
    char qualifier = '?';
    bool noMatchYet = true;
    std::string redirect, explanationDomain;

    for (std::string &term : terms) {
        if (term == "v=spf1") continue;
        // A bare "redirect=" is too short to be a modifier and is handed to EntryMatches instead,
        // where it matches nothing. A later redirect= overwrites an earlier one.
        if (term.size() > 9 && StartsWith(term, "redirect=")) {
            std::string target = term.substr(9);
            AppendDot(target);
            bool error = false;
            redirect = ExpandMacro(target, domain, ip, sender, false, error);
            if (error) {
                Log("SPF::CheckHost(): Syntax error while expanding redirect= macro, returning PermError");
                return SPF_PERMERROR;
            }
            continue;
        }
        if (term.size() > 4 && StartsWith(term, "exp=")) {
            std::string target = term.substr(4);
            AppendDot(target);
            bool error = false;
            explanationDomain = ExpandMacro(target, domain, ip, sender, false, error);
            if (error) {
                Log("SPF::CheckHost(): Syntax error while expanding exp= macro, returning PermError");
                return SPF_PERMERROR;
            }
            continue;
        }
        // After the first match only modifiers are still looked at.
        if (!noMatchYet) continue;
        // A mechanism without a qualifier counts as '+'.
        char termQualifier = '+';
        if (!term.empty() && (term[0] == '+' || term[0] == '-' || term[0] == '?' || term[0] == '~')) {
            termQualifier = term[0];
            term.erase(0, 1);
        }
        // A non-zero error is itself an SPFResult (TempError or PermError), and it ends the whole
        // check unchanged.
        int error = 0;
        const bool matches = EntryMatches(term, domain, ip, sender, error);
        if (error != 0) {
            Log("SPF::CheckHost(): Error %d returned by EntryMatches()", error);
            return error;
        }
        if (matches) {
            qualifier = termQualifier;
            noMatchYet = false;
        }
    }

    // Counted lookups from the terms just walked are checked here, and 20 of them already give
    // PermError.
    if (lookups_ > kLookupLimit - 1) {
        Log("SPF::CheckHost(): Lookup limit reached (2), returning PermError");
        return SPF_PERMERROR;
    }

    // A redirect is followed only when no mechanism matched, and its result is returned as it
    // stands. Because topLevel is false in the recursion, a Fail reached through the redirect
    // brings no explanation.
    if (noMatchYet && !redirect.empty()) return CheckHost(ip, redirect, sender, explanation, false);

    int result;
    // When nothing matched and there is no redirect, the result is Neutral whatever the default
    // qualifier holds.
    switch (noMatchYet ? '?' : qualifier) {
    case '+':
        Log("SPF::CheckHost(): Returning Pass");
        result = SPF_PASS;
        break;
    case '-':
        Log("SPF::CheckHost(): Returning Fail");
        result = SPF_FAIL;
        break;
    case '~':
        Log("SPF::CheckHost(): Returning SoftFail");
        result = SPF_SOFTFAIL;
        break;
    default:
        Log("SPF::CheckHost(): Returning Neutral");
        result = SPF_NEUTRAL;
        break;
    }

    // Only the caller's own check explains a Fail: one reached through an
    // include or a redirect never does.
    if (result == SPF_FAIL && topLevel && !explanationDomain.empty()) {
        std::vector<std::string> texts;
        // All TXT strings are joined without separators and then expanded in explanation mode,
        // where c, r and t are allowed. A failed lookup or a syntax error leaves the explanation
        // empty.
        if (Core::DNS::TXTLookup(explanationDomain, texts, kTypeTXT) > 0) {
            for (const std::string &text : texts) explanation += text;
            bool error = false;
            explanation = ExpandMacro(explanation, domain, ip, sender, true, error);
            if (error) explanation.clear();
        }
    }
    return result;
}

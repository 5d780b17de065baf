// Delivery rules: loading from vq60_krv_deliveryrules, compiling, matching
// queue entries, and the relay description of SMTP relay targets.
//
// Patterns are compiled once at load and matched with a match block of
// their own per call, so the shared list stays read-only.  Subjects and
// rules are 8-bit texts (latin1 connection); the comparison is binary-safe
// and ignores case only for ASCII letters.
#define PCRE2_CODE_UNIT_WIDTH 8

#include "queue/delivery_rules.h"

#include <pcre2.h>

#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "core/mysql_db.h"
#include "core/utils.h"

namespace {

// Log component and severity used when a rule fails to compile while loading.
constexpr int kLogComponent = 32;  // MSGQueue
constexpr int kLogWarning = 2;

// A NULL column arrives as a null pointer and gives 0; digits are read up to the first other
// character, so "12x" gives 12.
int ToInt(const char *text) { return text ? static_cast<int>(strtol(text, nullptr, 10)) : 0; }

std::string ToString(const char *text) { return text ? text : ""; }

// Only A to Z are folded, so latin1 bytes above 0x7f must match exactly even for caseless rules.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

// A port text: 1 to 65535 in plain decimal digits, else 0.
int ParsePort(std::string_view text) {
    // Five digits at most keeps port * 10 well inside int; "65536" passes this test and is refused
    // below, and "0" also yields 0, the failure value.
    if (text.empty() || text.size() > 5) return 0;
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        port = port * 10 + (c - '0');
    }
    return port <= 65535 ? port : 0;
}

// va_end runs on both paths, also when VPrintF throws, before the exception is passed on.
char *LogText(const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *text = nullptr;
    try {
        text = Core::Utils::VPrintF(format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return text;
}

}  // namespace

RelayServerInfo ParseRelayServerDescription(std::string_view description) {
    RelayServerInfo info;
    std::string_view server = description;
    const size_t at = description.find('@');
    if (at != std::string_view::npos) {
        const std::string_view credentials = description.substr(0, at);
        server = description.substr(at + 1);
        if (!credentials.empty()) {
            info.auth = true;
            const size_t colon = credentials.find(':');
            info.user = std::string(credentials.substr(0, colon));
            if (colon != std::string_view::npos)
                info.password = std::string(credentials.substr(colon + 1));
        }
    }
    const size_t colon = server.find(':');
    info.host = std::string(server.substr(0, colon));
    if (colon != std::string_view::npos) {
        const int port = ParsePort(server.substr(colon + 1));
        info.port = port != 0 ? port : 25;
    }
    return info;
}

void DeliveryRule::CodeDeleter::operator()(pcre2_code_8 *code) const { pcre2_code_free(code); }

DeliveryRule::DeliveryRule(int id_, int mailType, int ruleSubject, std::string rule_, int target_,
                           std::string targetParam, int flags_)
    : id(id_),
      mail_type(mailType),
      rule_subject(ruleSubject),
      rule(std::move(rule_)),
      target(target_),
      target_param(std::move(targetParam)),
      flags(flags_) {}

// The old pattern is dropped first, so a rule without kFlagRegex is matched by plain comparison in
// Matches.
void DeliveryRule::Compile() {
    compiled_.reset();
    if (!(flags & kFlagRegex)) return;
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    compiled_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rule.data()), rule.size(),
                                  (flags & kFlagCaseless) ? PCRE2_CASELESS : 0, &errorCode,
                                  &errorOffset, nullptr));
    if (compiled_) return;
    // An error code PCRE2 cannot describe leaves an empty message; the offset is still reported.
    PCRE2_UCHAR message[256];
    if (pcre2_get_error_message(errorCode, message, sizeof(message) / sizeof(message[0])) < 0)
        message[0] = 0;
    throw std::runtime_error("Failed to compile delivery rule " + std::to_string(id) + ": " +
                             reinterpret_cast<const char *>(message) + " (" +
                             std::to_string(errorOffset) + ")");
}

// An empty sender or recipient is matched as "<>", so a rule can name the null path; an unknown
// rule_subject leaves the subject empty.
bool DeliveryRule::Matches(const MSGQueueItem &item) const {
    std::string subject;
    switch (rule_subject) {
    case kSubjectRecipientDomain: subject = item.to_domain; break;
    case kSubjectSender: subject = item.from.empty() ? "<>" : item.from; break;
    case kSubjectRecipient: subject = item.to.empty() ? "<>" : item.to; break;
    default: break;
    }

    if (compiled_) {
        std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
            pcre2_match_data_create_from_pattern(compiled_.get(), nullptr),
            &pcre2_match_data_free);
        // If no match block can be allocated, the rule counts as not matching.
        if (!match) return false;
        // The match is unanchored, so a regex matches anywhere in the subject unless it anchors
        // itself; any negative result, error or no match, means no match.
        return pcre2_match(compiled_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                           subject.size(), 0, 0, match.get(), nullptr) >= 0;
    }
    if (flags & kFlagCaseless) return EqualsIgnoringCase(subject, rule);
    return subject == rule;
}

void DeliveryRule::ParseTargetRelayServer(RelayServerInfo &info) const {
    info = ParseRelayServerDescription(target_param);
}

// Rows come in pos order with the ID as tie-break, which fixes which rule FindMatch finds first.
DeliveryRules DeliveryRules::ReadFromDB(Core::MySQL_DB &connection) {
    Core::ResultPtr result = connection.Select(
        "SELECT `deliveryruleid`,`mail_type`,`rule_subject`,`rule`,`target`,`target_param`,"
        "`flags` FROM `vq60_krv_deliveryrules` ORDER BY `pos` ASC,`deliveryruleid` ASC");
    std::vector<DeliveryRule> rules;
    while (char **row = result->FetchRow()) {
        DeliveryRule rule(ToInt(row[0]), ToInt(row[1]), ToInt(row[2]), ToString(row[3]),
                          ToInt(row[4]), ToString(row[5]), ToInt(row[6]));
        try {
            rule.Compile();
        } catch (const std::runtime_error &e) {
            // A rule whose regex fails to compile is logged and left out; the remaining rules
            // still load.
            connection.Log(kLogComponent, kLogWarning, LogText("%s", e.what()));
            continue;
        }
        rules.push_back(std::move(rule));
    }
    return DeliveryRules(std::move(rules));
}

// First match wins; nullptr when no rule matches.
const DeliveryRule *DeliveryRules::FindMatch(const MSGQueueItem &item) const {
    for (const DeliveryRule &rule : rules_)
        if (rule.Matches(item)) return &rule;
    return nullptr;
}

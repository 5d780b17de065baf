// Delivery rules - administrator routes for queue entries, from the table
// vq60_krv_deliveryrules.
//
// A rule compares the recipient's domain, the sender or the recipient of an
// entry with a fixed text (exact, or ignoring case) or a regular expression
// and names the route the entry takes on a match: local delivery, a
// sendmail program, an SMTP relay or direct MX delivery.  The daemon loads
// the list once at start (DeliveryRules::ReadFromDB); workers ask it for
// the first matching rule (FindMatch) before delivering an entry.
//
// Ownership: a DeliveryRule owns its compiled pattern and frees it; the
// list owns its rules.  Both are move-only.  After loading the list is only
// read, and matching keeps no state, so any number of threads may match
// concurrently.
//
// Failure handling: a pattern that does not compile throws
// std::runtime_error from Compile(); while loading, that rule is logged
// (component 32, severity 2) and left out, and the others keep their
// order.  Database errors while loading propagate as Core::Exception.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "queue/queue_records.h"

typedef struct pcre2_real_code_8 pcre2_code_8;

namespace Core {
class MySQL_DB;
}

// Where an SMTP relay route sends mail: from the relay preferences or from
// a rule's target parameter.
struct RelayServerInfo {
    std::string host;
    int port = 25;
    bool auth = false;  // authenticate with AUTH LOGIN
    std::string user;
    std::string password;
};

// Parses "[user[:password]@]host[:port]": credentials end at the first "@"
// and are split at their first ":"; non-empty credentials switch auth on.
// The server part is split at its first ":"; a port that is not a decimal
// number from 1 to 65535 (empty, 0, junk, too large) gives 25.  An empty
// text gives an empty host, port 25 and no authentication.
RelayServerInfo ParseRelayServerDescription(std::string_view description);

class DeliveryRule {
public:
    // rule_subject values
    static constexpr int kSubjectRecipientDomain = 0;
    static constexpr int kSubjectSender = 1;
    static constexpr int kSubjectRecipient = 2;
    // target values
    static constexpr int kTargetLocal = 0;
    static constexpr int kTargetSendmail = 1;
    static constexpr int kTargetSMTPRelay = 2;
    static constexpr int kTargetDirectMX = 3;
    // flags bits
    static constexpr int kFlagCaseless = 1;
    static constexpr int kFlagRegex = 2;

    // A rule as stored; not compiled yet.
    DeliveryRule(int id, int mailType, int ruleSubject, std::string rule, int target,
                 std::string targetParam, int flags);
    DeliveryRule(DeliveryRule &&) noexcept = default;
    DeliveryRule &operator=(DeliveryRule &&) noexcept = default;
    DeliveryRule(const DeliveryRule &) = delete;
    DeliveryRule &operator=(const DeliveryRule &) = delete;

    // Drops any previous pattern; with kFlagRegex compiles `rule` (caseless
    // exactly with kFlagCaseless).  Throws std::runtime_error("Failed to
    // compile delivery rule <id>: <message> (<offset>)").
    void Compile();
    // The subject is the entry's to_domain (0), from (1) or to (2); an
    // empty sender or recipient counts as "<>"; any other rule_subject
    // compares an empty text.  A regular expression matches anywhere
    // unless it anchors itself; a plain rule must equal the whole subject,
    // byte for byte or ignoring ASCII case with kFlagCaseless.
    bool Matches(const MSGQueueItem &item) const;
    // `info` = the relay described by target_param (see
    // ParseRelayServerDescription); meaningful for kTargetSMTPRelay.
    void ParseTargetRelayServer(RelayServerInfo &info) const;

    bool IsCompiled() const { return compiled_ != nullptr; }

    int id;
    int mail_type;  // kept, not used in matching
    int rule_subject;
    std::string rule;
    int target;
    std::string target_param;  // sendmail path or relay description
    int flags;

private:
    struct CodeDeleter {
        void operator()(pcre2_code_8 *code) const;
    };
    std::unique_ptr<pcre2_code_8, CodeDeleter> compiled_;
};

class DeliveryRules {
public:
    DeliveryRules() = default;
    explicit DeliveryRules(std::vector<DeliveryRule> rules) : rules_(std::move(rules)) {}

    // All rules ordered by `pos` (then by id), each compiled; rules whose
    // pattern does not compile are logged on `connection` and left out.
    static DeliveryRules ReadFromDB(Core::MySQL_DB &connection);

    // The first rule in list order that matches `item`, or null.  The
    // pointer stays valid as long as the list.
    const DeliveryRule *FindMatch(const MSGQueueItem &item) const;

    const std::vector<DeliveryRule> &Rules() const { return rules_; }
    size_t Size() const { return rules_.size(); }

private:
    std::vector<DeliveryRule> rules_;
};

// Delivery rules: what a rule compares and how, loading in position order
// with broken patterns left out and logged, and relay descriptions.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "queue/delivery_rules.h"
#include "testdb.h"

using namespace krvtest;

namespace {

// Builds an item with only what the rules compare: sender, recipient and recipient domain. Its
// type is 1, the mail type that the position-20 rule of the database test is stored with.
MSGQueueItem Item(const std::string &from, const std::string &to, const std::string &toDomain) {
    MSGQueueItem item;
    item.type = 1;
    item.from = from;
    item.to = to;
    item.to_domain = toDomain;
    return item;
}

// Quotes text as an SQL string literal by doubling each backslash and single quote. The rule text
// \.com$ becomes '\\.com$', which the server stores as \.com$ again, as the check on the loaded
// relay rule expects.
std::string SqlText(const std::string &text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') out += c;
        out += c;
    }
    return out + "'";
}

// Each test gets its own throwaway database, a connection to it and a minimal configuration, and
// points the globals cfg and db at them for the code under test.
class DeliveryRulesDBTest : public ::testing::Test {
protected:
    void SetUp() override {
        tdb_ = std::make_unique<TestDatabase>("deliveryrules");
        conn_ = std::make_unique<Core::MySQL_DB>("localhost", tdb_->user.c_str(),
                                                 tdb_->password.c_str(), tdb_->name.c_str(),
                                                 tdb_->socket.c_str(), true);
        // From here config_ owns what MakeEmptyConfig returns; only the log level is set, and the
        // code under test reads it through cfg.
        config_.reset(Core::MakeEmptyConfig());
        config_->Add("loglevel", "15");
        cfg = config_.get();
        db = conn_.get();
    }
    // Clears the globals before the fixture's members, which own the objects those globals point
    // to, are destroyed.
    void TearDown() override {
        cfg = nullptr;
        db = nullptr;
    }
    // Inserts a rule and returns its id.
    int AddRule(int pos, int subject, const std::string &rule, int flags, int target = 0,
                const std::string &param = "", int mailType = 0) {
        // Values go in by position, so the column list and the string built after it must stay in
        // the same order. Only rule and target_param are text, and both pass through SqlText.
        tdb_->Exec("INSERT INTO vq60_krv_deliveryrules"
                   "(mail_type,rule_subject,rule,target,target_param,flags,pos) VALUES(" +
                   std::to_string(mailType) + "," + std::to_string(subject) + "," +
                   SqlText(rule) + "," + std::to_string(target) + "," + SqlText(param) + "," +
                   std::to_string(flags) + "," + std::to_string(pos) + ")");
        // Takes the highest id as the new rule's id. This holds only while ids grow with each
        // insert and nothing else writes the table during the test.
        return std::stoi(tdb_->Scalar("SELECT MAX(deliveryruleid) FROM vq60_krv_deliveryrules"));
    }

    // Declared first, so it is destroyed last and the database outlives the connection opened on
    // it.
    std::unique_ptr<TestDatabase> tdb_;
    std::unique_ptr<Core::MySQL_DB> conn_;
    std::unique_ptr<Core::Config> config_;
};

}  // namespace

// Flag bit 2 selects a regular expression and bit 1 ignoring case, so flags 3 is a caseless
// pattern. Subject 0 compares the recipient domain, 1 the sender and 2 the recipient.
TEST(DeliveryRule, MatchesBySubjectTextAndFlags) {
    const MSGQueueItem normal = Item("alice@sender.org", "bob@example.com", "example.com");
    const MSGQueueItem bounce = Item("", "bob@example.com", "example.com");
    const MSGQueueItem mixedCase = Item("Alice@Sender.org", "Bob@example.com", "example.com");
    struct {
        int subject;
        const char *rule;
        int flags;
        const MSGQueueItem &item;
        bool matches;
    } cases[] = {
        // Recipient domain, plain text: whole and exact, or ignoring case with flag 1.
        {0, "example.com", 0, normal, true},
        {0, "Example.COM", 0, normal, false},
        {0, "Example.COM", 1, normal, true},
        {0, "example.co", 0, normal, false},
        {0, "xample.com", 1, normal, false},
        {0, "e.ample.com", 0, normal, false},  // plain text is not a pattern
        // Sender and recipient; empty ones read "<>".
        {1, "alice@sender.org", 0, normal, true},
        {1, "bob@example.com", 0, normal, false},
        {2, "bob@example.com", 0, normal, true},
        {2, "alice@sender.org", 0, normal, false},
        {1, "<>", 0, bounce, true},
        {1, "<>", 0, normal, false},
        {1, "", 0, bounce, false},
        {2, "<>", 0, Item("a@b", "", ""), true},
        {1, "alice@sender.org", 0, mixedCase, false},
        {1, "alice@sender.org", 1, mixedCase, true},
        // Regular expressions: anywhere unless anchored, caseless with flag 1.
        {0, "ampl", 2, normal, true},
        {0, "^ample", 2, normal, false},
        {0, "\\.com$", 2, normal, true},
        {2, "^bob@", 2, mixedCase, false},
        {2, "^BOB@", 3, mixedCase, true},
        {2, "EXAMPLE\\.com", 3, normal, true},
        {1, "^<>$", 2, bounce, true},
        // Any other subject compares an empty text.
        {7, "example.com", 0, normal, false},
        {7, "", 0, normal, true},
    };
    // Each case builds a fresh rule (id first, flags last) and compiles it before matching, since
    // Compile is what prepares a pattern.
    for (auto &c : cases) {
        DeliveryRule rule(1, 0, c.subject, c.rule, 0, "", c.flags);
        rule.Compile();
        // Only regular-expression rules keep a compiled pattern; plain rules compile to nothing.
        EXPECT_EQ(rule.IsCompiled(), (c.flags & 2) != 0);
        EXPECT_EQ(rule.Matches(c.item), c.matches)
            << "subject " << c.subject << " rule \"" << c.rule << "\" flags " << c.flags
            << " item " << c.item.from << " -> " << c.item.to;
    }

    // Recompiling after a flag change drops the old pattern.
    DeliveryRule rule(5, 0, 0, "EXAMPLE", 0, "", 2);
    rule.Compile();
    // The pattern EXAMPLE is case-sensitive under flags 2, so it finds nothing in example.com.
    EXPECT_FALSE(rule.Matches(normal));
    rule.flags = 3;
    rule.Compile();
    EXPECT_TRUE(rule.Matches(normal));
    // Flags 1 turns the same text into a plain caseless rule that compares whole text, so
    // example.com no longer matches EXAMPLE, and no pattern is kept.
    rule.flags = 1;
    rule.Compile();
    EXPECT_FALSE(rule.IsCompiled());
    EXPECT_FALSE(rule.Matches(normal));
}

TEST(DeliveryRule, CompileFailureNamesRuleMessageAndOffset) {
    // Compile throws std::runtime_error naming the rule id and the regular-expression message,
    // with the offset in parentheses: 5 here, just past the five characters of ([a-z.
    DeliveryRule rule(42, 0, 0, "([a-z", 0, "", 2);
    try {
        rule.Compile();
        FAIL() << "compiled";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(),
                     "Failed to compile delivery rule 42: missing terminating ] for character "
                     "class (5)");
    }
    // A failed compile leaves no pattern behind.
    EXPECT_FALSE(rule.IsCompiled());
    // The same text as a plain rule is just text.
    DeliveryRule plain(43, 0, 0, "([a-z", 0, "", 0);
    EXPECT_NO_THROW(plain.Compile());
    // With subject 0 the text is compared whole with the recipient domain, which here is exactly
    // ([a-z.
    EXPECT_TRUE(plain.Matches(Item("", "x@([a-z", "([a-z")));
}

TEST(DeliveryRule, ParsesRelayDescriptions) {
    struct {
        const char *description;
        const char *host;
        int port;
        bool auth;
        const char *user, *password;
    } cases[] = {
        {"relay.example.net", "relay.example.net", 25, false, "", ""},
        {"relay.example.net:2525", "relay.example.net", 2525, false, "", ""},
        {"user@relay.example.net", "relay.example.net", 25, true, "user", ""},
        {"user:pa:ss@relay.example.net:587", "relay.example.net", 587, true, "user", "pa:ss"},
        {"user:@host", "host", 25, true, "user", ""},
        {"@host:26", "host", 26, false, "", ""},
        {"", "", 25, false, "", ""},
        {"host:", "host", 25, false, "", ""},
        {"host:0", "host", 25, false, "", ""},
        {"host:smtp", "host", 25, false, "", ""},
        {"host:25x", "host", 25, false, "", ""},
        {"host:70000", "host", 25, false, "", ""},
        {"host:-1", "host", 25, false, "", ""},
        {"host:65535", "host", 65535, false, "", ""},
    };
    // Descriptions take the form user:password@host:port, with the user part and the port
    // optional. The password is everything after the first colon, and an empty user means no
    // authentication. A port that is empty, zero, negative, not all digits or above 65535 falls
    // back to 25.
    for (auto &c : cases) {
        SCOPED_TRACE(c.description);
        // Only the target parameter varies between cases; id, subject, text and flags stay fixed.
        DeliveryRule rule(1, 0, 0, "x", DeliveryRule::kTargetSMTPRelay, c.description, 0);
        RelayServerInfo info{"stale", 9, true, "old", "old"};  // every field is replaced
        // The stale values in info show that each field, port 25 included, comes from the parse
        // and not from what info held before.
        rule.ParseTargetRelayServer(info);
        EXPECT_EQ(info.host, c.host);
        EXPECT_EQ(info.port, c.port);
        EXPECT_EQ(info.auth, c.auth);
        EXPECT_EQ(info.user, c.user);
        EXPECT_EQ(info.password, c.password);
    }
}

TEST_F(DeliveryRulesDBTest, LoadsInPositionOrderAndFirstMatchWins) {
    // Rules go in at positions 20, 10, 30 and 15. The loaded order relay, local, sendmail, bounces
    // can therefore come only from sorting by pos.
    const int sendmail = AddRule(20, 0, "example.com", 0, 1, "/usr/sbin/sendmail", 1);
    const int relay = AddRule(10, 0, "\\.com$", 2, 2, "u:p@relay.example.net:2525");
    const int bounces = AddRule(30, 1, "<>", 0, 3);
    const int local = AddRule(15, 2, "POSTMASTER@", 3, 0);

    DeliveryRules rules = DeliveryRules::ReadFromDB(*conn_);
    ASSERT_EQ(rules.Size(), 4u);
    EXPECT_EQ(rules.Rules()[0].id, relay);
    EXPECT_EQ(rules.Rules()[1].id, local);
    EXPECT_EQ(rules.Rules()[2].id, sendmail);
    EXPECT_EQ(rules.Rules()[3].id, bounces);
    // Checks that each column lands in the matching field, using the one rule with a non-zero mail
    // type and a path as its parameter.
    const DeliveryRule &sm = rules.Rules()[2];
    EXPECT_EQ(sm.mail_type, 1);
    EXPECT_EQ(sm.rule_subject, 0);
    EXPECT_EQ(sm.rule, "example.com");
    EXPECT_EQ(sm.target, 1);
    EXPECT_EQ(sm.target_param, "/usr/sbin/sendmail");
    EXPECT_EQ(sm.flags, 0);
    // Pattern rules arrive already compiled, and the backslash survives the round trip through
    // SqlText.
    EXPECT_TRUE(rules.Rules()[0].IsCompiled());
    EXPECT_EQ(rules.Rules()[0].rule, "\\.com$");

    struct {
        MSGQueueItem item;
        int rule;  // 0: none
    } cases[] = {
        {Item("a@b.org", "bob@example.com", "example.com"), relay},  // also matches pos 20
        {Item("", "postmaster@example.org", "example.org"), local},  // also matches pos 30
        {Item("", "bob@example.org", "example.org"), bounces},
        {Item("a@b.org", "bob@example.org", "example.org"), 0},
    };
    for (auto &c : cases) {
        // FindMatch returns the first matching rule in loaded order, or null, which the loop turns
        // into 0. The third item is a bounce to example.org: it fails the .com pattern, the
        // postmaster pattern and the example.com text, which leaves only the sender rule for <>.
        const DeliveryRule *match = rules.FindMatch(c.item);
        EXPECT_EQ(match ? match->id : 0, c.rule) << c.item.from << " -> " << c.item.to;
    }
    // Changing pos takes effect with the next load.
    tdb_->Exec("UPDATE vq60_krv_deliveryrules SET pos=5 WHERE deliveryruleid=" +
               std::to_string(sendmail));
    // The loaded set is a snapshot, so the new pos changes nothing until ReadFromDB runs again.
    // After the reload, sendmail at pos 5 comes before relay at 10.
    EXPECT_EQ(rules.FindMatch(cases[0].item)->id, relay);
    EXPECT_EQ(DeliveryRules::ReadFromDB(*conn_).FindMatch(cases[0].item)->id, sendmail);

    tdb_->Exec("DELETE FROM vq60_krv_deliveryrules");
    // An empty table loads as an empty set, not as an error.
    EXPECT_EQ(DeliveryRules::ReadFromDB(*conn_).Size(), 0u);
}

TEST_F(DeliveryRulesDBTest, BrokenPatternDropsOnlyItsRule) {
    // The broken rules at positions 1 and 3 are left out, and the other three keep their position
    // order.
    const int broken = AddRule(1, 0, "([a-z", 2, 2, "relay-a");
    const int plain = AddRule(2, 0, "example.com", 0, 2, "relay-b");
    // As a caseless pattern *bob fails at offset 0, because * has nothing to repeat. The same text
    // with flags 0 at position 5 is plain text and loads.
    const int alsoBroken = AddRule(3, 2, "*bob", 3, 2, "relay-c");
    const int regex = AddRule(4, 2, "^bob@", 2, 2, "relay-d");
    const int notRegex = AddRule(5, 2, "*bob", 0, 2, "relay-e");  // plain: fine

    DeliveryRules rules = DeliveryRules::ReadFromDB(*conn_);
    ASSERT_EQ(rules.Size(), 3u);
    EXPECT_EQ(rules.Rules()[0].id, plain);
    EXPECT_EQ(rules.Rules()[1].id, regex);
    EXPECT_EQ(rules.Rules()[2].id, notRegex);
    EXPECT_EQ(rules.FindMatch(Item("a@b", "bob@example.org", "example.org"))->id, regex);
    // Only the plain rule equals the recipient *bob exactly. The pattern ^bob@ does not match it,
    // and the domain rule sees an empty domain.
    EXPECT_EQ(rules.FindMatch(Item("a@b", "*bob", ""))->id, notRegex);
    EXPECT_EQ(rules.FindMatch(Item("a@b", "x@example.com", "example.com"))->id, plain);

    // There are exactly two log rows, one per dropped rule, and none for the rules that loaded.
    EXPECT_EQ(tdb_->Scalar("SELECT COUNT(*) FROM vq60_krv_logs"), "2");
    const std::string where = "iComponent=32 AND iSeverity=2 AND szEntry LIKE ";
    // The LIKE pattern lets the entry start with # and any text before the message; each message
    // carries its rule id and its offset.
    EXPECT_EQ(tdb_->Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE " + where +
                           "'#% - Failed to compile delivery rule " + std::to_string(broken) +
                           ": missing terminating ] for character class (5)'"),
              "1");
    EXPECT_EQ(tdb_->Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE " + where +
                           "'#% - Failed to compile delivery rule " + std::to_string(alsoBroken) +
                           ": quantifier does not follow a repeatable item (0)'"),
              "1");
}

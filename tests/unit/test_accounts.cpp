// Accounts on a real database: resolving addresses (users, aliases,
// workgroups, deleted accounts), sender addresses, local domains, blocked
// recipients, the sending limit, user and group settings and events; and
// the time and reverse-lookup helpers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <resolv.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>

#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "testdb.h"

using namespace krvtest;

namespace {

// Fixture giving each test a fresh "accounts" test database, a MySQL connection to it, an empty
// config installed as the global cfg, and a Utils object that queries through that connection.
class AccountsTest : public ::testing::Test {
protected:
    // The empty config is published through the global cfg before any test runs, because the Utils
    // methods read their settings from there rather than from config_ directly.
    void SetUp() override {
        conn_ = std::make_unique<Core::MySQL_DB>("localhost", tdb_.user.c_str(),
                                                 tdb_.password.c_str(), tdb_.name.c_str(),
                                                 tdb_.socket.c_str(), true);
        config_.reset(Core::MakeEmptyConfig());
        cfg = config_.get();
        u_.SetMySQLConnection(conn_.get());
    }
    // config_ is destroyed with the fixture, so cfg is cleared here; otherwise later tests would
    // see a dangling pointer to the freed config.
    void TearDown() override { cfg = nullptr; }

    // Declared before conn_, so it is constructed first and destroyed after the connection that
    // uses its credentials.
    TestDatabase tdb_{"accounts"};
    std::unique_ptr<Core::MySQL_DB> conn_;
    std::unique_ptr<Core::Config> config_;
    Core::Utils u_;
};

}  // namespace

TEST_F(AccountsTest, LookupUserResolvesUsersAliasesAndWorkgroups) {
    tdb_.Exec(
        "INSERT INTO vq60_users (id, email, gesperrt, gruppe) VALUES "
        "(2, 'gone@example.test', 'delete', 1), (3, 'owner@example.test', 'no', 1), "
        "(4, 'blocked@example.test', 'yes', 1), (5, 'deleted@example.test', 'delete', 1);"
        "INSERT INTO vq60_aliase (user, email, type) VALUES "
        "(3, 'gone@example.test', 2), (3, 'sendonly@example.test', 0), "
        "(5, 'old-alias@example.test', 6);"
        "INSERT INTO vq60_workgroups (id, email) VALUES (7, 'team@example.test')");
    // Expected results: a user id when a user is found, the negated id for a workgroup (team gives
    // -7), and 0 when nothing matches.
    struct {
        const char *address;
        bool includeDeleted;
        int want;
    } cases[] = {
        {"user@example.test", false, 1},
        {"USER@Example.Test", false, 1},       // the collation ignores case
        {"gone@example.test", false, 3},       // deleted user: the alias owner wins
        {"gone@example.test", true, 2},
        {"deleted@example.test", false, 0},
        {"deleted@example.test", true, 5},
        {"old-alias@example.test", false, 0},  // the alias owner is deleted
        {"old-alias@example.test", true, 5},
        {"blocked@example.test", false, 4},    // only "delete" hides an account
        {"sendonly@example.test", false, 0},   // the alias does not receive
        {"team@example.test", false, -7},
        {"nobody@example.test", false, 0},
        {"x' OR '1'='1", false, 0},
    };
    // The quote-laden address must match nothing, so it may not widen the query to every row.
    for (const auto &c : cases)
        EXPECT_EQ(u_.LookupUser(c.address, c.includeDeleted), c.want)
            << c.address << " includeDeleted=" << c.includeDeleted;

    // GetAlias returns the owner of an alias whatever its type, and -1 for an address that is only
    // a user's own address.
    EXPECT_EQ(u_.GetAlias("sendonly@example.test"), 3);  // any type
    EXPECT_EQ(u_.GetAlias("user@example.test"), -1);
}

// The user's own address is accepted, and so are aliases of type 2 and 0. A type 6 alias is
// refused. Matching ignores case but must cover the whole address, so a suffixed domain fails.
TEST_F(AccountsTest, SenderAddressIsOwnAddressOrConfirmedAlias) {
    tdb_.Exec("INSERT INTO vq60_users (id, email, gruppe) VALUES (3, 'owner@example.test', 1);"
              "INSERT INTO vq60_aliase (user, email, type) VALUES (3, 'alias@example.test', 2), "
              "(3, 'pending@example.test', 6), (3, 'out@example.test', 0)");
    struct {
        const char *address;
        bool want;
    } cases[] = {
        {"owner@example.test", true}, {"Owner@EXAMPLE.test", true},
        {"alias@example.test", true}, {"OUT@example.test", true},
        {"pending@example.test", false}, {"user@example.test", false},
        {"owner@example.test.evil", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(u_.IsValidSenderAddressForUser(3, c.address), c.want) << c.address;
}

// Group alias domains are lowercased in both modes, and '::' separates several of them. With
// user_alias_domains "1", the table domains and the domain of user 1's address are used,
// lowercased, together with the user's alias domain. With "0", the configured list is used with
// its case kept.
TEST_F(AccountsTest, LocalDomainsFromSettingOrTableWithAliasDomains) {
    tdb_.Exec("INSERT INTO vq60_domains (domain) VALUES ('Upper.Test');"
              "INSERT INTO vq60_gruppen (id, saliase) VALUES (2, 'Group.Alias::second.alias');"
              "UPDATE vq60_users SET saliase = 'User.Alias' WHERE id = 1");
    struct {
        const char *userAliasDomains;
        std::set<std::string> want;
    } cases[] = {
        {"0", {"Config.Test", "other.test", "group.alias", "second.alias"}},
        {"1", {"example.test", "upper.test", "group.alias", "second.alias", "user.alias"}},
    };
    for (const auto &c : cases) {
        config_.reset(Core::MakeEmptyConfig());
        cfg = config_.get();
        // The empty pieces from '::' and the trailing ':' must not show up as domains.
        config_->Add("domains", "Config.Test::other.test:");
        config_->Add("user_alias_domains", c.userAliasDomains);
        // The stale entry must be gone afterwards, because GetLocalDomains replaces the set's
        // contents instead of adding to them.
        std::set<std::string> domains{"stale.test"};
        u_.GetLocalDomains(domains);
        EXPECT_EQ(domains, c.want) << "user_alias_domains=" << c.userAliasDomains;
    }
}

TEST_F(AccountsTest, BlockedRecipientPatterns) {
    // Patterns are separated by ':' with the whitespace around each one trimmed. '*' stands for
    // one or more characters, every other character is literal, and matching ignores case but
    // covers the whole address.
    config_->Add("blocked", "*@blocked.test: Exact@x.test\t:a.b*c@dots.test:");
    struct {
        std::string address;
        bool want;
        std::string trimmed;
    } cases[] = {
        {"someone@blocked.test", true, "someone@blocked.test"},
        {" SomeOne@BLOCKED.Test\r\n", true, "SomeOne@BLOCKED.Test"},
        {"@blocked.test", false, "@blocked.test"},  // "*" needs one character
        {"someone@blocked.test.evil", false, "someone@blocked.test.evil"},
        {"someone@notblocked.test", false, "someone@notblocked.test"},
        {"exact@X.TEST", true, "exact@X.TEST"},
        {"a.bXYc@dots.test", true, "a.bXYc@dots.test"},
        {"aXbYc@dots.test", false, "aXbYc@dots.test"},  // "." is literal
        {"", false, ""},  // the empty piece blocks nothing
    };
    for (auto &c : cases) {
        // IsRecipientBlocked trims the caller's string in place, removing spaces and CR/LF but
        // keeping the original case.
        std::string address = c.address;
        EXPECT_EQ(u_.IsRecipientBlocked(address), c.want) << c.address;
        EXPECT_EQ(address, c.trimmed);
    }

    // An empty blocked setting must block nothing, not even through its single empty piece.
    config_.reset(Core::MakeEmptyConfig());
    cfg = config_.get();
    config_->Add("blocked", "");
    std::string address = "someone@blocked.test";
    EXPECT_FALSE(u_.IsRecipientBlocked(address));
}

TEST_F(AccountsTest, SendingLimitAtItsBoundaries) {
    // User 1 sent 6 recipients within the last hour; older rows and other
    // users do not count.
    tdb_.Exec("INSERT INTO vq60_sendstats (userid, recipients, time) VALUES "
              "(1, 4, UNIX_TIMESTAMP() - 600), (1, 2, UNIX_TIMESTAMP() - 3540), "
              "(1, 100, UNIX_TIMESTAMP() - 3660), (2, 50, UNIX_TIMESTAMP())");
    // Worked numbers: 6 already sent plus 5 is 11, which is over the limit of 10 and refused. 6
    // plus 4 is exactly 10, which is allowed, so the limit is inclusive. Zero recipients are
    // refused. A limit or window of 0 allows the message and reports 0 sent.
    struct {
        int recipients, maxRecipients, minutes;
        bool want;
        int alreadySent;
    } cases[] = {
        {5, 10, 60, false, 6}, {4, 10, 60, true, 6},
        {0, 10, 60, false, 0}, {1, 0, 60, true, 0}, {1, 10, 0, true, 0},
        {5, 10, 2, true, 0},   // only rows of the last two minutes
    };
    for (const auto &c : cases) {
        int sent = -1;
        EXPECT_EQ(u_.MaySendMail(1, c.recipients, c.maxRecipients, c.minutes, &sent), c.want)
            << c.recipients << " of " << c.maxRecipients << " in " << c.minutes;
        EXPECT_EQ(sent, c.alreadySent);
    }

    // A message above the limit is refused before any query.
    conn_->TempClose();
    int sent = -1;
    EXPECT_FALSE(u_.MaySendMail(1, 11, 10, 60, &sent));
    EXPECT_EQ(sent, 0);
    EXPECT_TRUE(conn_->IsClosed());

    // Recorded messages count at once; fewer than one recipient counts as one.
    unsigned long id = u_.AddSendStat(1, 0);
    EXPECT_GT(id, 0u);
    EXPECT_EQ(tdb_.Scalar("SELECT CONCAT(userid, '/', recipients, '/', "
                          "ABS(time - UNIX_TIMESTAMP()) < 5) FROM vq60_sendstats "
                          "WHERE sendstatid = " + std::to_string(id)),
              "1/1/1");
    u_.AddSendStat(1, 2);
    // Rows of 1 and 2 recipients were just added, so 6 + 3 = 9 are already sent. One more
    // recipient reaches 10 and is allowed, while two would make 11 and are refused.
    EXPECT_TRUE(u_.MaySendMail(1, 1, 10, 60, &sent));
    EXPECT_EQ(sent, 9);
    EXPECT_FALSE(u_.MaySendMail(1, 2, 10, 60, &sent));
}

TEST_F(AccountsTest, UserPrefsGroupOptionsAndEvents) {
    // The preference for user 2 and the option stored under module Other must not leak into user
    // 1's results.
    tdb_.Exec("INSERT INTO vq60_userprefs (userid, `key`, value) VALUES (1, 'imapLimit', '50'), "
              "(2, 'pop3Folders', 'x');"
              "INSERT INTO vq60_groupoptions (gruppe, module, `key`, value) VALUES "
              "(1, 'KorvaneAdmin', 'ftp', '1'), (1, 'Other', 'smtp_sendercheck', 'yes'), "
              "(2, 'KorvaneAdmin', 'smtp_sendercheck', 'no')");
    EXPECT_EQ(u_.GetUserPref(1, "imapLimit", "0"), "50");
    EXPECT_EQ(u_.GetUserPref(1, "pop3Folders", "dflt"), "dflt");
    // A key containing a quote must still yield the default rather than a query error.
    EXPECT_EQ(u_.GetUserPref(1, "it's", "dflt"), "dflt");
    EXPECT_EQ(u_.GetGroupOption(1, "ftp", "0"), "1");
    // The caller's default of "1" is not returned here: this key is expected to come back as "0".
    EXPECT_EQ(u_.GetGroupOption(1, "require_weblogin", "1"), "0");
    // Only module KorvaneAdmin rows for the user's own group count, so neither the Other module
    // row nor group 2's row applies.
    EXPECT_EQ(u_.GetGroupOption(1, "smtp_sendercheck", "dflt"), "dflt");  // other module, group
    // The first argument is a user id, and an unknown user yields the default.
    EXPECT_EQ(u_.GetGroupOption(99, "ftp", "dflt"), "dflt");               // no such user

    // The fields are stored in argument order, and the negative first parameter is kept as it is.
    u_.PostEvent(1, 4, -2, 17);
    EXPECT_EQ(tdb_.Scalar("SELECT CONCAT(userid, ',', type, ',', param1, ',', param2) "
                          "FROM vq60_krv_eventqueue"),
              "1,4,-2,17");
}

// The output is an RFC 2822-style date in UTC. 1700000000 seconds works out to Tuesday, 14 Nov
// 2023, 22:13:20.
TEST(MailTime, TimeToStringIsUTCWithEnglishNames) {
    EXPECT_EQ(Core::Utils::TimeToString(0), "Thu, 01 Jan 1970 00:00:00 +0000");
    EXPECT_EQ(Core::Utils::TimeToString(1700000000), "Tue, 14 Nov 2023 22:13:20 +0000");
}

// The offset is encoded as hours times 100 plus minutes: +5:30 gives 530 and +5:45 gives 545.
// Etc/GMT+3 is three hours behind UTC, so it gives -300.
TEST(MailTime, TimeZoneFollowsTZ) {
    // TZ is process-wide, so it is saved here and restored afterwards with tzset, keeping later
    // tests unaffected.
    const char *saved = getenv("TZ");
    std::string savedTZ = saved ? saved : "";
    Core::Utils u;
    struct {
        const char *tz;
        int want;
    } cases[] = {
        {"Asia/Kolkata", 530}, {"Etc/GMT+3", -300}, {"America/Sao_Paulo", -300},
        {"Asia/Kathmandu", 545}, {"UTC", 0},
    };
    for (const auto &c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        EXPECT_EQ(u.GetTimeZone(), c.want) << c.tz;
    }
    if (saved)
        setenv("TZ", savedTZ.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(ReverseDNS, LoopbackResolvesOthersReturnThemselves) {
    // Keep the lookups on this host: the only name server is a loopback
    // address where nothing answers, so names come from /etc/hosts alone.
    res_init();
    // Overriding _res after res_init limits the resolver to one server that never answers. A
    // single one-second retry keeps each failed lookup short.
    _res.nscount = 1;
    _res.nsaddr_list[0].sin_family = AF_INET;
    _res.nsaddr_list[0].sin_port = htons(53);
    inet_pton(AF_INET, "127.0.0.1", &_res.nsaddr_list[0].sin_addr);
    _res.retrans = 1;
    _res.retry = 1;

    Core::Utils u;
    bool resolved = false;
    EXPECT_STREQ(u.GetHostByAddr("127.0.0.1", &resolved), "localhost");
    EXPECT_TRUE(resolved);
    // Addresses with no hosts entry, or ones that cannot be parsed, return the caller's own
    // pointer and clear resolved.
    for (const char *address : {"127.0.0.2", "::2", "not-an-address", "1:2:x::"}) {
        resolved = true;
        const char *answer = u.GetHostByAddr(address, &resolved);
        EXPECT_EQ(answer, address);  // the argument itself, not a copy
        EXPECT_FALSE(resolved) << address;
    }
}

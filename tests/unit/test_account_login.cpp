// The login of every service on a real database: which account a login
// names, why it fails (password, account state, group permission), what
// the account brings along (user row, group limits and options, read in
// one statement), the web-login rule, and the traces a login leaves
// (last-login stamps, failban types).
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "core/account.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/ipaddress.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "testdb.h"

using namespace krvtest;
using Core::AccountKey;
using Core::LoginService;
using Core::LoginStatus;

namespace {

// Gives each status a name, so an EXPECT_STREQ failure prints words instead of numbers. "?" covers
// a value outside the listed cases.
const char *Name(LoginStatus s) {
    switch (s) {
    case LoginStatus::Ok: return "Ok";
    case LoginStatus::UnknownAccount: return "UnknownAccount";
    case LoginStatus::WrongPassword: return "WrongPassword";
    case LoginStatus::Inactive: return "Inactive";
    case LoginStatus::ServiceDenied: return "ServiceDenied";
    }
    return "?";
}

// Each test gets a fresh database with the seed plus SetUp's rows, one connection, and the globals
// cfg, db and utils pointing at the fixture's objects.
class AccountLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Group 1 (seed) allows every service, FTP through its option;
        // group 2 only IMAP; group 3 has the FTP option switched off; user
        // 8's group does not exist.  Every password is "secret" except
        // user 7's, whose address is also an alias of user 1.
        tdb_.Exec(
            "INSERT INTO vq60_gruppen (id, pop3, imap, smtp) VALUES (2, 'no', 'yes', 'no'), "
            "(3, 'yes', 'yes', 'yes');"
            "INSERT INTO vq60_groupoptions (gruppe, module, `key`, value) VALUES "
            "(1, 'KorvaneAdmin', 'ftp', '1'), (2, 'Other', 'ftp', '1'), "
            "(3, 'KorvaneAdmin', 'ftp', '0');"
            "INSERT INTO vq60_users (id, email, gruppe, locked, gesperrt) VALUES "
            "(2, 'imaponly@example.test', 2, 'no', 'no'), "
            "(3, 'locked@example.test', 1, 'yes', 'no'), "
            "(4, 'blocked@example.test', 1, 'no', 'yes'), "
            "(5, 'deleted@example.test', 1, 'no', 'delete'), "
            "(6, 'noftp@example.test', 3, 'no', 'no'), (7, 'shared@example.test', 1, 'no', 'no'), "
            "(8, 'nogroup@example.test', 99, 'no', 'no');"
            "INSERT INTO vq60_aliase (user, email, type) VALUES (1, 'alias@example.test', 2), "
            "(1, 'shared@example.test', 2), (1, 'sendonly@example.test', 0);"
            "UPDATE vq60_users SET passwort_salt = CONCAT('salt', id);"
            "UPDATE vq60_users SET passwort = MD5(CONCAT(MD5(IF(id = 7, 'other', 'secret')), "
            "passwort_salt))");
        // The same connection serves Authenticate and SessionCounter, which is what lets a session
        // counter measure the login's own statements.
        conn_ = std::make_unique<Core::MySQL_DB>("localhost", tdb_.user.c_str(),
                                                 tdb_.password.c_str(), tdb_.name.c_str(),
                                                 tdb_.socket.c_str(), true);
        config_.reset(Core::MakeEmptyConfig());
        // The schema facts as start-up derives them for this schema.
        for (const char *key :
             {"salted_passwords", "enable_lodestore", "user_space_add", "enable_sendstats"})
            config_->Add(key, "1");
        config_->Add("loglevel", "15");
        // cfg, db and utils are globals that the code under test reads. TearDown sets them back to
        // null, so nothing points at a fixture that is gone.
        cfg = config_.get();
        db = conn_.get();
        u_.SetMySQLConnection(conn_.get());
        utils = &u_;
    }
    void TearDown() override {
        cfg = nullptr;
        db = nullptr;
        utils = nullptr;
    }

    // Reads a per-session status counter over conn_, so it counts only this connection's
    // statements. Returns -1 when no row or no value comes back.
    long SessionCounter(const char *name) {
        Core::ResultPtr res = conn_->Select("SHOW SESSION STATUS LIKE '%q'", name);
        char **row = res ? res->FetchRow() : nullptr;
        return row && row[1] ? atol(row[1]) : -1;
    }

    // Constructed and dropped with each test's fixture, so rows written by one test never reach
    // another.
    TestDatabase tdb_{"login"};
    std::unique_ptr<Core::MySQL_DB> conn_;
    std::unique_ptr<Core::Config> config_;
    // A value member, so utils points at it only while the test runs.
    Core::Utils u_;
};

}  // namespace

// Each row gives service, key, password, expected status and account id. Every failed login must
// leave id 0, and quoted text in a password or key must fail like any other wrong value.
TEST_F(AccountLoginTest, WhoLogsInAndWhyOthersDoNot) {
    struct {
        LoginService service;
        AccountKey key;
        const char *password;
        LoginStatus want;
        int wantId;
    } cases[] = {
        {LoginService::POP3, AccountKey::Id(1), "secret", LoginStatus::Ok, 1},
        {LoginService::POP3, AccountKey::Id(1), "Secret", LoginStatus::WrongPassword, 0},
        {LoginService::POP3, AccountKey::Id(1), "", LoginStatus::WrongPassword, 0},
        {LoginService::POP3, AccountKey::Id(1), "x') OR ('1'='1", LoginStatus::WrongPassword, 0},
        {LoginService::POP3, AccountKey::Id(99), "secret", LoginStatus::UnknownAccount, 0},
        {LoginService::POP3, AccountKey::Id(0), "secret", LoginStatus::UnknownAccount, 0},
        {LoginService::SMTP, AccountKey::Address("nobody@example.test"), "secret",
         LoginStatus::UnknownAccount, 0},
        // Account states: locked, blocked, marked for deletion.  A wrong
        // password is reported before the state.
        {LoginService::IMAP, AccountKey::Id(3), "secret", LoginStatus::Inactive, 0},
        {LoginService::SMTP, AccountKey::Id(4), "secret", LoginStatus::Inactive, 0},
        {LoginService::FTP, AccountKey::Id(5), "secret", LoginStatus::Inactive, 0},
        {LoginService::POP3, AccountKey::Id(3), "wrong", LoginStatus::WrongPassword, 0},
        // Group permissions.
        {LoginService::IMAP, AccountKey::Id(2), "secret", LoginStatus::Ok, 2},
        {LoginService::POP3, AccountKey::Id(2), "secret", LoginStatus::ServiceDenied, 0},
        {LoginService::SMTP, AccountKey::Id(2), "secret", LoginStatus::ServiceDenied, 0},
        {LoginService::FTP, AccountKey::Id(2), "secret", LoginStatus::ServiceDenied, 0},  // other module
        {LoginService::FTP, AccountKey::Id(6), "secret", LoginStatus::ServiceDenied, 0},  // option 0
        {LoginService::FTP, AccountKey::Id(1), "secret", LoginStatus::Ok, 1},
        {LoginService::POP3, AccountKey::Id(8), "secret", LoginStatus::ServiceDenied, 0},
        // Addresses and aliases.
        {LoginService::SMTP, AccountKey::Address("USER@example.test"), "secret", LoginStatus::Ok, 1},
        {LoginService::SMTP, AccountKey::Address("alias@example.test"), "secret",
         LoginStatus::UnknownAccount, 0},
        {LoginService::IMAP, AccountKey::AddressOrAlias("Alias@Example.Test"), "secret",
         LoginStatus::Ok, 1},
        {LoginService::IMAP, AccountKey::AddressOrAlias("sendonly@example.test"), "secret",
         LoginStatus::Ok, 1},  // any alias type names its owner
        // The address wins where it passes; otherwise the alias owner may.
        {LoginService::IMAP, AccountKey::AddressOrAlias("shared@example.test"), "other",
         LoginStatus::Ok, 7},
        {LoginService::IMAP, AccountKey::AddressOrAlias("shared@example.test"), "secret",
         LoginStatus::Ok, 1},
        {LoginService::IMAP, AccountKey::AddressOrAlias("shared@example.test"), "neither",
         LoginStatus::WrongPassword, 0},
        {LoginService::IMAP, AccountKey::AddressOrId("shared@example.test", 1), "other",
         LoginStatus::Ok, 7},
        {LoginService::IMAP, AccountKey::AddressOrAlias("x' OR '1'='1"), "secret",
         LoginStatus::UnknownAccount, 0},
    };
    // Statuses compare by name, and the message names the service, key and password of the failing
    // case.
    for (const auto &c : cases) {
        Core::LoginResult r = Core::Authenticate(*conn_, c.service, c.key, c.password);
        EXPECT_STREQ(Name(r.status), Name(c.want))
            << "service " << static_cast<int>(c.service) << ", id " << c.key.id << ", '"
            << c.key.address << "', " << c.password;
        EXPECT_EQ(r.account.id, c.wantId) << c.key.id << " '" << c.key.address << "'";
    }
    // None of the logins above may write to vq60_krv_logs.
    EXPECT_EQ(tdb_.Scalar("SELECT COUNT(*) FROM vq60_krv_logs"), "0");  // nothing logged
}

TEST_F(AccountLoginTest, AccountCarriesItsRowGroupAndOptionsFromOneStatement) {
    tdb_.Exec("UPDATE vq60_users SET lastlogin = 1000, last_pop3 = 2000, last_imap = 3000, "
              "today_sent = 4, today_key = '010224', mailbox_generation = 5, "
              "mailbox_structure_generation = 6, mailspace_add = 7, storage_node = 0 WHERE id = 1;"
              "UPDATE vq60_gruppen SET send_limit = 10, send_limit_count = 11, "
              "send_limit_time = 12 WHERE id = 1;"
              "INSERT INTO vq60_groupoptions (gruppe, module, `key`, value) VALUES "
              "(1, 'KorvaneAdmin', 'minpop3', '60'), (1, 'KorvaneAdmin', 'smtp_sendercheck', ''), "
              "(1, 'Other', 'smtplimit_count', '5'), (3, 'KorvaneAdmin', 'smtplimit_time', '9')");

    // The Com_select difference taken around Authenticate must be exactly 1: row, group limits and
    // options come from one SELECT.
    const long selectsBefore = SessionCounter("Com_select");
    Core::LoginResult r =
        Core::Authenticate(*conn_, LoginService::POP3, AccountKey::Id(1), "secret");
    EXPECT_EQ(SessionCounter("Com_select") - selectsBefore, 1);
    ASSERT_TRUE(r.ok());

    const Core::Account &a = r.account;
    EXPECT_EQ(a.email, "user@example.test");
    EXPECT_EQ(a.groupId, 1);
    EXPECT_EQ(a.lastWebLogin, 1000);
    EXPECT_EQ(a.lastPOP3, 2000);
    EXPECT_EQ(a.lastIMAP, 3000);
    EXPECT_EQ(a.todaySent, 4);
    EXPECT_EQ(a.todayKey, "010224");
    EXPECT_EQ(a.mailboxGeneration, 5);
    EXPECT_EQ(a.mailboxStructureGeneration, 6);
    EXPECT_EQ(a.mailspaceAdd, 7);
    EXPECT_EQ(a.storageNode, 0);
    // These three come from the seed's group 1, which this test leaves as is.
    EXPECT_EQ(a.storage, 104857600);  // the seed's group
    EXPECT_EQ(a.sizeLimit, 26214400);
    EXPECT_EQ(a.maxRecipients, 50);
    EXPECT_EQ(a.sendLimitCount, 11);  // with send statistics
    EXPECT_EQ(a.sendLimitMinutes, 12);
    EXPECT_TRUE(a.mayPOP3 && a.mayIMAP && a.maySMTP && a.mayFTP);

    // Only the group's own "KorvaneAdmin" options; keys compare as the
    // database compares them, without regard to case.
    EXPECT_EQ(a.Option("minpop3", "0"), "60");
    EXPECT_EQ(a.Option("MinPOP3", "0"), "60");
    EXPECT_EQ(a.Option("require_weblogin", "1"), "0");  // the seed's
    EXPECT_EQ(a.Option("smtp_sendercheck", "dflt"), "");  // present but empty
    EXPECT_EQ(a.Option("smtplimit_count", "dflt"), "dflt");
    EXPECT_EQ(a.Option("smtplimit_time", "dflt"), "dflt");
    // Four options: ftp from SetUp, minpop3 and smtp_sendercheck from above, and the seed's
    // require_weblogin. The 'Other' module row and group 3's row stay out.
    EXPECT_EQ(a.options.size(), 4u);

    // Without send statistics the daily base is read instead; without
    // the optional columns their fields stay 0.
    config_.reset(Core::MakeEmptyConfig());
    config_->Add("salted_passwords", "1");
    cfg = config_.get();
    // Set to 3, so the 0 expected below can only mean the field was not read.
    tdb_.Exec("UPDATE vq60_users SET storage_node = 3 WHERE id = 1");
    r = Core::Authenticate(*conn_, LoginService::SMTP, AccountKey::Id(1), "secret");
    ASSERT_TRUE(r.ok());
    // 10 is the send_limit set above, while send_limit_count (11) now reads as 0.
    EXPECT_EQ(r.account.sendLimit, 10);
    EXPECT_EQ(r.account.sendLimitCount, 0);
    EXPECT_EQ(r.account.storageNode, 0);
    EXPECT_EQ(r.account.mailspaceAdd, 0);
}

// No fixture: each Account is filled by hand, so no database is involved.
TEST(AccountWebLogin, RequirementFollowsTheGroupOptions) {
    const time_t now = 1700000000;
    struct {
        const char *require, *days;  // null: the group has no such option
        long lastWebLogin;
        bool want;
    } cases[] = {
        {nullptr, nullptr, 0, false},  // required by default, never logged in
        {nullptr, nullptr, 1, true},
        {"1", "2", now - 2 * 86400, true},  // exactly at the limit
        {"1", "2", now - 2 * 86400 - 1, false},
        {"1", "0", 1, true},
        {"1", "-3", 1, true},
        {"0", "2", 0, true},
        {"yes", nullptr, 0, true},  // only "1" requires it
    };
    // Worked example from the cases: with two days, now - 172800 passes and one second earlier
    // fails, so the limit is inclusive. With require "0" or "yes", even a last web login of 0
    // passes.
    for (const auto &c : cases) {
        Core::Account a;
        // A null field leaves the key out of the map entirely, which differs from an empty value.
        if (c.require) a.options["require_weblogin"] = c.require;
        if (c.days) a.options["weblogin_interval"] = c.days;
        a.lastWebLogin = c.lastWebLogin;
        EXPECT_EQ(a.MeetsWebLoginRequirement(now), c.want)
            << (c.require ? c.require : "-") << "/" << (c.days ? c.days : "-") << "/"
            << c.lastWebLogin;
    }
}

// Only the name is resolved. Password and account state are checked later, so the locked account
// still comes back.
TEST_F(AccountLoginTest, UserCommandFindsAddressOrAliasOwner) {
    struct {
        const char *name;
        int wantId;
        const char *wantEmail;
    } cases[] = {
        {"user@example.test", 1, "user@example.test"},
        {"ALIAS@example.test", 1, "user@example.test"},
        {"sendonly@example.test", 1, "user@example.test"},
        {"shared@example.test", 7, "shared@example.test"},  // the address wins
        {"locked@example.test", 3, "locked@example.test"},   // the state is PASS's business
        {"nobody@example.test", 0, nullptr},
        {"x' OR '1'='1", 0, nullptr},
    };
    for (const auto &c : cases) {
        // An empty optional means no account matched. Otherwise id and email are the owner's, not
        // the alias used.
        std::optional<Core::AccountName> found = Core::FindLoginAccount(*conn_, c.name);
        if (!c.wantEmail) {
            EXPECT_FALSE(found) << c.name;
            continue;
        }
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(found->id, c.wantId) << c.name;
        EXPECT_EQ(found->email, c.wantEmail) << c.name;
    }
}

TEST_F(AccountLoginTest, LoginStampsAndFailbanTypesPerService) {
    // User 2 is stamped once under each of the four services.
    for (LoginService s : {LoginService::POP3, LoginService::IMAP, LoginService::SMTP, LoginService::FTP})
        Core::RecordLogin(*conn_, s, 2);
    // POP3, IMAP and SMTP have columns in vq60_users. Each stamp must be within 5 seconds of now,
    // which gives "111".
    EXPECT_EQ(tdb_.Scalar("SELECT CONCAT(ABS(last_pop3 - UNIX_TIMESTAMP()) < 5, "
                          "ABS(last_imap - UNIX_TIMESTAMP()) < 5, ABS(last_smtp - UNIX_TIMESTAMP()) < 5) "
                          "FROM vq60_users WHERE id = 2"),
              "111");
    // FTP has no column in vq60_users and is stamped as the krv_last_ftp user preference instead.
    EXPECT_EQ(tdb_.Scalar("SELECT ABS(value - UNIX_TIMESTAMP()) < 5 FROM vq60_userprefs "
                          "WHERE userid = 2 AND `key` = 'krv_last_ftp'"),
              "1");
    // Only user 2's row was stamped.
    EXPECT_EQ(tdb_.Scalar("SELECT COUNT(*) FROM vq60_users WHERE last_pop3 > 0"), "1");

    config_->Add("failban_types", "15");
    config_->Add("failban_time", "600");
    config_->Add("failban_attempts", "2");
    config_->Add("failban_bantime", "600");
    const Core::IPAddress peer("192.0.2.7");
    EXPECT_FALSE(Core::ReportFailedLogin(LoginService::POP3, peer));
    EXPECT_TRUE(Core::ReportFailedLogin(LoginService::FTP, peer));  // POP3's type: the second failure
    EXPECT_FALSE(Core::ReportFailedLogin(LoginService::IMAP, peer));
    EXPECT_FALSE(Core::ReportFailedLogin(LoginService::SMTP, peer));
    // Worked example: POP3 and FTP both count under type 1, which reaches 2 attempts, and that is
    // why the FTP report returned true. IMAP (type 2) and SMTP (type 4) have one attempt each.
    EXPECT_EQ(tdb_.Scalar("SELECT GROUP_CONCAT(type, ':', attempts ORDER BY type) FROM vq60_krv_failban"),
              "1:2,2:1,4:1");
}

// The password check shared by every login, with salted digests and with a
// users table without the salt column: the password, the account states,
// the group permission of each service, and how the account is named.
#include <gtest/gtest.h>

#include <memory>

#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "testdb.h"

using namespace krvtest;
using Core::LoginService;

namespace {

// Parameter: salted passwords.
class PasswordCheckTest : public ::testing::TestWithParam<bool> {
protected:
    // Every user gets the digest of "secret". With salt, that digest is MD5 of MD5('secret')
    // followed by "salt" and the user id. Without salt, it is plain MD5('secret'), and the salt
    // column is removed entirely. The salt must be filled before the salted digest is computed
    // from it.
    void SetUp() override {
        const bool salted = GetParam();
        // Group 1 (seed) allows everything and FTP; group 2 only IMAP;
        // group 3 has the FTP option switched off.
        std::string sql =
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
            "(6, 'noftp@example.test', 3, 'no', 'no'), (7, 'shared@example.test', 1, 'no', 'no');"
            "INSERT INTO vq60_aliase (user, email, type) VALUES (1, 'alias@example.test', 2), "
            "(1, 'shared@example.test', 2);"
            "UPDATE vq60_users SET passwort_salt = CONCAT('salt', id);";
        if (salted) {
            sql += "UPDATE vq60_users SET passwort = MD5(CONCAT(MD5('secret'), passwort_salt))";
        } else {
            sql += "ALTER TABLE vq60_users DROP COLUMN passwort_salt;"
                   "UPDATE vq60_users SET passwort = MD5('secret')";
        }
        // One Exec runs the whole multi-statement script before the connection under test is
        // opened.
        tdb_.Exec(sql);
        conn_ = std::make_unique<Core::MySQL_DB>("localhost", tdb_.user.c_str(),
                                                 tdb_.password.c_str(), tdb_.name.c_str(),
                                                 tdb_.socket.c_str(), true);
        config_.reset(Core::MakeEmptyConfig());
        // The setting always matches the shape of the table built above.
        config_->Add("salted_passwords", salted ? "1" : "0");
        // A high log level, so that the test checking that nothing is logged proves something.
        config_->Add("loglevel", "15");
        cfg = config_.get();
        u_.SetMySQLConnection(conn_.get());
    }
    void TearDown() override { cfg = nullptr; }

    // As a member, the test database is created with the fixture, before SetUp runs.
    TestDatabase tdb_{"password"};
    std::unique_ptr<Core::MySQL_DB> conn_;
    std::unique_ptr<Core::Config> config_;
    Core::Utils u_;
};

}  // namespace

// The expected value is the matched user id, or 0 for a refusal. The password is case-sensitive,
// and an empty or null password fails. Addresses match regardless of case. An alias counts only
// together with its owner's id. An address that belongs to another user gives that user's id: 7,
// not 1. User 2 gets IMAP but neither POP3 nor SMTP. FTP needs the option set to 1 for the
// KorvaneAdmin module.
TEST_P(PasswordCheckTest, PasswordAccountAndService) {
    struct {
        LoginService service;
        int userId;
        const char *email, *password;
        int want;
    } cases[] = {
        {LoginService::POP3, 1, nullptr, "secret", 1},
        {LoginService::POP3, 1, nullptr, "Secret", 0},
        {LoginService::POP3, 1, nullptr, "", 0},
        {LoginService::POP3, 1, nullptr, nullptr, 0},
        {LoginService::POP3, 1, nullptr, "x') OR ('1'='1", 0},
        {LoginService::POP3, 0, nullptr, "secret", 0},
        // Named by id, the address is not consulted.
        {LoginService::SMTP, 2, "user@example.test", "secret", 0},
        {LoginService::SMTP, 0, "USER@example.test", "secret", 1},
        {LoginService::SMTP, 0, "nobody@example.test", "secret", 0},
        {LoginService::FTP, 1, nullptr, "secret", 1},
        {LoginService::FTP, 6, nullptr, "secret", 0},                // option is 0
        {LoginService::FTP, 2, nullptr, "secret", 0},                // option of another module
        {LoginService::IMAP, -1, "user@example.test", "secret", 1},
        {LoginService::IMAP, 1, "alias@example.test", "secret", 1},  // the alias owner
        {LoginService::IMAP, 1, "", "secret", 1},
        {LoginService::IMAP, -1, "alias@example.test", "secret", 0},
        {LoginService::IMAP, 1, "shared@example.test", "secret", 7},  // the address wins
        // Group permissions.
        {LoginService::IMAP, 2, "imaponly@example.test", "secret", 2},
        {LoginService::POP3, 2, nullptr, "secret", 0},
        {LoginService::SMTP, 0, "imaponly@example.test", "secret", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(u_.CheckPassword(c.service, c.userId, c.email, c.password), c.want)
            << "service " << static_cast<int>(c.service) << ", user " << c.userId << ", "
            << (c.email ? c.email : "(null)") << ", " << (c.password ? c.password : "(null)");
}

TEST_P(PasswordCheckTest, OnlyActiveAccountsLogIn) {
    for (LoginService service :
         {LoginService::POP3, LoginService::IMAP, LoginService::SMTP, LoginService::FTP}) {
        EXPECT_EQ(u_.CheckPassword(service, 1, "user@example.test", "secret"), 1);
        // Users 3, 4 and 5 are refused with the right password on all four services.
        for (int user : {3, 4, 5})  // locked, blocked, marked for deletion
            EXPECT_EQ(u_.CheckPassword(service, user, nullptr, "secret"), 0)
                << "service " << static_cast<int>(service) << ", user " << user;
    }
    // Even at log level 15 these refusals add no log entries.
    EXPECT_EQ(tdb_.Scalar("SELECT COUNT(*) FROM vq60_krv_logs"), "0");  // nothing logged
}

// User 1's digest is replaced by the other kind, and the right password then fails.
TEST_P(PasswordCheckTest, DigestFollowsTheSaltSetting) {
    // A digest of the other kind does not match.
    if (GetParam())
        tdb_.Exec("UPDATE vq60_users SET passwort = MD5('secret') WHERE id = 1");
    else
        tdb_.Exec("UPDATE vq60_users SET passwort = MD5(CONCAT(MD5('secret'), 'salt1')) "
                  "WHERE id = 1");
    EXPECT_EQ(u_.CheckPassword(LoginService::POP3, 1, nullptr, "secret"), 0);
}

// Each test runs twice, with instances named Salted and Unsalted.
INSTANTIATE_TEST_SUITE_P(Digests, PasswordCheckTest, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "Salted" : "Unsalted"; });

// Abuse points on a real database: who gets entries, their weight and
// comment, the process-long caches, and the per-type settings text.
#include <gtest/gtest.h>

#include <memory>

#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "testdb.h"

using namespace krvtest;

namespace {

class AbusePointsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Group 1 is protected, group 2 is not; type 2 weighs 5 points.
        tdb_.Exec("UPDATE vq60_gruppen SET abuseprotect = 'yes' WHERE id = 1;"
                  "INSERT INTO vq60_gruppen (id, abuseprotect) VALUES (2, 'no');"
                  "INSERT INTO vq60_users (id, email, gruppe) VALUES (2, 'free@example.test', 2);"
                  "INSERT INTO vq60_abuse_points_config (type, points, prefs) VALUES "
                  "(2, 5, ''), (6, 1, 'interval=30;x;=5;y='), (7, 1, 'a=1; a=2 ;b=c=d')");
        conn_ = std::make_unique<Core::MySQL_DB>("localhost", tdb_.user.c_str(),
                                                 tdb_.password.c_str(), tdb_.name.c_str(),
                                                 tdb_.socket.c_str(), true);
        UseConfig("1");
    }
    void TearDown() override { cfg = nullptr; }

    // A fresh process view: new caches, `enable_ap` as given.
    void UseConfig(const char *enableAP) {
        config_.reset(Core::MakeEmptyConfig());
        config_->Add("enable_ap", enableAP);
        cfg = config_.get();
        u_ = std::make_unique<Core::Utils>();
        u_->SetMySQLConnection(conn_.get());
    }
    std::string Entries() {
        return tdb_.Scalar("SELECT IFNULL(GROUP_CONCAT(CONCAT(userid, ',', type, ',', points, "
                           "',', comment, ',', ABS(date - UNIX_TIMESTAMP()) < 5) "
                           "ORDER BY id SEPARATOR '|'), '') FROM vq60_abuse_points");
    }

    TestDatabase tdb_{"abuse"};
    std::unique_ptr<Core::MySQL_DB> conn_;
    std::unique_ptr<Core::Config> config_;
    std::unique_ptr<Core::Utils> u_;
};

}  // namespace

TEST_F(AbusePointsTest, EntriesOnlyForProtectedUsersWhenEnabled) {
    u_->AddAbusePoint(0, 2, "SMTP, %d recipients", 9);   // no user
    u_->AddAbusePoint(2, 2, "SMTP, %d recipients", 9);   // group without protection
    u_->AddAbusePoint(99, 2, "SMTP, %d recipients", 9);  // no such user
    EXPECT_EQ(Entries(), "");

    u_->AddAbusePoint(1, 2, "SMTP, %d recipients in the last %d minutes", 120, 60);
    u_->AddAbusePoint(1, 3, "SMTP, to %s", "o'hara@example.test");  // unconfigured: 0 points
    EXPECT_EQ(Entries(), "1,2,5,SMTP, 120 recipients in the last 60 minutes,1|"
                         "1,3,0,SMTP, to o'hara@example.test,1");

    // The caches live as long as the process: later changes are not seen.
    tdb_.Exec("UPDATE vq60_gruppen SET abuseprotect = 'no' WHERE id = 1;"
              "UPDATE vq60_abuse_points_config SET points = 50 WHERE type = 2");
    u_->AddAbusePoint(1, 2, "again");
    EXPECT_NE(Entries().find("|1,2,5,again,1"), std::string::npos) << Entries();

    UseConfig("0");
    tdb_.Exec("DELETE FROM vq60_abuse_points");
    u_->AddAbusePoint(1, 2, "off");
    EXPECT_EQ(Entries(), "");
}

TEST_F(AbusePointsTest, TypeSettingsSkipIncompletePieces) {
    struct {
        int type;
        const char *key, *want;
    } cases[] = {
        {6, "interval", "30"}, {6, "x", ""}, {6, "", ""}, {6, "y", ""},
        {7, "a", "2"},  // a later duplicate wins
        {7, "b", "c=d"},
        {2, "interval", ""},  // no settings
        {9, "interval", ""},  // no such type
    };
    for (const auto &c : cases)
        EXPECT_EQ(u_->GetAbuseTypeConfig(c.type, c.key), c.want) << c.type << " " << c.key;

    UseConfig("0");
    EXPECT_EQ(u_->GetAbuseTypeConfig(6, "interval"), "");
}

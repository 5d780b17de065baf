// The refresh of the database preferences on a real database: changed
// values of both rows (and of the blob storage settings) are found, what
// callers kept stays readable, a file key still shadows the database, a
// value that comes back allocates nothing more, and a change in a column
// that is no setting, or no change at all, reads nothing again.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "testdb.h"

using namespace krvtest;

namespace {

class ConfigRefreshTest : public ::testing::Test {
protected:
    void SetUp() override {
        conn_ = std::make_unique<Core::MySQL_DB>("localhost", tdb_.user.c_str(), tdb_.password.c_str(),
                                                 tdb_.name.c_str(), tdb_.socket.c_str(), true);
        db = conn_.get();
        config_.reset(Core::MakeEmptyConfig());
        cfg = config_.get();
        cfg->Add("mysql_db", tdb_.name);
        cfg->Add("smtp_timeout", "77");  // as from the file
        cfg->ReadDBConfig();
    }
    void TearDown() override {
        cfg = nullptr;
        db = nullptr;
    }

    TestDatabase tdb_{"config_refresh"};
    std::unique_ptr<Core::MySQL_DB> conn_;
    std::unique_ptr<Core::Config> config_;
};

}  // namespace

TEST_F(ConfigRefreshTest, ChangedPreferencesReplaceTheHeldOnesWhichStayReadable) {
    const struct {
        const char *table, *key, *value;
    } cases[] = {
        {"vq60_krv_prefs", "smtp_size_limit", "2000"},
        {"vq60_krv_prefs", "pop3greeting", "Changed greeting"},
        {"vq60_prefs", "domains", "example.test:other.test"},
        {"vq60_prefs", "blobstorage_compress", "yes"},  // read only with blob storage
        {"vq60_prefs", "blocked", "*@spam.test"},
        {"vq60_prefs", "blocked", "*@spam.test"},  // the same again: no re-read
    };
    for (const auto &c : cases) {
        const char *held = cfg->Get(c.key);
        const std::string before = held;
        tdb_.Exec(std::string("UPDATE ") + c.table + " SET " + c.key + "='" + c.value + "'");
        EXPECT_EQ(cfg->RefreshDBPreferences(), before != c.value) << c.key;
        EXPECT_STREQ(cfg->Get(c.key), c.value) << c.key;
        EXPECT_EQ(held, before) << c.key << ": what a caller kept is untouched";
    }
    EXPECT_FALSE(cfg->RefreshDBPreferences()) << "nothing changed since";
}

TEST_F(ConfigRefreshTest, FileKeysShadowAndOnlySettingsCount) {
    tdb_.Exec("UPDATE vq60_krv_prefs SET smtp_timeout=5, control_secret='not a setting'");
    EXPECT_TRUE(cfg->RefreshDBPreferences());
    EXPECT_STREQ(cfg->Get("smtp_timeout"), "77");
    tdb_.Exec("UPDATE vq60_krv_prefs SET control_secret='other', control_port=4711");
    EXPECT_FALSE(cfg->RefreshDBPreferences());
    EXPECT_LT(cfg->PreferencesAge(), 5.0);
}

TEST_F(ConfigRefreshTest, AValueThatComesBackIsTheOneHeldBefore) {
    const char *first = cfg->Get("failban_attempts");
    const std::string original = first;
    tdb_.Exec("UPDATE vq60_krv_prefs SET failban_attempts=9");
    ASSERT_TRUE(cfg->RefreshDBPreferences());
    const char *second = cfg->Get("failban_attempts");
    for (int round = 0; round < 3; ++round) {
        tdb_.Exec("UPDATE vq60_krv_prefs SET failban_attempts=" + original);
        ASSERT_TRUE(cfg->RefreshDBPreferences());
        EXPECT_EQ(cfg->Get("failban_attempts"), first);
        tdb_.Exec("UPDATE vq60_krv_prefs SET failban_attempts=9");
        ASSERT_TRUE(cfg->RefreshDBPreferences());
        EXPECT_EQ(cfg->Get("failban_attempts"), second);
    }
}

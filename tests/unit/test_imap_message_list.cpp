// The message list of a folder against the database: UIDs kept and made,
// order, limit and numbering, the not-recent marking (stored, but neither
// in the list it was loaded into nor in the generation), read-only loads,
// storing flags, and the rows and sources SEARCH reads.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "harness.h"
#include "imap/imap_helper.h"
#include "store/mail_store.h"
#include "testdb.h"

using namespace krvtest;

namespace {

// User 1's inbox: message 10 already has UID 50, message 12 UID 5, message
// 11 none yet; 11 and 12 are new to IMAP (bit 32 clear).  Message 13 is in
// another folder, message 14 belongs to user 2.
const char *const kMessages =
    "INSERT INTO vq60_mails (id, userid, folder, body, size, flags, fetched, datum) VALUES "
    "(10, 1, 0, 'ten', 3, 33, 1000, 5), (11, 1, 0, 'file', 4, 1, 0, 2000), (12, 1, 0, 'twelve', 6, 0, 3000, 7), "
    "(13, 1, 7, 'x', 1, 1, 0, 0), (14, 2, 0, 'y', 1, 1, 0, 0);"
    "INSERT INTO vq60_krv_imapuid (imapuid, mailid) VALUES (50, 10), (5, 12)";

class IMAPMessageListTest : public ::testing::Test {
protected:
    void SetUp() override {
        tdb_.Exec(kMessages);
        conn_ = std::make_unique<Core::MySQL_DB>("localhost", tdb_.user.c_str(), tdb_.password.c_str(),
                                                 tdb_.name.c_str(), tdb_.socket.c_str(), true);
        config_.reset(Core::MakeEmptyConfig());
        config_->Add("datafolder", dir_.path() + "/");
        config_->Add("loglevel", "15");
        config_->Add("enable_blobstorage", "0");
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
    // User 1's folder `folderId` as a session lists it.
    static IMAPMsgList Load(int folderId, int limit, bool readOnly) {
        return IMAPHelper::FetchMessages(*Core::MakeDatabaseMailStore(*db, 1), folderId, limit, readOnly);
    }
    // "uid:mail id:sequence:flags" per message.
    static std::string Describe(const IMAPMsgList &list) {
        std::string s;
        for (const IMAPMsg &m : list)
            s += (s.empty() ? "" : " ") + std::to_string(m.uid) + ":" + std::to_string(m.mailId) + ":" +
                 std::to_string(m.sequence) + ":" + std::to_string(m.flags);
        return s;
    }
    std::string StoredFlags() { return tdb_.Scalar("SELECT GROUP_CONCAT(flags ORDER BY id) FROM vq60_mails"); }

    BaseDir dir_;
    TestDatabase tdb_{"imapmsglist"};
    std::unique_ptr<Core::MySQL_DB> conn_;
    std::unique_ptr<Core::Config> config_;
    Core::Utils u_;
};

}  // namespace

TEST_F(IMAPMessageListTest, ListsInUIDOrderAndMarksNewMessagesAsNoLongerRecent) {
    const IMAPMsgList list = Load(0, 0, false);
    // Message 11 got the next UID of the table; the list keeps the flags
    // as read, so this session still shows 11 and 12 as recent.
    EXPECT_EQ(Describe(list), "5:12:1:0 50:10:2:33 51:11:3:1");
    EXPECT_EQ(list[0].internalDate, 3000);
    EXPECT_EQ(list[2].internalDate, 2000);  // `fetched` 0: the `datum`
    EXPECT_EQ(list[2].size, 4);

    EXPECT_EQ(StoredFlags(), "33,33,32,1,1");
    EXPECT_EQ(tdb_.Scalar("SELECT GROUP_CONCAT(CONCAT(type,':',param1,':',param2) ORDER BY param1) "
                          "FROM vq60_krv_eventqueue WHERE userid=1"),
              "4:11:33,4:12:32");
    EXPECT_EQ(tdb_.Scalar("SELECT mailbox_generation FROM vq60_users WHERE id=1"), "0");

    // A second load (another session) sees them as not recent, with the
    // same UIDs; no UID is made twice.
    EXPECT_EQ(Describe(Load(0, 0, false)), "5:12:1:32 50:10:2:33 51:11:3:33");
    EXPECT_EQ(tdb_.Scalar("SELECT COUNT(*) FROM vq60_krv_imapuid"), "3");
    EXPECT_EQ(Core::AssignUID(*db, 11), 51);
}

TEST_F(IMAPMessageListTest, ReadOnlyLoadsChangeNothing) {
    EXPECT_EQ(Describe(Load(0, 0, true)), "5:12:1:0 50:10:2:33 51:11:3:1");
    EXPECT_EQ(StoredFlags(), "33,1,0,1,1");
    EXPECT_EQ(tdb_.Scalar("SELECT COUNT(*) FROM vq60_krv_eventqueue"), "0");
}

TEST_F(IMAPMessageListTest, LimitKeepsTheHighestUIDs) {
    EXPECT_EQ(Describe(Load(0, 2, true)), "50:10:1:33 51:11:2:1");
    EXPECT_EQ(Describe(Load(0, 3, true)), "5:12:1:0 50:10:2:33 51:11:3:1");
    EXPECT_EQ(Describe(Load(7, 0, true)), "52:13:1:1");
    EXPECT_EQ(Describe(Load(-5, 0, true)), "");
}

TEST_F(IMAPMessageListTest, UIDsAreMadeOnce) {
    const int first = Core::AssignUID(*db, 99);
    EXPECT_GT(first, 50);
    EXPECT_EQ(Core::AssignUID(*db, 99), first);
    EXPECT_EQ(Core::AssignUID(*db, 10), 50);
    EXPECT_EQ(tdb_.Scalar("SELECT COUNT(*) FROM vq60_krv_imapuid WHERE mailid=99"), "1");
    db->Query("UPDATE vq60_mails SET flags=flags WHERE id=10");
}

TEST_F(IMAPMessageListTest, FlagMessageStoresTheBitsForItsOwnerOnly) {
    Core::MakeDatabaseMailStore(*db, 1)->SetFlags(10, 1042, false);
    Core::MakeDatabaseMailStore(*db, 1)->SetFlags(14, 7, true);  // not user 1's message
    EXPECT_EQ(tdb_.Scalar("SELECT CONCAT(flags, '/', (SELECT flags FROM vq60_mails WHERE id=14)) "
                          "FROM vq60_mails WHERE id=10"),
              "1042/1");
    EXPECT_EQ(tdb_.Scalar("SELECT GROUP_CONCAT(CONCAT(type,':',param1,':',param2) ORDER BY id) "
                          "FROM vq60_krv_eventqueue"),
              "4:10:1042,4:14:7");
    // Only the first call raised the mailbox generation.
    EXPECT_EQ(tdb_.Scalar("SELECT CONCAT(mailbox_generation,'/',mailbox_structure_generation) FROM vq60_users "
                          "WHERE id=1"),
              "1/0");
}

TEST_F(IMAPMessageListTest, FlagsOfASetChangeTogetherForTheOwnersRowsOnly) {
    const std::unique_ptr<Core::MailStore> store = Core::MakeDatabaseMailStore(*db, 1);
    // 14 is user 2's message, 99 does not exist: both are left out.
    const std::map<int, int> stored = store->ChangeFlags({12, 10, 14, 99}, kFlagFlagged, kFlagUnread);
    std::string changed;
    for (const auto &[id, flags] : stored)
        changed += (changed.empty() ? "" : " ") + std::to_string(id) + ":" + std::to_string(flags);
    EXPECT_EQ(changed, "10:48 12:16");
    EXPECT_TRUE(store->ChangeFlags(std::vector<int>{}, kFlagFlagged, 0).empty());
    store->SetFlags({11, 14}, 1042);
    store->SetFlags(std::vector<int>{}, 7);
    // User 2's row 14 keeps its bits; the events name what was asked, as
    // for a single message.
    EXPECT_EQ(StoredFlags(), "48,1042,16,1,1");
    EXPECT_EQ(tdb_.Scalar("SELECT GROUP_CONCAT(CONCAT(param1,':',param2) ORDER BY id) FROM vq60_krv_eventqueue "
                          "WHERE type=4"),
              "12:16,10:48,11:1042,14:1042");
    // One raise per change of a set, none for an empty one.
    EXPECT_EQ(tdb_.Scalar("SELECT mailbox_generation FROM vq60_users WHERE id=1"), "2");
}

TEST_F(IMAPMessageListTest, UIDsOfMessagesFarApartAreReadByTheirIds) {
    // Ids spread much wider than the list is long, with other users' rows
    // between them: the UIDs are looked up by id, not read as a range.
    tdb_.Exec("INSERT INTO vq60_mails (id, userid, folder, body, size, flags) VALUES (900000, 1, 0, 'far', 1, 33);"
              "INSERT INTO vq60_krv_imapuid (imapuid, mailid) VALUES (7, 900000), (8, 500000)");
    EXPECT_EQ(Describe(Load(0, 0, true)),
              "5:12:1:0 7:900000:2:33 50:10:3:33 51:11:4:1");
}

TEST_F(IMAPMessageListTest, SearchRowsGetTheUIDsAListingWouldGive) {
    // Two rows never listed: numbered together in arrival order, so a
    // later listing shows the same UIDs in the same order.
    tdb_.Exec("INSERT INTO vq60_mails (id, userid, folder, body, size, flags) VALUES (15, 1, 0, 'new', 3, 1)");
    const std::unique_ptr<Core::MailStore> store = Core::MakeDatabaseMailStore(*db, 1);
    auto describe = [](const std::vector<Core::SearchRow> &rows) {
        std::string s;
        for (const Core::SearchRow &r : rows)
            s += (s.empty() ? "" : " ") + std::to_string(r.uid) + ":" + std::to_string(r.mailId);
        return s;
    };
    EXPECT_EQ(describe(store->SearchRows(0, 0)), "50:10 51:11 5:12 52:15");
    EXPECT_EQ(describe(store->SearchRows(0, 2)), "5:12 52:15");
    EXPECT_EQ(Describe(Load(0, 0, true)), "5:12:1:0 50:10:2:33 51:11:3:1 52:15:4:1");
}

TEST_F(IMAPMessageListTest, SourcesAreReadInOrderForTheirOwnerOnly) {
    dir_.WriteFile("11.msg", "from a file");
    std::string read;
    Core::MakeDatabaseMailStore(*db, 1)->ReadSources({14, 11, 10, 99}, [&](int mailId, FILE *source) {
        std::string text = "-";
        if (source) {
            char buf[64];
            text.assign(buf, fread(buf, 1, sizeof buf, source));
        }
        read += (read.empty() ? "" : " ") + std::to_string(mailId) + "=" + text;
    });
    EXPECT_EQ(read, "14=- 11=from a file 10=ten 99=-");
}

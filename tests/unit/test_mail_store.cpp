// The database mail index over seeded messages: which messages a folder
// selection lists (sizes, where the source lies), reading sources, removal
// with blobs and attachment rows, and the index chosen for an account.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/account.h"
#include "core/config.h"
#include "core/exception.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "harness.h"
#include "store/mail_store.h"
#include "testdb.h"

using namespace krvtest;

namespace {

// User 1: two inbox messages (one stored as a file), one in a folder of
// its own, one in the trash; user 2 has one message.  Attachments belong
// to messages 10 and 13 of user 1 and to message 14 of user 2.
const char *const kMessages =
    "INSERT INTO vq60_mails (id, userid, folder, body, size, blobstorage) VALUES "
    "(10, 1, 0, 'ten', 100, 0), (11, 1, 7, 'eleven', 200, 1), (12, 1, -5, 'twelve', 300, 0), "
    "(13, 1, 0, 'file', 5000, 0), (14, 2, 0, 'fourteen', 400, 0);"
    "INSERT INTO vq60_attachments (mailid, userid) VALUES (10, 1), (13, 1), (13, 1), (14, 2)";

class MailStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        tdb_.Exec(kMessages);
        dir_.WriteFile("13.msg", "from a file");
        conn_ = std::make_unique<Core::MySQL_DB>("localhost", tdb_.user.c_str(),
                                                 tdb_.password.c_str(), tdb_.name.c_str(),
                                                 tdb_.socket.c_str(), true);
        UseConfig("0");
        db = conn_.get();
        u_.SetMySQLConnection(conn_.get());
        utils = &u_;
    }
    void TearDown() override {
        cfg = nullptr;
        db = nullptr;
        utils = nullptr;
    }
    void UseConfig(const char *blobStorage, const char *lodestore = "1") {
        config_.reset(Core::MakeEmptyConfig());
        config_->Add("datafolder", dir_.path() + "/");
        config_->Add("structstorage", "no");
        config_->Add("loglevel", "15");
        config_->Add("enable_blobstorage", blobStorage);
        config_->Add("enable_lodestore", lodestore);
        cfg = config_.get();
    }
    static std::string Ids(const std::vector<Core::IndexedMessage> &list) {
        std::string s;
        for (const auto &m : list) s += (s.empty() ? "" : ",") + std::to_string(m.mailId);
        return s;
    }
    static std::string Read(Core::MailStore &index, int mailId) {
        Core::FilePtr fp = index.OpenSource(mailId);
        if (!fp) return "(null)";
        std::string s;
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), fp.get())) > 0) s.append(buf, n);
        return s;
    }

    BaseDir dir_;
    TestDatabase tdb_{"mailindex"};
    std::unique_ptr<Core::MySQL_DB> conn_;
    std::unique_ptr<Core::Config> config_;
    Core::Utils u_;
};

}  // namespace

TEST_F(MailStoreTest, ListsTheSelectedFoldersOfItsUserOnly) {
    std::unique_ptr<Core::MailStore> index = Core::MakeDatabaseMailStore(*conn_, 1);
    struct {
        Core::FolderSelection folders;
        const char *want;
    } cases[] = {
        {{false, {}}, ""},
        {{false, {0}}, "10,13"},
        {{true, {}}, "11"},
        {{true, {0}}, "10,11,13"},
        {{false, {-5, 0}}, "10,12,13"},
        {{false, {99}}, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Ids(index->List(c.folders)), c.want)
            << Core::FolderCondition(c.folders);

    // Sizes are the index's; a body holding the file marker lies outside
    // the row.
    std::vector<Core::IndexedMessage> inbox = index->List({true, {0}});
    ASSERT_EQ(inbox.size(), 3u);
    EXPECT_EQ(inbox[0].size, 100);
    EXPECT_EQ(inbox[2].size, 5000);
    EXPECT_FALSE(inbox[0].hasBlob);
    EXPECT_FALSE(inbox[1].hasBlob);
    EXPECT_TRUE(inbox[2].hasBlob);
    EXPECT_EQ(inbox[2].blobProvider, 0);

    // With blob storage every source is a blob of the provider its row names.
    UseConfig("1");
    inbox = index->List({true, {0}});
    ASSERT_EQ(inbox.size(), 3u);
    for (const auto &m : inbox) EXPECT_TRUE(m.hasBlob) << m.mailId;
    EXPECT_EQ(inbox[1].blobProvider, 1);
    EXPECT_EQ(inbox[0].blobProvider, 0);
}

TEST_F(MailStoreTest, SourcesOfTheUsersMessages) {
    std::unique_ptr<Core::MailStore> index = Core::MakeDatabaseMailStore(*conn_, 1);
    EXPECT_EQ(Read(*index, 10), "ten");
    EXPECT_EQ(Read(*index, 13), "from a file");
    EXPECT_EQ(Read(*index, 14), "(null)");  // another user's
    EXPECT_EQ(Read(*index, 99), "(null)");
}

TEST_F(MailStoreTest, ExpungeTakesBlobRowAttachmentsAndSpaceOnce) {
    tdb_.Exec("UPDATE vq60_users SET mailspace_used=6000, mailbox_generation=3 WHERE id=1");
    std::unique_ptr<Core::MailStore> index = Core::MakeDatabaseMailStore(*conn_, 1);
    std::vector<Core::IndexedMessage> inbox = index->List({false, {0}});
    ASSERT_EQ(Ids(inbox), "10,13");

    using Removal = Core::MailStore::Removal;
    EXPECT_EQ(index->Expunge({inbox[1]}), std::vector<Removal>{Removal::Removed});
    EXPECT_NE(Shell("test -e '" + dir_.File("13.msg") + "'"), 0);  // the file went too
    // Gone already: nothing more to free; the other one goes.
    EXPECT_EQ(index->Expunge({inbox[1], inbox[0]}), (std::vector<Removal>{Removal::AlreadyGone, Removal::Removed}));
    EXPECT_EQ(Ids(index->List({true, {0, -5}})), "11,12");
    EXPECT_EQ(tdb_.Scalar("SELECT CONCAT(mailspace_used,'/',mailbox_generation) FROM vq60_users WHERE id=1"),
              "900/5");

    // A message of another user with a listed-looking entry stays.
    EXPECT_EQ(index->Expunge({{14, 400, false, 0}}), std::vector<Removal>{Removal::AlreadyGone});
    EXPECT_EQ(tdb_.Scalar("SELECT GROUP_CONCAT(id ORDER BY id) FROM vq60_mails"), "11,12,14");
    EXPECT_EQ(tdb_.Scalar("SELECT GROUP_CONCAT(mailid, '/', userid) FROM vq60_attachments"), "14/2");
}

TEST_F(MailStoreTest, StoreIsChosenFromTheAccount) {
    Core::Account account;
    account.id = 1;
    std::unique_ptr<Core::MailStore> index = Core::OpenMailStore(*conn_, account);
    ASSERT_TRUE(index);
    EXPECT_EQ(Ids(index->List({false, {0}})), "10,13");

    // A user on a storage node that cannot be reached: the sessions report
    // the exception as a temporary failure.
    tdb_.Exec("UPDATE vq60_users SET storage_node = 3 WHERE id = 1; "
              "INSERT INTO vq60_storage_nodes(nodeid,hostname,port,auth_token) VALUES(3,'127.0.16.9'," +
              std::to_string(FreePort()) + ",'t')");
    account.storageNode = 3;
    EXPECT_THROW(Core::OpenMailStore(*conn_, account), Core::Exception);

    // Without storage nodes in the schema the database serves everyone.
    UseConfig("0", "0");
    index = Core::OpenMailStore(*conn_, account);
    ASSERT_TRUE(index);
    EXPECT_EQ(Ids(index->List({false, {0}})), "10,13");
}

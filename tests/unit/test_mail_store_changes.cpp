// Mailbox changes through the mail store, in the database and on a
// storage node (the stand-in): each one is all or nothing - a failure
// injected between its steps (a MariaDB trigger that refuses one of its
// statements) leaves rows, sources, UIDs, space and generations as they
// were; a blob that cannot be deleted keeps its message; UIDs of one user
// follow commit order while other users never wait.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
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
#include "storage_node.h"
#include "store/mail_store.h"
#include "testdb.h"

using namespace krvtest;

namespace {

// User 1: inbox messages 10 (source in a file) and 11 (source in the row)
// with UIDs, folder 7 > 8 holding message 12 (a file); attachments of 10
// and 12.  User 2 owns message 20.
const char *const kSeed =
    "DELETE FROM vq60_mails; DELETE FROM vq60_krv_imapuid; DELETE FROM vq60_attachments; "
    "DELETE FROM vq60_folders; DELETE FROM vq60_folder_conditions; DELETE FROM vq60_krv_eventqueue; "
    "INSERT INTO vq60_mails (id, userid, folder, body, size, flags) VALUES "
    "(10, 1, 0, 'file', 100, 33), (11, 1, 0, 'in the row', 10, 32), (12, 1, 8, 'file', 1000, 1), "
    "(20, 2, 0, 'other', 5, 0);"
    "INSERT INTO vq60_krv_imapuid (imapuid, mailid) VALUES (40, 10), (41, 11), (42, 12), (43, 20);"
    "INSERT INTO vq60_attachments (mailid, userid) VALUES (10, 1), (12, 1);"
    "INSERT INTO vq60_folders (id, userid, titel, parent) VALUES (7, 1, 'Work', -1), (8, 1, 'Old', 7);"
    "INSERT INTO vq60_folder_conditions (folder, field, op, val) VALUES (8, 1, 1, 'x');"
    "UPDATE vq60_users SET mailspace_used=1110, mailbox_generation=5, mailbox_structure_generation=3 "
    "WHERE id=1";

class MailStoreChangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        conn_ = std::make_unique<Core::MySQL_DB>("localhost", tdb_.user.c_str(), tdb_.password.c_str(),
                                                 tdb_.name.c_str(), tdb_.socket.c_str(), true);
        config_.reset(Core::MakeEmptyConfig());
        config_->Add("datafolder", dir_.path() + "/");
        config_->Add("structstorage", "no");
        config_->Add("loglevel", "0");
        config_->Add("enable_blobstorage", "0");
        config_->Add("enable_lodestore", "1");
        config_->Add("storein", "file");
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

    // The database rows and files of user 1, or its node's rows.
    void Seed() {
        tdb_.Exec(kSeed);
        Shell("rm -rf '" + dir_.path() + "'/*.msg");
        dir_.WriteFile("10.msg", "Subject: ten\r\n\r\nten\r\n");
        dir_.WriteFile("12.msg", "Subject: twelve\r\n\r\ntwelve\r\n");
        if (node_) {
            tdb_.Exec("DELETE FROM vq60_mails WHERE userid=1; DELETE FROM vq60_krv_imapuid WHERE mailid<>20");
            node_->Scalar(1, "DELETE FROM [mailindex]; DELETE FROM [maildata]; "
                             "INSERT INTO [mailindex](id,folder,size,flags) VALUES (10,0,100,33),(11,0,10,32),"
                             "(12,8,1000,1); INSERT INTO [maildata](mailid,data) VALUES "
                             "(10,'Subject: ten'),(11,'Subject: eleven'),(12,'Subject: twelve')");
        }
    }
    std::string State() {
        std::string s = tdb_.Scalar(
            "SELECT CONCAT_WS(' | ', "
            "(SELECT GROUP_CONCAT(id,':',folder,':',flags ORDER BY id) FROM vq60_mails),"
            "(SELECT GROUP_CONCAT(imapuid,'=',mailid ORDER BY mailid) FROM vq60_krv_imapuid),"
            "(SELECT GROUP_CONCAT(mailid ORDER BY mailid) FROM vq60_attachments),"
            "(SELECT GROUP_CONCAT(id ORDER BY id) FROM vq60_folders),"
            "(SELECT GROUP_CONCAT(folder) FROM vq60_folder_conditions),"
            "(SELECT CONCAT(mailspace_used,'/',mailbox_generation,'/',mailbox_structure_generation) "
            "FROM vq60_users WHERE id=1))");
        s += " | " + Capture("cd '" + dir_.path() + "' && ls *.msg 2>/dev/null | tr '\\n' ' '");
        if (node_)
            s += " | " + node_->Scalar(1, "SELECT (SELECT group_concat(id||':'||folder||':'||flags) FROM "
                                          "(SELECT * FROM [mailindex] ORDER BY id)) || ' ' || "
                                          "(SELECT group_concat(mailid) FROM (SELECT mailid FROM [maildata] "
                                          "ORDER BY mailid))");
        return s;
    }
    std::unique_ptr<Core::MailStore> Open() {
        Core::Account account;
        account.id = 1;
        account.storageNode = node_ ? 4 : 0;
        return Core::OpenMailStore(*conn_, account);
    }
    void UseNode() {
        node_ = std::make_unique<StorageNode>("127.0.16.11", "tok-" + std::to_string(FreePort()));
        tdb_.Exec(node_->Registration(4) + "; UPDATE vq60_users SET storage_node=4 WHERE id=1");
        Open();  // the node makes the user's tables
    }

    // Each operation on user 1's inbox, folder 7 the target.
    struct Operation {
        const char *name;
        bool adds, removes;
        std::function<void(Core::MailStore &)> run;
    };
    static std::vector<Operation> Operations() {
        auto inbox = [](Core::MailStore &s) { return s.Messages("folder=0", false); };
        return {
            {"append", true, false,
             [](Core::MailStore &s) {
                 Core::NewMessage m;
                 m.folder = 7;
                 m.subject = "new";
                 ASSERT_NE(s.Append(m, "Subject: new\r\n\r\nnew\r\n").mailId, 0);
             }},
            {"copy", true, false, [=](Core::MailStore &s) { s.Copy(inbox(s), 7, 0); }},
            {"move", true, true,
             [=](Core::MailStore &s) {
                 std::vector<Core::MailStore::Removal> removed;
                 s.Move(inbox(s), 7, 0, removed);
             }},
            {"expunge", false, true, [=](Core::MailStore &s) { s.Expunge(inbox(s)); }},
            {"delete folder", false, true, [](Core::MailStore &s) { s.DeleteFolder(7); }},
        };
    }
    // Runs every operation against each refusing trigger that one of its
    // steps meets, then once without.
    void FailuresChangeNothing() {
        struct Fault {
            const char *trigger;  // the statement the trigger refuses
            bool forAdding, forRemoving, onNode;
        };
        const Fault faults[] = {
            {"BEFORE UPDATE ON vq60_users", true, true, true},
            {"BEFORE INSERT ON vq60_krv_imapuid", true, false, false},
            {"BEFORE DELETE ON vq60_attachments", false, true, true},
        };
        for (const Operation &op : Operations()) {
            for (const Fault &f : faults) {
                if (!((op.adds && f.forAdding) || (op.removes && f.forRemoving)) || (node_ && !f.onNode)) continue;
                Seed();
                std::unique_ptr<Core::MailStore> store = Open();
                const std::string before = State();
                tdb_.Exec(std::string("CREATE TRIGGER injected ") + f.trigger +
                          " FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='injected'");
                EXPECT_THROW(op.run(*store), Core::Exception) << op.name << " / " << f.trigger;
                tdb_.Exec("DROP TRIGGER injected");
                EXPECT_EQ(State(), before) << op.name << " / " << f.trigger;
            }
            // Without a fault the same operation changes the mailbox.
            Seed();
            const std::string before = State();
            try {
                op.run(*Open());
            } catch (const Core::Exception &e) {
                ADD_FAILURE() << op.name << ": " << e.Text();
            }
            EXPECT_NE(State(), before) << op.name;
        }
    }

    BaseDir dir_;
    TestDatabase tdb_{"mailstorechanges"};
    std::unique_ptr<Core::MySQL_DB> conn_;
    std::unique_ptr<Core::Config> config_;
    Core::Utils u_;
    std::unique_ptr<StorageNode> node_;
};

}  // namespace

TEST_F(MailStoreChangeTest, FailuresBetweenStepsChangeNothingInTheDatabase) { FailuresChangeNothing(); }

TEST_F(MailStoreChangeTest, FailuresBetweenStepsChangeNothingOnAStorageNode) {
    UseNode();
    FailuresChangeNothing();
}

TEST_F(MailStoreChangeTest, ChangesKeepSpaceGenerationsAndUIDsInStep) {
    Seed();
    std::unique_ptr<Core::MailStore> store = Open();
    const Core::MailStore::Copied copied = store->Copy(store->Messages("folder=0", false), 7, 0);
    ASSERT_FALSE(copied.failed);
    ASSERT_EQ(copied.uids.size(), 2u);
    EXPECT_EQ(copied.uids[0].first, 40);
    EXPECT_GT(copied.uids[0].second, 43);
    EXPECT_EQ(copied.uids[1].second, copied.uids[0].second + 1);
    // The copies are new to IMAP; the file source got a file of its own.
    EXPECT_EQ(tdb_.Scalar("SELECT GROUP_CONCAT(flags ORDER BY id) FROM vq60_mails WHERE folder=7"), "1,0");
    EXPECT_EQ(tdb_.Scalar("SELECT CONCAT(mailspace_used,'/',mailbox_generation) FROM vq60_users WHERE id=1"),
              "1220/6");
    const std::string copyOfTen = tdb_.Scalar("SELECT MIN(id) FROM vq60_mails WHERE folder=7");
    EXPECT_EQ(Capture("cat '" + dir_.File(copyOfTen + ".msg") + "'"), "Subject: ten\r\n\r\nten\r\n");

    // Over the quota the second message is skipped.
    Seed();
    store = Open();
    const Core::MailStore::Copied limited = store->Copy(store->Messages("folder=0", false), 7, 1215);
    EXPECT_TRUE(limited.overQuota);
    EXPECT_EQ(limited.uids.size(), 1u);

    // MOVE: the copies are there, the originals gone, the space unchanged.
    Seed();
    store = Open();
    std::vector<Core::MailStore::Removal> removed;
    store->Move(store->Messages("folder=0", false), 7, 0, removed);
    EXPECT_EQ(removed, (std::vector<Core::MailStore::Removal>(2, Core::MailStore::Removal::Removed)));
    EXPECT_EQ(tdb_.Scalar("SELECT CONCAT(COUNT(*),'/',SUM(folder=7)) FROM vq60_mails WHERE userid=1"), "3/2");
    EXPECT_EQ(tdb_.Scalar("SELECT CONCAT(mailspace_used,'/',mailbox_generation) FROM vq60_users WHERE id=1"),
              "1110/6");
    EXPECT_NE(Shell("test -e '" + dir_.File("10.msg") + "'"), 0);
}

TEST_F(MailStoreChangeTest, MessageWhoseBlobStaysKeepsItsRowAndFolder) {
    using Removal = Core::MailStore::Removal;
    // A directory where the file of message 12 should be cannot be unlinked.
    Seed();
    Shell("rm -f '" + dir_.File("12.msg") + "' && mkdir -p '" + dir_.File("12.msg/x") + "'");
    std::unique_ptr<Core::MailStore> store = Open();
    const std::vector<Core::IndexedMessage> all = store->Messages("folder>=0", false);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(store->Expunge(all), (std::vector<Removal>{Removal::Removed, Removal::Removed, Removal::BlobKept}));
    EXPECT_EQ(tdb_.Scalar("SELECT GROUP_CONCAT(id) FROM vq60_mails WHERE userid=1"), "12");
    EXPECT_EQ(tdb_.Scalar("SELECT CONCAT(mailspace_used,'/',mailbox_generation) FROM vq60_users WHERE id=1"),
              "1000/6");
    EXPECT_NE(Shell("test -e '" + dir_.File("10.msg") + "'"), 0);

    // DELETE of the folder tree: the kept message keeps folder 8 and its
    // parent 7; the conditions of kept folders stay too.
    EXPECT_EQ(store->DeleteFolder(7), std::vector<int>{12});
    EXPECT_EQ(tdb_.Scalar("SELECT GROUP_CONCAT(id ORDER BY id) FROM vq60_folders"), "7,8");
    EXPECT_EQ(tdb_.Scalar("SELECT GROUP_CONCAT(id) FROM vq60_mails WHERE userid=1"), "12");
}

TEST_F(MailStoreChangeTest, UIDsFollowCommitOrderPerUserAndUsersDoNotWait) {
    Seed();
    tdb_.Exec("INSERT INTO vq60_mails (id, userid, folder, body, size) VALUES (30, 1, 0, 'a', 1), (31, 1, 0, 'b', 1), "
              "(32, 2, 0, 'c', 1)");
    // Another writer (the webmail delivering) holds user 1's row while it
    // numbers message 31.
    Core::MySQL_DB other("localhost", tdb_.user.c_str(), tdb_.password.c_str(), tdb_.name.c_str(),
                         tdb_.socket.c_str(), true);
    other.Begin();
    other.Query("UPDATE vq60_users SET mailbox_generation=mailbox_generation+1 WHERE id=1");

    // User 2 is not held up.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_GT(Core::MakeDatabaseMailStore(*conn_, 2)->UID(32), 43);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    // User 1's listing waits for the other writer, and the UID it makes
    // comes after the one the writer committed first.
    Core::MySQL_DB mine("localhost", tdb_.user.c_str(), tdb_.password.c_str(), tdb_.name.c_str(),
                        tdb_.socket.c_str(), true);
    std::future<int> listed = std::async(std::launch::async, [&] {
        return Core::MakeDatabaseMailStore(mine, 1)->UID(30);
    });
    EXPECT_EQ(listed.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    other.Query("INSERT INTO vq60_krv_imapuid (mailid) VALUES (31)");
    const int writers = static_cast<int>(other.InsertId());
    other.Commit();
    EXPECT_GT(listed.get(), writers);
}

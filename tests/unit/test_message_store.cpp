// Message sources: the file layouts of MailPath, GetMessageFP from the row,
// from files and from blob providers, and DeleteBlob.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "harness.h"
#include "testdb.h"

using namespace krvtest;

namespace {

// Fixture giving each test a fresh test database and a data folder in a temporary directory, and
// pointing the globals cfg, db and utils at its own members so that Utils finds its configuration
// and connection.
class MessageStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        tdb_ = std::make_unique<TestDatabase>("store");
        conn_ = std::make_unique<Core::MySQL_DB>("localhost", tdb_->user.c_str(), tdb_->password.c_str(),
                                                 tdb_->name.c_str(), tdb_->socket.c_str(), true);
        config_.reset(Core::MakeEmptyConfig());
        config_->Add("datafolder", dir_.path() + "/");
        config_->Add("loglevel", "15");
        cfg = config_.get();
        db = conn_.get();
        u_.SetMySQLConnection(conn_.get());
        utils = &u_;
    }
    void TearDown() override {
        // The globals point at members destroyed with the fixture, so they are cleared before the
        // next test can use them.
        cfg = nullptr;
        db = nullptr;
        utils = nullptr;
    }
    // MailPath returns a malloc'd string, released with free; the data folder and the slash after
    // it are cut off, leaving the path relative to the folder.
    std::string Path(int id, bool create) {
        std::unique_ptr<char, decltype(&free)> p(u_.MailPath(id, "msg", create), &free);
        return std::string(p.get()).substr(dir_.path().size() + 1);
    }
    // Gives "(null)" when no source can be opened, so a missing message differs from an empty one;
    // the caller closes the FILE it gets.
    std::string Read(int mailId, int userId) {
        FILE *fp = u_.GetMessageFP(mailId, userId, nullptr);
        if (!fp) return "(null)";
        std::string s;
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) s.append(buf, n);
        fclose(fp);
        return s;
    }
    BaseDir dir_;
    Core::Utils u_;
    std::unique_ptr<TestDatabase> tdb_;
    std::unique_ptr<Core::MySQL_DB> conn_;
    std::unique_ptr<Core::Config> config_;
};

}  // namespace

TEST_F(MessageStoreTest, MailPathLayouts) {
    config_->Add("structstorage", "yes");
    struct {
        int id;
        std::string path;
    } cases[] = {{12345, "12/34/5.msg"}, {1234, "12/34.msg"}, {7, "7.msg"}, {12, "12.msg"}};
    for (auto &c : cases) EXPECT_EQ(Path(c.id, true), c.path) << c.id;
    // Directories were made group-writable, not world-writable.
    struct stat st;
    ASSERT_EQ(stat(dir_.File("12/34").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0770u);

    // Without creating, a file is found in either layout, else the flat path.
    EXPECT_EQ(Path(555, false), "555.msg");
    dir_.WriteFile("55/5.msg", "x");
    EXPECT_EQ(Path(555, false), "55/5.msg");
    // With both layouts present the flat file wins.
    dir_.WriteFile("555.msg", "x");
    EXPECT_EQ(Path(555, false), "555.msg");
}

TEST_F(MessageStoreTest, SourcesFromRowsFilesAndProviders) {
    // Message 1's body holds a NUL byte, so the read must not stop at it; a body of 'file' puts
    // the source in <id>.msg; message 3 names provider 7.
    tdb_->Exec("INSERT INTO vq60_mails(id,userid,body,blobstorage) VALUES "
               "(1,5,CONCAT('a',CHAR(0),'b'),0),(2,5,'file',0),(3,6,'other',7),(4,5,'x',0)");
    dir_.WriteFile("2.msg", "from file");
    config_->Add("structstorage", "no");
    config_->Add("enable_blobstorage", "0");
    EXPECT_EQ(Read(1, 5), std::string("a\0b", 3));
    // User id 0 reads any user's message, as message 3 shows.
    EXPECT_EQ(Read(2, 0), "from file");
    EXPECT_EQ(Read(3, 5), "(null)");  // another user's message
    EXPECT_EQ(Read(3, 0), "other");
    EXPECT_EQ(Read(99, 0), "(null)");

    // Blob storage: provider 0 reads <id>.msg; an unknown provider is logged.
    Core::Config *withBlobs = Core::MakeEmptyConfig();
    withBlobs->Add("datafolder", dir_.path() + "/");
    withBlobs->Add("loglevel", "15");
    withBlobs->Add("enable_blobstorage", "1");
    withBlobs->Add("structstorage", "no");
    config_.reset(withBlobs);
    cfg = withBlobs;
    EXPECT_EQ(Read(2, 5), "from file");
    // Message 4 has no 4.msg, so provider 0 finds nothing even though its row has a body.
    EXPECT_EQ(Read(4, 5), "(null)");
    EXPECT_EQ(Read(3, 6), "(null)");
    EXPECT_EQ(tdb_->Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE "
                           "'%Unknown blob storage provider: 7'"),
              "1");
    EXPECT_TRUE(u_.DeleteBlob(0, 0, 2, 5));
    EXPECT_NE(Shell("test -e '" + dir_.File("2.msg") + "'"), 0);
    EXPECT_TRUE(u_.DeleteBlob(0, 0, 2, 5));  // already gone: still a success
    // The unknown provider 7 fails the deletion.
    EXPECT_FALSE(u_.DeleteBlob(7, 0, 2, 5));
}

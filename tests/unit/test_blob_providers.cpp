// Blob storage providers: separate files (0) and the per-user SQLite
// database (1), plain and compressed, read back by the server and by the
// webmail's own reader (the stand-in's blobstore.php); short writes under a
// file size limit leave nothing behind and report failure; damaged
// compressed data, or data that does not inflate to the size its row
// records, is an error, not a shorter (or longer) message; a new blob
// database is mode 0660.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/config.h"
#include "core/exception.h"
#include "core/globals.h"
#include "core/utils.h"
#include "harness.h"
#include "store/blob_compression.h"
#include "store/blob_separate_files.h"
#include "store/blob_user_db.h"
#include "store/sqlite.h"

using namespace krvtest;

namespace {

std::string Slurp(FILE *fp) {
    std::string s;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) s.append(buf, n);
    return s;
}

// Bytes that compress, with NUL bytes and 8-bit characters in them.
std::string Sample(size_t size) {
    std::string s;
    for (size_t i = 0; s.size() < size; ++i) s += "line " + std::to_string(i) + std::string(1, '\0') + "\xe4\xf6\r\n";
    s.resize(size);
    return s;
}

class BlobProvidersTest : public ::testing::Test {
protected:
    void SetUp() override {
        Configure("no", "no");
        utils = &u_;
    }
    void TearDown() override {
        cfg = nullptr;
        utils = nullptr;
    }
    void Configure(const std::string &compress, const std::string &structured) {
        config_.reset(Core::MakeEmptyConfig());
        config_->Add("datafolder", dir_.path() + "/");
        config_->Add("structstorage", structured);
        config_->Add("blobstorage_compress", compress);
        config_->Add("blobstorage_webdisk_compress", compress);
        config_->Add("loglevel", "0");
        cfg = config_.get();
    }
    std::unique_ptr<Core::BlobStorageProvider> Open(int provider, int user) {
        std::unique_ptr<Core::BlobStorageProvider> p;
        if (provider == 0)
            p = std::make_unique<Core::BlobStorageProvider_SeparateFiles>();
        else
            p = std::make_unique<Core::BlobStorageProvider_UserDB>();
        if (!p->open(user)) return nullptr;
        return p;
    }
    std::string Load(Core::BlobStorageProvider &p, Core::BlobType type, int id) {
        FILE *fp = p.loadBlob(type, id);
        if (!fp) return "(null)";
        std::string s = Slurp(fp);
        fclose(fp);
        return s;
    }
    // What the webmail's reader finds, or "(null)".
    std::string WebmailReads(int provider, int type, int id, int user) {
        const std::string out = dir_.File("php.out");
        const int rc = Shell("php " KRV_SOURCE_DIR "/webmail-standin/interface/blobstore.php '" + dir_.path() +
                             "/' " + std::to_string(provider) + " " + std::to_string(type) + " " +
                             std::to_string(id) + " " + std::to_string(user) + " > '" + out + "' 2>/dev/null");
        if (rc != 0) return "(null)";
        FILE *fp = fopen(out.c_str(), "rb");
        std::string s = Slurp(fp);
        fclose(fp);
        return s;
    }
    std::string Sql(const std::string &file, const std::string &sql) {
        Core::SQLite lite(dir_.File(file));
        EXPECT_TRUE(lite.open());
        std::unique_ptr<Core::SQLiteResult> res = lite.query(sql);
        Core::SQLiteResult::Row row;
        if (!res || !res->fetchRow(row)) return "(none)";
        std::string out;
        for (auto &[name, value] : row) out += (out.empty() ? "" : ",") + name + "=" + value;
        return out;
    }

    BaseDir dir_;
    Core::Utils u_;
    std::unique_ptr<Core::Config> config_;
};

}  // namespace

TEST_F(BlobProvidersTest, StoreLoadSizeDeleteAndTheWebmailReadsTheSameBytes) {
    struct {
        int provider;
        Core::BlobType type;
        const char *compress, *structured;
        int id, user;
        size_t size;
        int stated;         // size handed to storeBlob(stream); -1: to the end
        const char *where;  // the file that holds the blob
    } cases[] = {
        {0, Core::BLOB_MESSAGE, "no", "no", 41, 5, 10000, -1, "41.msg"},
        {0, Core::BLOB_WEBDISK, "no", "yes", 1234, 5, 0, -1, "12/34.dsk"},
        // A stream longer than its stated size: exactly that many bytes,
        // also when the size falls inside a read chunk.
        {0, Core::BLOB_MESSAGE, "no", "no", 42, 5, 10000, 5000, "42.msg"},
        {0, Core::BLOB_MESSAGE, "no", "no", 46, 5, 300000, 200001, "46.msg"},
        {1, Core::BLOB_MESSAGE, "no", "no", 43, 5, 10000, -1, "5.blobdb"},
        {1, Core::BLOB_MESSAGE, "no", "no", 47, 5, 300000, 200001, "5.blobdb"},
        {1, Core::BLOB_MESSAGE, "yes", "no", 44, 5, 300000, -1, "5.blobdb"},
        {1, Core::BLOB_WEBDISK, "yes", "no", 44, 5, 5000, 4097, "5.blobdb"},
        {1, Core::BLOB_MESSAGE, "yes", "yes", 45, 12345, 7000, -1, "12/34/5.blobdb"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.provider) + "/" + std::to_string(c.type) + "/" + c.compress + "/" +
                     std::to_string(c.id));
        Configure(c.compress, c.structured);
        const std::string data = Sample(c.size);
        const std::string want = c.stated < 0 ? data : data.substr(0, c.stated);
        std::unique_ptr<Core::BlobStorageProvider> p = Open(c.provider, c.user);
        ASSERT_TRUE(p);
        FILE *in = tmpfile();
        fwrite(data.data(), 1, data.size(), in);
        rewind(in);
        EXPECT_TRUE(p->storeBlob(c.type, c.id, in, c.stated));
        fclose(in);

        EXPECT_EQ(Shell("test -f '" + dir_.File(c.where) + "'"), 0);
        EXPECT_EQ(Load(*p, c.type, c.id), want);
        EXPECT_EQ(p->getBlobSize(c.type, c.id), want.size());
        EXPECT_EQ(WebmailReads(c.provider, c.type, c.id, c.user), want);
        if (c.provider == 1) {
            const bool compressed = std::string(c.compress) == "yes";
            EXPECT_EQ(Sql(c.where, "SELECT [flags],[size],LENGTH([data])<[size] AS smaller FROM [blobs] "
                                   "WHERE [type]=" + std::to_string(c.type) + " AND [id]=" + std::to_string(c.id)),
                      std::string("flags=") + (compressed ? "1" : "0") + ",size=" + std::to_string(want.size()) +
                          ",smaller=" + (compressed && c.size > 0 ? "1" : "0"));
        }

        EXPECT_TRUE(p->deleteBlob(c.type, c.id));
        EXPECT_EQ(Load(*p, c.type, c.id), "(null)");
        EXPECT_EQ(p->getBlobSize(c.type, c.id), 0u);
        EXPECT_TRUE(p->deleteBlob(c.type, c.id));  // already gone
    }
}

TEST_F(BlobProvidersTest, NestedTransactionsCommitAtTheOutermostEnd) {
    std::unique_ptr<Core::BlobStorageProvider> writer = Open(1, 9), reader = Open(1, 9);
    writer->beginTx();
    writer->beginTx();
    EXPECT_TRUE(writer->storeBlob(Core::BLOB_MESSAGE, 1, std::string("one")));
    writer->endTx();
    EXPECT_EQ(Load(*reader, Core::BLOB_MESSAGE, 1), "(null)");  // still open
    writer->endTx();
    EXPECT_EQ(Load(*reader, Core::BLOB_MESSAGE, 1), "one");
}

// A write that hits the file size limit (as on a full disk) fails and
// leaves no partial blob; what was stored before stays intact.
TEST_F(BlobProvidersTest, ShortWritesFailAndLeaveNothingBehind) {
    for (int provider : {0, 1}) {
        SCOPED_TRACE(provider);
        std::unique_ptr<Core::BlobStorageProvider> p = Open(provider, 7);
        ASSERT_TRUE(p->storeBlob(Core::BLOB_MESSAGE, 1, Sample(3000)));
        p.reset();
        const std::string big = Sample(400000);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {65536, 65536};
            setrlimit(RLIMIT_FSIZE, &limit);
            std::unique_ptr<Core::BlobStorageProvider> limited = Open(provider, 7);
            _exit(!limited ? 3 : limited->storeBlob(Core::BLOB_MESSAGE, 2, big) ? 1 : 0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        p = Open(provider, 7);
        EXPECT_EQ(Load(*p, Core::BLOB_MESSAGE, 2), "(null)");
        EXPECT_EQ(Load(*p, Core::BLOB_MESSAGE, 1), Sample(3000));
        if (provider == 0) {
            EXPECT_NE(Shell("test -e '" + dir_.File("2.msg") + "'"), 0);
        }
    }
}

TEST_F(BlobProvidersTest, DamagedCompressedBlobIsAnErrorNotAShorterMessage) {
    Configure("yes", "no");
    std::unique_ptr<Core::BlobStorageProvider> p = Open(1, 8);
    const std::string data = Sample(100000);
    struct {
        int id;
        const char *damage;
    } cases[] = {
        {1, "substr([data],1,length([data])/2)"},                    // cut short
        {2, "substr([data],1,40)||zeroblob(200)||substr([data],241)"},  // overwritten inside
        {3, "x'00112233'"},                                          // not a zlib stream
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(p->storeBlob(Core::BLOB_MESSAGE, c.id, data));
        Core::SQLite lite(dir_.File("8.blobdb"));
        ASSERT_TRUE(lite.open());
        lite.query("UPDATE [blobs] SET [data]=" + std::string(c.damage) + " WHERE [id]=" + std::to_string(c.id));
        EXPECT_EQ(Load(*p, Core::BLOB_MESSAGE, c.id), "(null)") << c.id;
        EXPECT_EQ(WebmailReads(1, 0, c.id, 8), "(null)") << c.id;
    }
}

// A compressed row is loaded only when it inflates to exactly the size the
// row records: a size column far beyond the data (which once asked for
// that much memory and ended the process) and a small stream that
// inflates past its size are damaged, and so is one that ends short.
TEST_F(BlobProvidersTest, CompressedBlobMustInflateToItsRecordedSize) {
    std::unique_ptr<Core::BlobStorageProvider> p = Open(1, 8);
    ASSERT_TRUE(p);
    const std::string data = Sample(5000);
    std::string deflated, bomb;
    ASSERT_TRUE(Core::DeflateBlob(data, deflated));
    ASSERT_TRUE(Core::DeflateBlob(std::string(16 << 20, '\0'), bomb));  // 16 MB in about 16 KB
    struct {
        int id;
        const std::string *stored;
        std::string size;
        bool loads;
    } cases[] = {
        {1, &deflated, "5000", true},
        {2, &deflated, "9223372036854775807", false},
        {3, &deflated, "-1", false},
        {4, &deflated, "4999", false},
        {5, &deflated, "5001", false},
        {6, &bomb, "5000", false},
    };
    Core::SQLite lite(dir_.File("8.blobdb"));
    ASSERT_TRUE(lite.open());
    for (const auto &c : cases) {
        Core::SQLiteStmt stmt = lite.prepare(
            "REPLACE INTO [blobs]([type],[id],[data],[flags],[size]) VALUES(0,:id,:data,1," + c.size + ")");
        stmt.bindValue(":id", c.id);
        stmt.bindValue(":data", c.stored->data(), static_cast<int>(c.stored->size()));
        stmt.execute();
        const std::string loaded = Load(*p, Core::BLOB_MESSAGE, c.id);
        EXPECT_TRUE(loaded == (c.loads ? data : "(null)")) << c.id << ": " << loaded.size() << " bytes";
    }
}

// The blob database is made group-readable and -writable, as the separate
// blob files are, whatever the umask; SQLite alone would make it 0644.
TEST_F(BlobProvidersTest, NewBlobDatabaseIsGroupWritable) {
    const mode_t old = umask(022);
    std::unique_ptr<Core::BlobStorageProvider> p = Open(1, 31);
    umask(old);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->storeBlob(Core::BLOB_MESSAGE, 1, std::string("one")));
    struct stat st {};
    ASSERT_EQ(stat(dir_.File("31.blobdb").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(BlobProvidersTest, SQLiteErrorsAreExceptions) {
    Core::SQLite lite(dir_.File("x.db"));
    ASSERT_TRUE(lite.open());
    EXPECT_THROW(lite.query("SELEC nonsense"), Core::Exception);
    lite.query("CREATE TABLE t (a)");
    Core::SQLiteStmt stmt = lite.prepare("INSERT INTO t VALUES(:a)");
    try {
        stmt.bindValue(":b", 1);
        ADD_FAILURE() << "no exception";
    } catch (const Core::Exception &e) {
        EXPECT_EQ(e.Text(), "SQLite: Unknown variable name");
    }
    Core::SQLite missing(dir_.File("no/such/dir/x.db"));
    EXPECT_FALSE(missing.open());
}

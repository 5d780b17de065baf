// The database layer against the private MariaDB server: the query format
// language, escaping, errors, and re-connecting after the server dropped
// the connection or after TempClose.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/exception.h"
#include "core/mysql_db.h"
#include "core/mysql_transaction.h"
#include "testdb.h"

using namespace krvtest;

namespace {

std::string Format(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string s = Core::FormatQuery(format, args, [](const char *t) {
        return std::string("<") + t + ">";
    });
    va_end(args);
    return s;
}

class MySQLTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tdb_ = new TestDatabase("mysql"); }
    static void TearDownTestSuite() {
        delete tdb_;
        tdb_ = nullptr;
    }
    std::unique_ptr<Core::MySQL_DB> Connect() {
        return std::make_unique<Core::MySQL_DB>("localhost", tdb_->user.c_str(),
                                                tdb_->password.c_str(), tdb_->name.c_str(),
                                                tdb_->socket.c_str(), true);
    }
    static std::string Scalar(Core::MySQL_DB &db, const char *sql) {
        Core::ResultPtr r = db.Select("%s", sql);
        char **row = r ? r->FetchRow() : nullptr;
        return row && row[0] ? row[0] : "";
    }
    static TestDatabase *tdb_;
};
TestDatabase *MySQLTest::tdb_ = nullptr;

}  // namespace

TEST(QueryFormat, Conversions) {
    EXPECT_EQ(Format("a%%b"), "a%b");
    EXPECT_EQ(Format("%d|%u|%l|%f", -5, uint64_t{18446744073709551615ull}, int64_t{-9000000000},
                     1.5),
              "-5|18446744073709551615|-9000000000|1.500000");
    EXPECT_EQ(Format("%s='%q'", "col", "it's"), "col='<it's>'");
    // Unknown conversions vanish and consume no argument; a trailing % is dropped.
    EXPECT_EQ(Format("%z%d%y%", 7), "7");
    EXPECT_EQ(Format("%x%s", "kept"), "kept");
}

TEST_F(MySQLTest, EscapedTextRoundTripsAndErrorsThrow) {
    auto db = Connect();
    const char *tricky = "O'Brien \\ \"q\" '; DROP TABLE vq60_users; --";
    EXPECT_EQ(db->Escape("it's"), "it\\'s");
    db->Query("INSERT INTO vq60_krv_logs(iComponent,iSeverity,iDate,szEntry) VALUES(1,1,0,'%q')",
              tricky);
    uint64_t id = db->InsertId();
    (void)id;
    Core::ResultPtr r = db->Select("SELECT szEntry FROM vq60_krv_logs WHERE szEntry='%q'", tricky);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->NumRows(), 1u);
    EXPECT_STREQ(r->FetchRow()[0], tricky);
    EXPECT_EQ(Scalar(*db, "SELECT COUNT(*) FROM vq60_users"), "1");

    // Statements without a result set give null; a bad one throws "MySQL".
    EXPECT_EQ(db->Query("UPDATE vq60_users SET lastlogin=lastlogin"), nullptr);
    try {
        db->Query("SELECT * FROM no_such_table");
        FAIL() << "no exception";
    } catch (const Core::Exception &e) {
        EXPECT_EQ(e.Title(), "MySQL");
        EXPECT_NE(e.Detail().find("no_such_table"), std::string::npos);
    }
    // NULL columns are null pointers; binary bytes keep their length.
    r = db->Select("SELECT NULL, 'a\\0b'");
    char **row = r->FetchRow();
    EXPECT_EQ(row[0], nullptr);
    EXPECT_EQ(r->FetchLengths()[1], 3u);
}

TEST_F(MySQLTest, ReconnectsAfterKillAndAfterTempClose) {
    auto db = Connect();
    std::string first = Scalar(*db, "SELECT CONNECTION_ID()");
    tdb_->Exec("KILL " + first);
    std::string second = Scalar(*db, "SELECT CONNECTION_ID()");
    EXPECT_NE(second, "");
    EXPECT_NE(second, first);
    // The new connection talks latin1, like the first.
    EXPECT_EQ(Scalar(*db, "SELECT @@character_set_client"), "latin1");

    db->TempClose();
    EXPECT_TRUE(db->IsClosed());
    db->TempClose();  // twice is harmless
    EXPECT_EQ(Scalar(*db, "SELECT 1"), "1");
    EXPECT_FALSE(db->IsClosed());
}

TEST_F(MySQLTest, ALostConnectionFailsTheTransactionInsteadOfReconnecting) {
    auto db = Connect();
    db->Query("CREATE TABLE IF NOT EXISTS tx_probe (n INT)");
    db->Query("DELETE FROM tx_probe");
    {
        Core::Transaction tx(*db);
        db->Query("INSERT INTO tx_probe VALUES (1)");
        tdb_->Exec("KILL " + Scalar(*db, "SELECT CONNECTION_ID()"));
        // The second half must not run in autocommit on a new connection.
        EXPECT_THROW(db->Query("INSERT INTO tx_probe VALUES (2)"), Core::Exception);
        EXPECT_THROW(tx.Commit(), Core::Exception);
    }
    EXPECT_FALSE(db->InTransaction());
    EXPECT_EQ(Scalar(*db, "SELECT COUNT(*) FROM tx_probe"), "0");  // outside one it reconnects

    // Committed and rolled-back changes, the latter also by leaving scope.
    {
        Core::Transaction tx(*db);
        db->Query("INSERT INTO tx_probe VALUES (3)");
        tx.Commit();
    }
    try {
        Core::Transaction tx(*db);
        db->Query("INSERT INTO tx_probe VALUES (4)");
        throw Core::Exception("test", "leaving");
    } catch (const Core::Exception &) {
    }
    EXPECT_EQ(Scalar(*db, "SELECT GROUP_CONCAT(n) FROM tx_probe"), "3");
}

TEST_F(MySQLTest, TooManyConnectionsIsRetried) {
    tdb_->Exec("CREATE OR REPLACE USER 'krvlimit'@'localhost' IDENTIFIED BY 'pw' "
               "WITH MAX_USER_CONNECTIONS 1; GRANT SELECT ON " + tdb_->name +
               ".* TO 'krvlimit'@'localhost'");
    auto holder = std::make_unique<Core::MySQL_DB>("localhost", "krvlimit", "pw",
                                                   tdb_->name.c_str(), tdb_->socket.c_str(), true);
    // The second connection waits while the first is held, then gets through.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        holder.reset();
    });
    auto start = std::chrono::steady_clock::now();
    Core::MySQL_DB second("localhost", "krvlimit", "pw", tdb_->name.c_str(),
                          tdb_->socket.c_str(), true);
    release.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(Scalar(second, "SELECT 1"), "1");

    // Wrong credentials fail at once with the library's text.
    try {
        Core::MySQL_DB bad("localhost", "krvlimit", "wrong", tdb_->name.c_str(),
                           tdb_->socket.c_str(), true);
        FAIL() << "no exception";
    } catch (const Core::Exception &e) {
        EXPECT_EQ(e.Title(), "MySQL");
        EXPECT_NE(e.Detail().find("Access denied"), std::string::npos);
    }
}

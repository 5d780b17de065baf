// The log writer: the loglevel mask, the log file line format, the
// database log row, and escaping of control characters.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "harness.h"
#include "core/exception.h"
#include "testdb.h"

using namespace krvtest;

namespace {
Core::Utils tu;  // PrintF needs no set-up
}  // namespace

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        tdb_ = std::make_unique<TestDatabase>("log");
        conn_ = std::make_unique<Core::MySQL_DB>("localhost", tdb_->user.c_str(),
                                                 tdb_->password.c_str(), tdb_->name.c_str(),
                                                 tdb_->socket.c_str(), true);
        config_.reset(Core::MakeEmptyConfig());
        cfg = config_.get();
    }
    void TearDown() override {
        cfg = nullptr;
        if (fpKRVLog) fclose(fpKRVLog);
        fpKRVLog = nullptr;
    }
    void LogAll(const char *tag) {
        for (int severity : {1, 2, 4, 8})
            conn_->Log(2, severity, tu.PrintF("%s severity %d", tag, severity));
    }
    std::unique_ptr<TestDatabase> tdb_;
    std::unique_ptr<Core::MySQL_DB> conn_;
    std::unique_ptr<Core::Config> config_;
};

}  // namespace

TEST_F(LogTest, FileGetsMaskedSeveritiesInLineFormat) {
    BaseDir dir;
    std::string path = dir.File("korvane.log");
    fpKRVLog = fopen(path.c_str(), "a");
    config_->Add("loglevel", "5");
    LogAll("file");
    conn_->Log(99, 1, tu.PrintF("[%s] injected\r\n[x] - Core - 1 - #1 - forged", "127.0.0.1"));
    fflush(fpKRVLog);

    std::ifstream f(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u);
    std::string pid = std::to_string(getpid());
    std::regex format(R"(\[\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\] - POP3 - 1 - #)" + pid +
                      " - file severity 1");
    EXPECT_TRUE(std::regex_match(lines[0], format)) << lines[0];
    EXPECT_NE(lines[1].find(" - POP3 - 4 - #" + pid + " - file severity 4"), std::string::npos);
    EXPECT_NE(lines[2].find(" - Unknown - 1 - "), std::string::npos);
    EXPECT_NE(lines[2].find("injected\\r\\n[x] - Core"), std::string::npos) << lines[2];
    EXPECT_EQ(tdb_->Scalar("SELECT COUNT(*) FROM vq60_krv_logs"), "0");
}

TEST_F(LogTest, WithoutFileRowsGoToTheLogTable) {
    config_->Add("loglevel", "5");
    LogAll("table's");
    EXPECT_EQ(tdb_->Scalar("SELECT COUNT(*) FROM vq60_krv_logs"), "2");
    EXPECT_EQ(tdb_->Scalar("SELECT szEntry FROM vq60_krv_logs WHERE iSeverity=1"),
              "#" + std::to_string(getpid()) + " - table's severity 1");
    EXPECT_EQ(tdb_->Scalar("SELECT iComponent FROM vq60_krv_logs WHERE iSeverity=4"), "2");
    EXPECT_EQ(tdb_->Scalar("SELECT ABS(iDate-UNIX_TIMESTAMP())<5 FROM vq60_krv_logs LIMIT 1"), "1");
}

namespace {

// INSERT statements this connection has run (the server's own count).
int Inserts(Core::MySQL_DB &conn) {
    std::unique_ptr<Core::MySQL_Result> res(conn.Query("SHOW SESSION STATUS LIKE 'Com_insert'"));
    char **row = res ? res->FetchRow() : nullptr;
    return row && row[1] ? atoi(row[1]) : -1;
}

// The entries of the log table in the order of their rows.
std::string Entries(TestDatabase &db) {
    return db.Scalar("SELECT GROUP_CONCAT(szEntry ORDER BY id SEPARATOR '|') FROM vq60_krv_logs");
}

}  // namespace

// Held lines: nothing is written until the flush, which writes them in one
// statement, in order, each with the time it was made.
TEST_F(LogTest, HeldLinesAreWrittenTogetherInOrderWithTheirTimes) {
    config_->Add("loglevel", "5");
    conn_->HoldLogLines();
    const int inserts = Inserts(*conn_);
    const time_t before = time(nullptr);
    LogAll("held");
    conn_->Log(16, 1, tu.PrintF("%s", "it's the third"));
    const time_t made = time(nullptr);
    EXPECT_EQ(tdb_->Scalar("SELECT COUNT(*) FROM vq60_krv_logs"), "0");
    // The flush comes in a later second than the lines.
    ASSERT_TRUE(WaitFor([&] { return time(nullptr) > made; }, 3000));
    conn_->FlushLog();

    EXPECT_EQ(Inserts(*conn_), inserts + 1);
    const std::string pid = "#" + std::to_string(getpid()) + " - ";
    EXPECT_EQ(Entries(*tdb_), pid + "held severity 1|" + pid + "held severity 4|" + pid + "it's the third");
    EXPECT_EQ(tdb_->Scalar("SELECT GROUP_CONCAT(iComponent,':',iSeverity ORDER BY id) FROM vq60_krv_logs"),
              "2:1,2:4,16:1");
    EXPECT_EQ(tdb_->Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE iDate BETWEEN " + std::to_string(before) +
                           " AND " + std::to_string(made)),
              "3");
    conn_->FlushLog();  // nothing more to write
    EXPECT_EQ(Inserts(*conn_), inserts + 1);
}

TEST_F(LogTest, HeldLinesAreWrittenAtTheBoundAndWhenTheConnectionEnds) {
    config_->Add("loglevel", "1");
    conn_->HoldLogLines();
    for (size_t i = 0; i < Core::MySQL_DB::kLogHoldLines; ++i) conn_->Log(1, 1, tu.PrintF("line %d", int(i)));
    EXPECT_EQ(tdb_->Scalar("SELECT COUNT(*) FROM vq60_krv_logs"), std::to_string(Core::MySQL_DB::kLogHoldLines));
    // The bytes bound: one long line is written at once.
    conn_->Log(1, 1, tu.PrintF("%s", std::string(Core::MySQL_DB::kLogHoldBytes, 'x').c_str()));
    EXPECT_EQ(tdb_->Scalar("SELECT COUNT(*) FROM vq60_krv_logs"), std::to_string(Core::MySQL_DB::kLogHoldLines + 1));
    conn_->Log(1, 1, tu.PrintF("%s", "the last"));
    conn_.reset();
    EXPECT_EQ(tdb_->Scalar("SELECT szEntry FROM vq60_krv_logs ORDER BY id DESC LIMIT 1"),
              "#" + std::to_string(getpid()) + " - the last");
}

// A batch the table refuses is written line by line: what the table takes
// goes there in order, the refused line to the system log (and standard
// error in a daemon).
TEST_F(LogTest, ARefusedBatchIsWrittenLineByLine) {
    config_->Add("loglevel", "1");
    std::unique_ptr<Core::MySQL_Result>(conn_->Query(
        "CREATE TRIGGER refuse BEFORE INSERT ON vq60_krv_logs FOR EACH ROW "
        "IF NEW.szEntry LIKE '%%refused%%' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='no'; END IF"));
    conn_->HoldLogLines();
    for (const char *text : {"one", "the refused one", "three"}) conn_->Log(1, 1, tu.PrintF("%s", text));

    BaseDir dir;
    const std::string errFile = dir.File("stderr");
    fflush(stderr);
    const int savedErr = dup(2);
    FILE *capture = fopen(errFile.c_str(), "w");
    dup2(fileno(capture), 2);
    Core::g_logFallbackToStderr = true;
    conn_->FlushLog();
    Core::g_logFallbackToStderr = false;
    fflush(stderr);
    dup2(savedErr, 2);
    close(savedErr);
    fclose(capture);

    const std::string pid = "#" + std::to_string(getpid()) + " - ";
    EXPECT_EQ(Entries(*tdb_), pid + "one|" + pid + "three");
    std::ifstream err(errFile);
    std::string line;
    std::getline(err, line);
    EXPECT_NE(line.find(" - Core - 1 - " + pid + "the refused one"), std::string::npos) << line;
}

// A child forked while lines are held (a delivery helper, say) leaves them
// to its parent: they are written once.
TEST_F(LogTest, AForkedChildLeavesHeldLinesToItsParent) {
    config_->Add("loglevel", "1");
    conn_->HoldLogLines();
    conn_->Log(1, 1, tu.PrintF("%s", "before the fork"));
    const pid_t child = fork();
    if (child == 0) {
        conn_->FlushLog();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(tdb_->Scalar("SELECT COUNT(*) FROM vq60_krv_logs"), "0");
    conn_->FlushLog();
    EXPECT_EQ(Entries(*tdb_), "#" + std::to_string(getpid()) + " - before the fork");
}

namespace {
std::string Take(char *text) {
    std::string s(text);
    free(text);
    return s;
}
}  // namespace

TEST(PrintF, Conversions) {
    struct {
        std::string got, want;
    } cases[] = {
        {Take(tu.PrintF("%d|%u|%l|%a", -1, 4294967295u, int64_t{-5}, uint64_t{1} << 40)),
         "-1|4294967295|-5|1099511627776"},
        {Take(tu.PrintF("%x|%f|%s|%%", 0xabcu, 0.25, "txt")), "00000ABC|0.250000|txt|%"},
        {Take(tu.PrintF("%q%d", 3)), "3"},
    };
    for (auto &c : cases) EXPECT_EQ(c.got, c.want);
    EXPECT_THROW(tu.PrintF("%s", static_cast<const char *>(nullptr)), Core::Exception);
}

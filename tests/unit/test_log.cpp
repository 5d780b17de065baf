// The log writer: the loglevel mask, the log file line format, the
// database log row, and escaping of control characters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "core/config.h"
#include "core/globals.h"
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

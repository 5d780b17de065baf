// The korvane binary from the command line: version and usage texts, the
// configuration dump, and the fatal-error forms of each protocol, against
// a real database and with real sockets on standard input.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "harness.h"
#include "server_env.h"

using namespace krvtest;

namespace {

// Every StartupTest shares one ServerEnv, and one database with it. Several tests overwrite its
// configuration file with a wrong password, a missing socket or missing keys, so SetUp writes the
// default configuration again before each test.
class StartupTest : public ::testing::Test {
protected:
    // Built once for the whole suite and deleted in TearDownTestSuite. The pointer is reset to
    // null so nothing can use the freed environment.
    static void SetUpTestSuite() { env_ = new ServerEnv("startup"); }
    static void TearDownTestSuite() {
        delete env_;
        env_ = nullptr;
    }
    void SetUp() override { env_->WriteConfig(); }
    static ServerEnv *env_;
};
ServerEnv *StartupTest::env_ = nullptr;

}  // namespace

// A plain TEST rather than the fixture: each run uses its own BaseDir, so the shared database
// plays no part.
TEST(Startup, VersionAndHelpNeedNoConfiguration) {
    BaseDir empty;  // no korvane.cfg at all
    // Each flag is passed together with --pop3. The output must still be a single line starting
    // "Korvane " and holding "(build ", with status 0, so the version request is answered before
    // the mode is acted on.
    for (const char *arg : {"--version", "-v"}) {
        RunResult r = RunKorvane({arg, "--pop3"}, empty.path());
        EXPECT_EQ(r.status, 0) << arg;
        EXPECT_TRUE(r.out.rfind("Korvane ", 0) == 0) << r.out;
        EXPECT_NE(r.out.find("(build "), std::string::npos);
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    }
    // The usage text without a configuration file, and with one whose
    // database cannot be reached: complete but for the plugins' lines.
    BaseDir unreachable;
    // The socket path names a file that nothing in this test creates, so any database connection
    // attempt must fail. Only the plugin lines of the usage text may be lost because of it.
    unreachable.WriteConfig({"mysql_host=localhost", "mysql_sock=" + unreachable.File("no.sock"),
                             "mysql_user=u", "mysql_pass=p", "mysql_db=d"});
    // Both directories, the one without a config file and the one with an unreachable database,
    // must give status 0, the usage and help lines, no "Error" text and nothing on stderr.
    for (const BaseDir *dir : {&empty, &unreachable}) {
        for (const char *arg : {"--help", "-h"}) {
            RunResult r = RunKorvane({arg, "--pop3"}, dir->path());
            EXPECT_EQ(r.status, 0) << arg << r.out;
            EXPECT_TRUE(r.out.rfind("Korvane ", 0) == 0) << r.out;
            EXPECT_NE(r.out.find("\nUsage: " KRV_EXE " [mode]\n"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("   --help (-h)       Display this help screen\n\n"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(Startup, MissingConfigurationFileIsFatalInPlainFormAndSyslogged) {
    BaseDir empty;
    std::string logFile = empty.File("syslog.txt");
    // The binary is started through a helper script run by bash, with the log file's path. The
    // test then expects exactly one log line, marked with the program name and the exception text.
    RunResult r = RunKorvane({KRV_SOURCE_DIR "/tests/support/with-devlog.sh", logFile, KRV_EXE, "--dump-config"},
                      empty.path(), "", {}, "/bin/bash");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error while running Korvane:\n\tConfig: Config file not found\n\n");
    std::string log = FileText(logFile);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("Korvane["), std::string::npos) << log;
    EXPECT_NE(log.find("Exception while running Korvane: Config: Config file not found"),
              std::string::npos)
        << log;
    // facility mail (2), priority error (3): <19>
    EXPECT_EQ(log.rfind("<19>", 0), 0u) << log;
}

// File lines under test: "# a comment=ignored" must vanish, while "  #indented=kept" becomes the
// key "#indented". "remark=value # not a comment" keeps its trailing text, and "twoeq=a=b" splits
// only at the first '='.
TEST_F(StartupTest, DumpListsFileKeysFirstMasksSecretsAndFileShadowsDatabase) {
    env_->WriteConfig({"smtpgreeting=from the file", "# a comment=ignored", "  #indented=kept",
                       "remark=value # not a comment", "twoeq=a=b"});
    // The database sets smtpgreeting too. The dump must show the file's value, and earlier in the
    // output than the database's value.
    env_->db.Exec("UPDATE vq60_krv_prefs SET smtpgreeting='from the database', "
                  "outbound_smtp_relay_pass='relay-secret', control_secret='ctl-secret'");
    RunResult r = RunKorvane({"--dump-config"}, env_->base.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::vector<std::string> keys;
    std::istringstream lines(r.out);
    // Every dump line must start with a backquote. The key is the text up to the next backquote,
    // so "`twoeq` = `a=b`" yields "twoeq".
    for (std::string line; std::getline(lines, line);) {
        ASSERT_EQ(line.front(), '`') << line;
        keys.push_back(line.substr(1, line.find('`', 1) - 1));
    }
    // Returns the key's index, or keys.size() when it is absent. A check of pos(k) < size
    // therefore proves presence, and comparing two pos values proves order.
    auto pos = [&](const std::string &k) {
        return std::find(keys.begin(), keys.end(), k) - keys.begin();
    };
    ASSERT_GE(keys.size(), 20u);
    // mysql_host comes first. A file-only key (twoeq) must come before datafolder, and datafolder
    // before pop3greeting.
    EXPECT_EQ(keys[0], "mysql_host");
    EXPECT_LT(pos("twoeq"), pos("datafolder"));
    EXPECT_LT(pos("datafolder"), pos("pop3greeting"));
    for (const char *derived : {"enable_lodestore", "salted_passwords", "user_alias_domains",
                                "user_space_add", "enable_ap", "enable_mdstatus",
                                "enable_blobstorage", "enable_sendstats"})
        EXPECT_LT(pos(derived), static_cast<long>(keys.size())) << derived;
    EXPECT_LT(pos("enable_lodestore"), pos("enable_ap"));

    EXPECT_NE(r.out.find("`smtpgreeting` = `from the file`\n"), std::string::npos);
    EXPECT_LT(r.out.find("from the file"), r.out.find("from the database"));
    EXPECT_NE(r.out.find("`#indented` = `kept`"), std::string::npos);
    EXPECT_NE(r.out.find("`remark` = `value # not a comment`"), std::string::npos);
    EXPECT_NE(r.out.find("`twoeq` = `a=b`"), std::string::npos);
    EXPECT_EQ(r.out.find("ignored"), std::string::npos);
    EXPECT_NE(r.out.find("`salted_passwords` = `1`"), std::string::npos);

    // Neither the database password, the relay password nor the control secret may appear anywhere
    // in the dump. mysql_pass itself is printed as eight asterisks.
    for (const std::string &secret : {env_->db.password, std::string("relay-secret"),
                                      std::string("ctl-secret")})
        EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << " shown in clear";
    EXPECT_NE(r.out.find("`mysql_pass` = `********`"), std::string::npos);
}

TEST_F(StartupTest, FeatureSwitchesFollowTheSchema) {
    // Uses a separate database so the shared one keeps its full schema. After the columns and
    // table are dropped, the dump reports four switches as 0 and enable_mdstatus as 1.
    ServerEnv old("startup_old");
    old.db.Exec("ALTER TABLE vq60_users DROP COLUMN passwort_salt, DROP COLUMN storage_node; "
                "DROP TABLE vq60_sendstats; ALTER TABLE vq60_abuse_points_config DROP COLUMN prefs");
    RunResult r = RunKorvane({"--dump-config"}, old.base.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("`salted_passwords` = `0`"), std::string::npos);
    EXPECT_NE(r.out.find("`enable_lodestore` = `0`"), std::string::npos);
    EXPECT_NE(r.out.find("`enable_sendstats` = `0`"), std::string::npos);
    EXPECT_NE(r.out.find("`enable_ap` = `0`"), std::string::npos);
    EXPECT_NE(r.out.find("`enable_mdstatus` = `1`"), std::string::npos);
}

TEST_F(StartupTest, MissingRequiredKeysAreFatal) {
    // A file with only host, user and database name: the start fails with status 1 and names
    // mysql_pass as the missing required value.
    env_->base.WriteConfig({"mysql_host=localhost", "mysql_user=x", "mysql_db=y"});
    RunResult r = RunKorvane({"--dump-config"}, env_->base.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\tRequired configuration value not defined: mysql_pass\n"),
              std::string::npos)
        << r.out;

    // No server preference row: the required keys from it are missing.
    ServerEnv old("startup_noprefs");
    // With the preference row gone, keys that come only from that row, such as pop3greeting, are
    // reported missing.
    old.db.Exec("DELETE FROM vq60_krv_prefs");
    r = RunKorvane({"--dump-config"}, old.base.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Required configuration value not defined: pop3greeting"), std::string::npos)
        << r.out;
}

// The server's preferences are the listed columns: what else the row holds
// (the control port's secret, columns of other programs) is no setting,
// and a listed column that is missing stops the start.
TEST_F(StartupTest, ServerPreferencesAreTheListedColumnsOnly) {
    // An extra column in the preference row must not turn into a setting. control_secret and
    // control_port stay out of the dump too, while listed columns like pop3greeting appear.
    ServerEnv other("startup_prefs");
    other.db.Exec("ALTER TABLE vq60_krv_prefs ADD COLUMN webmail_note VARCHAR(16) NOT NULL DEFAULT 'x'");
    RunResult r = RunKorvane({"--dump-config"}, other.base.path());
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char *key : {"control_secret", "control_port", "webmail_note"})
        EXPECT_EQ(r.out.find(std::string("`") + key + "`"), std::string::npos) << key;
    for (const char *key : {"pop3greeting", "outbound_smtp_usednssec", "failban_attempts"})
        EXPECT_NE(r.out.find(std::string("`") + key + "`"), std::string::npos) << key;

    // Dropping a listed column makes the start fail with status 1. The output carries the "Unknown
    // column" text naming that column.
    for (const char *column : {"loglevel", "ftp_timeout"}) {
        ServerEnv old(std::string("startup_no_") + column);
        old.db.Exec(std::string("ALTER TABLE vq60_krv_prefs DROP COLUMN ") + column);
        r = RunKorvane({"--dump-config"}, old.base.path());
        EXPECT_EQ(r.status, 1) << column;
        EXPECT_NE(r.out.find(std::string("Unknown column '") + column + "'"), std::string::npos)
            << r.out;
    }
}

TEST_F(StartupTest, UsageAndPluginCommandLine) {
    // Three argument lists, --help, --submission and none at all, all print the usage with status
    // 0. It lists --pop3 and --ftp but never --msgqueue.
    for (auto args : {std::vector<std::string>{"--help"}, {"--submission"}, {}}) {
        RunResult r = RunKorvane(args, env_->base.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("\nUsage: " KRV_EXE " [mode]\nValid modes are:\n"
                             "   --pop3            POP3 mode\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("   --help (-h)       Display this help screen\n\n"), std::string::npos);
        EXPECT_NE(r.out.find("\n   --ftp             FTP login mode"), std::string::npos);
        EXPECT_EQ(r.out.find("--msgqueue"), std::string::npos);
    }
    // No plugin is installed in this environment, so the list reports zero followed by an empty
    // line.
    RunResult r = RunKorvane({"--list-plugins"}, env_->base.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0 plugin(s) loaded:\n\n");
}

// The fatal-error form follows the command-line flags, and the details are
// shown only to a loopback peer or with --debug; an SMTP client is never
// told what the database said, unless --debug asks for it.
TEST_F(StartupTest, FatalErrorFormsFollowFlagsAndPeer) {
    // The database refuses the login: a fatal error after the mode is known.
    env_->base.WriteConfig({"mysql_host=localhost", "mysql_sock=" + env_->db.socket,
                            "mysql_user=" + env_->db.user, "mysql_pass=wrong",
                            "mysql_db=" + env_->db.name});

    // head is the prefix the output must start with. details tells whether more may follow it;
    // false demands the output equal head exactly.
    struct Case {
        std::vector<std::string> args;
        std::string client;
        bool details;
        std::string head;
    } cases[] = {
        {{"--pop3", "--smtp"}, "127.0.0.1", false,
         "421-The service encountered an internal error and is temporarily\r\n421 unavailable.\r\n"},
        {{"--smtp", "--debug"}, "127.0.0.2", true,
         "421-The service encountered an internal error and is temporarily\r\n421-unavailable.\r\n"
         "421-Error details: MySQL:\r\n421 \tAccess denied"},
        {{"--pop3", "--smtp"}, "127.0.0.2", false,
         "421-The service encountered an internal error and is temporarily\r\n"
         "421 unavailable.\r\n"},
        {{"--pop3"}, "127.0.0.2", false, "-ERR The service is temporarily unavailable.\r\n"},
        {{"--pop3"}, "127.0.0.1", true, "-ERR The service is temporarily unavailable. MySQL: Access"},
        {{"--pop3", "--debug"}, "127.0.0.2", true,
         "-ERR The service is temporarily unavailable. MySQL: Access"},
        {{"--imap"}, "127.0.0.2", false, "* BYE The service is temporarily unavailable.\r\n"},
        {{"--imap"}, "127.0.0.1", true, "* BYE The service is temporarily unavailable. MySQL: "},
    };
    for (const Case &c : cases) {
        // The server runs with a socket on standard input, and client is the peer address given
        // for that socket.
        SocketChild child = StartOnSocket(c.args, env_->base.path(), {}, KRV_EXE, c.client);
        std::string out = ReadAll(child.client, 10000);
        EXPECT_EQ(child.Wait(), 1);
        EXPECT_EQ(out.rfind(c.head, 0), 0u) << c.client << " " << c.args[0] << ":\n" << out;
        if (!c.details) {
            EXPECT_EQ(out, c.head);
        }
        // In every case the correct database password must be absent, whatever detail is shown.
        EXPECT_EQ(out.find(env_->db.password), std::string::npos);
    }
}

// The database is away: the SMTP client hears only that the service is
// unavailable, and the log file gets what the database said.
TEST_F(StartupTest, SMTPLogsADatabaseOutageWithoutShowingIt) {
    const std::string log = env_->base.File("korvane.log");
    // The config names a database socket file that is never created, and adds a log file to
    // receive the error.
    env_->base.WriteConfig({"mysql_host=localhost", "mysql_sock=" + env_->base.File("no-database.sock"),
                            "mysql_user=" + env_->db.user, "mysql_pass=" + env_->db.password,
                            "mysql_db=" + env_->db.name, "logfile=" + log});
    for (const char *client : {"127.0.0.1", "127.0.0.2"}) {
        SocketChild child = StartOnSocket({"--smtp"}, env_->base.path(), {}, KRV_EXE, client);
        EXPECT_EQ(ReadAll(child.client, 10000),
                  "421-The service encountered an internal error and is temporarily\r\n421 unavailable.\r\n")
            << client;
        EXPECT_EQ(child.Wait(), 1);
    }
    const std::vector<std::string> lines = TextLines(FileText(log));
    // One log line per run. Each carries the SMTP tag with level 4 and the MySQL "Can't connect"
    // text hidden from the client.
    ASSERT_EQ(lines.size(), 2u) << FileText(log);
    for (const std::string &line : lines) {
        EXPECT_NE(line.find("] - SMTP - 4 - #"), std::string::npos) << line;
        EXPECT_NE(line.find(" - Exception while running Korvane: MySQL: Can't connect"), std::string::npos) << line;
    }
}

// --ssl is no option of the HTTP server: the request is read in plain text.
TEST_F(StartupTest, HTTPModeIgnoresSSL) {
    // The plain GET request is read despite --ssl and answered with a 404 status line, exiting
    // with 0.
    RunResult r = RunKorvane({"--http", "--ssl"}, env_->base.path(), "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("HTTP/1.0 404 Page Not Found\r\n", 0), 0u) << r.out;
}

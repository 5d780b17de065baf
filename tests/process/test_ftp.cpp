// The FTP login through real clients (lftp, Python's ftplib) and raw
// dialogues, served by the built-in launcher (`--listen ftp=...`) and
// inetd-style (`--ftp`): logins with the stamp and the plugins' hook, the
// refusals, every reply before and after the login, failed logins that
// cost time, end the session and ban the peer, and the timeout.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "harness.h"
#include "server_env.h"

using namespace krvtest;

namespace {

constexpr int kPort = 2021;

// User 1 (seed, "secret") and user 2 (named also by an alias, a password
// with a blank) are in group 1, which has the FTP option; user 3 is
// locked; user 4's group 2 has no FTP option.
const char *const kAccounts = R"SQL(
INSERT INTO vq60_groupoptions(gruppe,module,`key`,value) VALUES
  (1,'KorvaneAdmin','ftp','1'), (2,'KorvaneAdmin','require_weblogin','0'), (2,'Other','ftp','1');
INSERT INTO vq60_gruppen(id,titel,pop3,imap,smtp) VALUES (2,'No FTP','yes','yes','yes');
INSERT INTO vq60_users(id,email,passwort_salt,passwort,gruppe,locked,gesperrt) VALUES
  (2,'blank@example.test','s2',MD5(CONCAT(MD5('pass word'),'s2')),1,'no','no'),
  (3,'locked@example.test','s3',MD5(CONCAT(MD5('pw3'),'s3')),1,'yes','no'),
  (4,'noftp@example.test','s4',MD5(CONCAT(MD5('pw4'),'s4')),2,'no','no');
INSERT INTO vq60_aliase(user,email,type) VALUES (2,'alias@example.test',2);
UPDATE vq60_krv_prefs SET loglevel=15, failban_attempts=3, failban_time=600;
)SQL";

// A raw control connection from the loopback address `from`.
struct Client {
    int fd = -1;
    Client(const std::string &to, int port, const std::string &from) : fd(ConnectFrom(to, port, from)) {}
    ~Client() {
        if (fd >= 0) close(fd);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    std::string Line(int timeoutMs = 10000) { return ReadLine(fd, timeoutMs); }
    std::string Say(const std::string &command) {
        WriteAll(fd, command + "\r\n");
        return Line();
    }
    std::string Rest() { return ReadAll(fd, 10000); }
};

class FTPTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<ServerEnv>("ftp");
        env_->db.Exec(kAccounts);
        pluginLog_ = env_->base.File("plugin.log");
    }
    // `korvane --listen ftp=<address>:2021` with the recorder plugin.
    void StartLauncher(const std::string &address, const std::vector<std::string> &extraArgs = {}) {
        namespace fs = std::filesystem;
        fs::create_directories(env_->base.File("plugins"));
        fs::copy_file(KRV_PLUGIN_DIR "/krv_plugin_good.so", env_->base.File("plugins/a.so"));
        std::vector<std::string> args = {"--listen", "ftp=" + address + ":" + std::to_string(kPort)};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        launcher_ = std::make_unique<Daemon>(args, env_->base.path(),
                                             std::map<std::string, std::string>{{"KRV_PLUGIN_LOG", pluginLog_}});
        ASSERT_TRUE(WaitFor([&] {
            return Capture("ss -Hltn 'src " + address + ":" + std::to_string(kPort) + "'").find("LISTEN") !=
                   std::string::npos;
        })) << FileText(launcher_->errFile());
    }
    std::string FtpLib(const std::string &address, const std::string &user, const std::string &password,
                       const std::string &from) {
        return Capture("python3 " KRV_SOURCE_DIR "/tests/support/ftp_client.py " + address + " " +
                       std::to_string(kPort) + " '" + user + "' '" + password + "' " + from + " 2>&1");
    }
    // Log lines of the FTP component ending in `like` (LIKE, case-sensitive).
    std::string Logged(const std::string &like) {
        return env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE iComponent=9 AND szEntry LIKE BINARY '%" +
                               like + "'");
    }

    std::unique_ptr<ServerEnv> env_;
    std::unique_ptr<Daemon> launcher_;
    std::string pluginLog_;
};

}  // namespace

TEST_F(FTPTest, RealClientsLogInWithStampAndPluginHook) {
    const std::string address = "127.0.15.10";
    StartLauncher(address, {"--max-per-address", "1"});

    // lftp asks for TLS and features first; both are unknown here, and it
    // logs in without them.
    const std::string lftp = Capture(
        "lftp -d -c 'set ftp:ssl-allow no; set net:max-retries 1; set net:socket-bind-ipv4 127.0.15.11; "
        "open -u user@example.test,secret -p " + std::to_string(kPort) + " " + address +
        "; quote NOOP' 2>&1");
    EXPECT_NE(lftp.find("<--- 220 Korvane FTP server ready"), std::string::npos) << lftp;
    EXPECT_NE(lftp.find("<--- 230 Logged in"), std::string::npos) << lftp;
    EXPECT_NE(lftp.find("500 Unknown command: NOOP"), std::string::npos) << lftp;

    // A password with a blank, the user named by an alias.
    EXPECT_EQ(FtpLib(address, "alias@example.test", "pass word", "127.0.15.12"),
              "220 Korvane FTP server ready\n230 Logged in\n");

    EXPECT_EQ(env_->db.Scalar("SELECT GROUP_CONCAT(userid ORDER BY userid) FROM vq60_userprefs WHERE "
                              "`key`='krv_last_ftp' AND ABS(value-UNIX_TIMESTAMP())<60"),
              "1,2");
    ASSERT_TRUE(WaitFor([&] { return FileText(pluginLog_).find("A login 2") != std::string::npos; }));
    const std::string hooks = FileText(pluginLog_);
    EXPECT_NE(hooks.find("A login 1 user@example.test\n"), std::string::npos) << hooks;
    EXPECT_NE(hooks.find("A login 2 blank@example.test\n"), std::string::npos) << hooks;
    EXPECT_EQ(hooks.find("session end"), std::string::npos) << hooks;
    EXPECT_EQ(Logged("Username blank@example.test (local user #2)"), "1");

    {
        // One session per address at a time: the second is refused in FTP's words.
        Client first(address, kPort, "127.0.15.13");
        EXPECT_EQ(first.Line(), "220 Korvane FTP server ready\r\n");
        Client second(address, kPort, "127.0.15.13");
        EXPECT_EQ(second.Rest(), "421 Too many connections from your address\r\n");
    }
    EXPECT_EQ(launcher_->Stop(20000), 0);
}

// Wrong password, unknown user, a group without the FTP option and a
// locked account all fail alike, 3 seconds each; the third failure ends
// the session without a reply and, with failban_attempts 3, bans the peer.
TEST_F(FTPTest, FailedLoginsCostTimeEndTheSessionAndBanThePeer) {
    const std::string address = "127.0.15.30";
    StartLauncher(address);

    auto locked = std::async(std::launch::async,
                             [&] { return FtpLib(address, "locked@example.test", "pw3", "127.0.15.31"); });
    const auto start = std::chrono::steady_clock::now();
    {
        Client c(address, kPort, "127.0.15.32");
        EXPECT_EQ(c.Line(), "220 Korvane FTP server ready\r\n");
        const std::pair<std::string, std::string> attempts[] = {
            {"user@example.test", "wrong"}, {"nobody@example.test", "secret"}, {"noftp@example.test", "pw4"}};
        for (auto &[user, pass] : attempts) {
            EXPECT_EQ(c.Say("USER " + user), "331 Password required\r\n") << user;
            EXPECT_EQ(c.Say("PASS " + pass), "530 Login failed\r\n") << user;
        }
        EXPECT_EQ(c.Rest(), "");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    EXPECT_EQ(locked.get(), "220 Korvane FTP server ready\n530 Login failed\n");

    Client banned(address, kPort, "127.0.15.32");
    EXPECT_EQ(banned.Rest(), "421 IP temporarily banned because of too many failed login attempts\r\n");
    // The locked user's single failure banned nobody.
    EXPECT_EQ(FtpLib(address, "user@example.test", "secret", "127.0.15.31"),
              "220 Korvane FTP server ready\n230 Logged in\n");
    EXPECT_EQ(launcher_->Stop(20000), 0);

    EXPECT_EQ(Logged("[127.0.15.32] Invalid password for user@example.test"), "1");
    EXPECT_EQ(Logged("[127.0.15.32] PASS without valid USER"), "1");
    EXPECT_EQ(Logged("[127.0.15.32] Invalid password for noftp@example.test"), "1");
    EXPECT_EQ(Logged("[127.0.15.32] Closing connection (IP still banned)"), "1");
    EXPECT_EQ(Logged("[127.0.15.32] Closing connection (IP banned)"), "1");
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE '%wrong%' "
                              "OR szEntry LIKE '%pw3%' OR szEntry LIKE '%pw4%' OR szEntry LIKE '%secret%'"),
              "0");
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_userprefs WHERE `key`='krv_last_ftp'"), "1");
}

// Inetd-style (`korvane --ftp` behind systemd-socket-activate): the replies
// before and after the login, and the timeout.
TEST_F(FTPTest, RepliesBeforeAndAfterLoginAndTheTimeout) {
    env_->db.Exec("UPDATE vq60_krv_prefs SET ftp_timeout=2");
    const std::string address = "127.0.15.20";
    Launcher inetd({"--ftp"}, env_->base.path(), KRV_EXE, address);

    Client idle(address, inetd.port(), "127.0.15.21");
    Client c(address, inetd.port(), "127.0.15.22");
    EXPECT_EQ(c.Line(), "220 Korvane FTP server ready\r\n");
    const struct {
        std::string command, reply;
    } cases[] = {
        {"PASS secret", "503 Please send username first\r\n"},
        {"ACCT x", "530 Please login with USER and PASS\r\n"},
        {"acct", "530 Please login with USER and PASS\r\n"},
        {"", "500 Syntax error\r\n"},
        {"USER", "500 Syntax: USER [username]\r\n"},
        {"PASS", "500 Syntax: PASS [password]\r\n"},
        {"PASS ", "500 Syntax: PASS [password]\r\n"},
        {"SYST", "500 Unknown command: SYST\r\n"},
        {"USERNAME x", "500 Unknown command: USERN\r\n"},
        {"user nobody@example.test", "331 Password required\r\n"},
        {"user user@example.test", "331 Password required\r\n"},
        // The password is what follows "PASS ": here a blank and "secret".
        {"PASS  secret", "530 Login failed\r\n"},
        {"Pass secret", "230 Logged in\r\n"},
        {"USER user@example.test", "500 Unknown command: USER\r\n"},
        {"pass secret", "500 Unknown command: pass\r\n"},
        {"ACCT", "500 Unknown command: ACCT\r\n"},
        {"LIST", "500 Unknown command: LIST\r\n"},
        {"RETRIEVE x", "500 Unknown command: RETRI\r\n"},
        {"", "500 Syntax error\r\n"},
    };
    for (const auto &t : cases) EXPECT_EQ(c.Say(t.command), t.reply) << t.command;

    // A line too long for a command is refused whole, the session goes on.
    EXPECT_EQ(c.Say("PASS " + std::string(600, 'p')), "500 Line too long\r\n");
    EXPECT_EQ(c.Say("NOOP"), "500 Unknown command: NOOP\r\n");

    EXPECT_EQ(idle.Line(), "220 Korvane FTP server ready\r\n");
    EXPECT_EQ(idle.Rest(), "421 Timeout (2s)\r\n");
    EXPECT_EQ(c.Line(5000), "421 Timeout (2s)\r\n");

    EXPECT_TRUE(WaitFor([&] { return Logged("[127.0.15.22] Disconnected") == "1"; }));
    EXPECT_EQ(Logged("[127.0.15.22] Logged in as user@example.test"), "1");
    EXPECT_EQ(Logged("[127.0.15.22] Data: pass"), "1");  // after the login too
    EXPECT_EQ(Logged("[127.0.15.22] Unknown command: USERN"), "1");
    EXPECT_EQ(Logged("[127.0.15.21] Closing connection due to timeout"), "1");
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE '%secret%' "
                              "OR szEntry LIKE '%ppppp%'"),
              "0");
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_stats"), "0");

    // A fatal error reaches the client as an FTP reply.
    BaseDir broken;
    broken.WriteConfig({"mysql_host=localhost", "mysql_sock=" + env_->db.socket, "mysql_user=" + env_->db.user,
                        "mysql_pass=wrong", "mysql_db=" + env_->db.name});
    const RunResult r = RunKorvane({"--ftp"}, broken.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("421 The service is temporarily unavailable. MySQL: ", 0), 0u) << r.out;
}

// Launcher children that serve one session after another: whatever a
// session leaves behind (login, TLS, peer, envelope, held log lines, the
// state of the database connection) is gone when the same process serves
// the next one, on every service; and how long a child lives (its number of
// sessions, its idle time, a reload).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "harness.h"
#include "server_env.h"

using namespace krvtest;

namespace {

bool Listening(int port) {
    return Capture("ss -Hltn 'sport = :" + std::to_string(port) + "'").find("LISTEN") != std::string::npos;
}

// The pid serving the one established connection on the local `port`, or -1.
int ServingPid(int port) {
    const std::string out = Capture("ss -Htnp state established '( sport = :" + std::to_string(port) + " )'");
    std::smatch m;
    return std::regex_search(out, m, std::regex("pid=([0-9]+)")) ? std::stoi(m[1]) : -1;
}

bool Alive(int pid) {
    return kill(pid, 0) == 0 && FileText("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos;
}

class LauncherReuseTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<ServerEnv>("launcher_reuse");
        env_->base.MakeTLSFiles();
        queue_ = env_->base.File("queue");
        Shell("mkdir -p '" + queue_ + "' && cd '" + queue_ + "' && mkdir 0 1 2 3 4 5 6 7 8 9 A B C D E F");
        env_->db.Exec("UPDATE vq60_krv_prefs SET smtp_error_delay=0, smtp_greeting_delay=0, smtp_reversedns=0, "
                      "loglevel=15; DROP TABLE vq60_blobstate; CREATE TABLE krv_probe (n INT) ENGINE=InnoDB; "
                      "INSERT INTO vq60_mails(id,userid,folder,body,size) VALUES "
                      "(1,1,0,'Subject: hello\\r\\n\\r\\nHello.\\r\\n',26); "
                      "INSERT INTO vq60_groupoptions(gruppe,module,`key`,value) VALUES (1,'KorvaneAdmin','ftp','1'); "
                      "INSERT INTO vq60_krv_mods(filename,name,title,version,author,author_website,update_url,active)"
                      " VALUES ('a.so','A','Recorder A','1.0','Test','','','1')");
        std::filesystem::create_directories(env_->base.File("plugins"));
        std::filesystem::copy_file(KRV_PLUGIN_DIR "/krv_plugin_good.so", env_->base.File("plugins/a.so"));
        pluginLog_ = env_->base.File("plugin.log");
    }
    // A launcher on `services` ("name" for each, on ports of their own).
    void Start(const std::vector<std::string> &services, const std::vector<std::string> &args,
               const std::vector<std::string> &config = {}) {
        std::vector<std::string> lines = {"queue_dir=" + queue_};
        lines.insert(lines.end(), config.begin(), config.end());
        env_->WriteConfig(lines);
        ports_.clear();
        std::string list;
        for (const std::string &s : services) {
            ports_[s] = FreePort();
            list += (list.empty() ? "" : ",") + s + "=127.0.0.1:" + std::to_string(ports_[s]);
        }
        std::vector<std::string> all = {"--listen", list};
        all.insert(all.end(), args.begin(), args.end());
        launcher_ = std::make_unique<Daemon>(all, env_->base.path(),
                                             std::map<std::string, std::string>{
                                                 {"KRV_PLUGIN_LOG", pluginLog_}, {"KRV_PLUGIN_SESSION_STATE", "1"}});
        ASSERT_TRUE(WaitFor([&] {
            for (const auto &[name, port] : ports_)
                if (!Listening(port)) return false;
            return true;
        })) << Log();
    }
    std::string Log() const { return launcher_ ? FileText(launcher_->errFile()) : ""; }
    std::string Chat(const std::string &service, const char *protocol, bool tls, const std::string &from,
                     const std::vector<std::string> &steps) {
        std::string command = "python3 " KRV_SOURCE_DIR "/tests/support/session_chat.py " +
                              std::to_string(ports_[service]) + " " + protocol + (tls ? " tls " : " plain ") + from;
        for (const std::string &s : steps) command += " '" + s + "'";
        return Capture(command + " 2>&1");
    }
    // The plugin's "state" lines since the log was last emptied.
    std::vector<std::string> StateLines() {
        std::vector<std::string> states;
        for (const std::string &line : TextLines(FileText(pluginLog_)))
            if (line.rfind("A state ", 0) == 0) states.push_back(line.substr(8));
        return states;
    }
    // Open connection: the pid that serves it (the launcher forks on
    // demand, so the connection is up before the pid shows).
    int PidOfSession(const std::string &service) {
        const int fd = ConnectFrom("127.0.0.1", ports_[service], "127.0.0.1");
        std::string greeting = ReadLine(fd);
        int pid = ServingPid(ports_[service]);
        WriteAll(fd, "QUIT\r\n");
        ReadAll(fd, 3000);
        close(fd);
        return greeting.rfind("+OK", 0) == 0 ? pid : -1;
    }

    std::unique_ptr<ServerEnv> env_;
    std::string queue_, pluginLog_;
    std::map<std::string, int> ports_;
    std::unique_ptr<Daemon> launcher_;
};

}  // namespace

// One child for everything (no spares, one session at a time): session A
// logs in, upgrades to TLS where it can, starts an envelope or selects a
// mailbox, leaves a session variable and a user lock (at its login) and a
// table lock over an open transaction (at its end, where the protocol tells
// plugins: not FTP, not HTTP) on the database connection, and goes away
// without a word.
// Session B on the same process, from another address, in plain text where
// A used STARTTLS, finds none of it.
TEST_F(LauncherReuseTest, ASessionOnAReusedChildSeesNothingOfThePreviousOne) {
    const std::string plain = Capture("printf '\\0user@example.test\\0secret' | base64 | tr -d '\\n'");
    const std::vector<std::string> smtpA = {"EHLO a.test", "AUTH PLAIN " + plain, "MAIL FROM:<user@example.test>",
                                            "RCPT TO:<user@example.test>"};
    const std::vector<std::string> smtpB = {"EHLO b.test", "RCPT TO:<user@example.test>", "AUTH PLAIN " + plain,
                                            "QUIT"};
    const std::vector<std::string> submissionB = {"EHLO b.test", "MAIL FROM:<user@example.test>",
                                                  "AUTH PLAIN " + plain, "QUIT"};
    const std::vector<std::string> popA = {"USER user@example.test", "PASS secret"};
    const std::vector<std::string> popB = {"STAT", "USER user@example.test", "PASS secret", "QUIT"};
    const std::vector<std::string> imapA = {"b LOGIN user@example.test secret", "c SELECT INBOX"};
    const std::vector<std::string> imapB = {"x CAPABILITY", "a SELECT INBOX", "b LOGIN user@example.test secret",
                                            "c FETCH 1 FLAGS", "d LOGOUT"};
    const std::vector<std::string> ftpA = {"USER user@example.test", "PASS secret"};
    const std::vector<std::string> ftpB = {"PASS secret", "USER user@example.test", "PASS secret"};
    auto with = [](std::vector<std::string> first, const std::vector<std::string> &then) {
        first.insert(first.end(), then.begin(), then.end());
        return first;
    };
    const struct {
        std::string service;
        const char *protocol;
        bool implicitTLS;
        std::vector<std::string> a, b;
        std::vector<std::string> bSees;  // in B's transcript
    } cases[] = {
        {"smtp", "smtp", false, with({"EHLO a.test", "STARTTLS", "+tls"}, smtpA), smtpB,
         {"Pleased to meet you, 127.0.0.2 [127.0.0.2]", "250-STARTTLS", "503 5.5.1 Please send MAIL command first",
          "235 2.7.0"}},
        {"submission", "smtp", false, with({"EHLO a.test", "STARTTLS", "+tls"}, smtpA), submissionB,
         {"Pleased to meet you, 127.0.0.2 [127.0.0.2]", "250-STARTTLS", "\r\n530 ", "235 2.7.0"}},
        {"smtps", "smtp", true, smtpA, smtpB,
         {"Pleased to meet you, 127.0.0.2 [127.0.0.2]", "503 5.5.1 Please send MAIL command first", "235 2.7.0"}},
        {"pop3", "pop3", false, with({"STLS", "+tls"}, popA), popB, {"\r\n-ERR ", "+OK Logged in"}},
        {"pop3s", "pop3", true, popA, popB, {"\r\n-ERR ", "+OK Logged in"}},
        {"imap", "imap", false, with({"s STARTTLS", "+tls"}, imapA), imapB,
         {" STARTTLS", "\r\na NO ", "b OK", "\r\nc NO Command unknown: FETCH"}},
        {"imaps", "imap", true, imapA, imapB, {"\r\na NO ", "b OK", "\r\nc NO Command unknown: FETCH"}},
        {"http", "http", false, {"GET / HTTP/1.0\\nHost: a.test\\n"}, {"GET / HTTP/1.0\\nHost: b.test\\n"},
         {"HTTP/1."}},
        {"ftp", "ftp", false, ftpA, ftpB, {"\r\n503 ", "230 Logged in"}},
    };
    std::vector<std::string> services;
    for (const auto &c : cases) services.push_back(c.service);
    Start(services, {"--prefork", "0", "--max-children", "1", "--max-use", "1000"});

    for (const auto &c : cases) {
        SCOPED_TRACE(c.service);
        Shell("truncate -s 0 '" + pluginLog_ + "'");
        const std::string lastLog = env_->db.Scalar("SELECT IFNULL(MAX(id),0) FROM vq60_krv_logs");
        const std::string a = Chat(c.service, c.protocol, c.implicitTLS, "127.0.0.1", c.a);
        if (!c.implicitTLS && c.protocol != std::string("http") && c.protocol != std::string("ftp")) {
            EXPECT_NE(a.find("[TLS]"), std::string::npos) << a;
        }
        // A's log lines are written when its session ends, not held into B's.
        EXPECT_TRUE(WaitFor([&] {
            return env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE id>" + lastLog +
                                   " AND szEntry LIKE '%127.0.0.1%'") != "0";
        })) << a;
        const std::string b = Chat(c.service, c.protocol, c.implicitTLS, "127.0.0.2", c.b);
        for (const std::string &seen : c.bSees) EXPECT_NE(b.find(seen), std::string::npos) << seen << " in\n" << b;

        // Both on one process, and B's connection started clean.
        std::set<std::string> pids;
        for (const std::string &row : TextLines(env_->db.Scalar(
                 "SELECT GROUP_CONCAT(szEntry SEPARATOR '\\n') FROM vq60_krv_logs WHERE id>" + lastLog)))
            if (std::smatch m; std::regex_search(row, m, std::regex("^#([0-9]+) - "))) pids.insert(m[1]);
        EXPECT_EQ(pids.size(), 1u) << "one child served both";
        if (c.protocol == std::string("http")) {
            EXPECT_NE(env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE id>" + lastLog +
                                      " AND szEntry LIKE '%127.0.0.2%'"), "0");
            continue;
        }
        const std::string pid = pids.empty() ? "?" : *pids.begin();
        const std::vector<std::string> expected = {
            "pid=" + pid + " peer=127.0.0.1 variable=- transaction=0 userlock=0 tables=free",
            "pid=" + pid + " peer=127.0.0.2 variable=- transaction=0 userlock=0 tables=free"};
        EXPECT_EQ(StateLines(), expected) << FileText(pluginLog_);
    }
    // Every session's transaction was rolled back, none committed by the next.
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM krv_probe"), "0");
    EXPECT_EQ(launcher_->Stop(10000), 0) << Log();
}

// How long a child lives: `listen_max_use` sessions (1 is a process per
// session), or until it was idle for `listen_max_idle` seconds beyond the
// spares; within both it serves the next session.
TEST_F(LauncherReuseTest, AChildEndsAfterItsMaxUseOrItsIdleTime) {
    const struct {
        const char *name;
        std::vector<std::string> args, config;
        int pauseMs;              // before the last session
        std::vector<int> servedBy;  // the n-th child serves each session
    } cases[] = {
        {"one session each", {"--max-use", "1"}, {}, 0, {0, 1, 2}},
        {"two sessions each", {"--max-use", "2"}, {}, 0, {0, 0, 1}},
        {"from the setting", {}, {"listen_max_use=2"}, 0, {0, 0, 1}},
        {"idle too long", {}, {"listen_max_idle=1"}, 2500, {0, 0, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--prefork", "0", "--max-children", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Start({"pop3"}, args, c.config);
        std::vector<int> pids;
        for (size_t i = 0; i < c.servedBy.size(); ++i) {
            if (i + 1 == c.servedBy.size()) usleep(c.pauseMs * 1000);
            pids.push_back(PidOfSession("pop3"));
            ASSERT_GT(pids.back(), 0) << Log();
        }
        for (size_t i = 0; i < pids.size(); ++i)
            for (size_t j = 0; j < i; ++j)
                EXPECT_EQ(pids[i] == pids[j], c.servedBy[i] == c.servedBy[j]) << "sessions " << j << " and " << i;
        EXPECT_TRUE(WaitFor([&] { return !Alive(pids[0]); })) << "the first child ends";
        EXPECT_EQ(launcher_->Stop(10000), 0) << Log();
    }
}

// A reload lets the running session finish on its child, which then ends:
// the next session is served by a child of the new configuration.
TEST_F(LauncherReuseTest, SIGHUPRetiresAChildAfterItsSession) {
    Start({"pop3"}, {"--prefork", "0", "--max-children", "2"});
    const int running = ConnectFrom("127.0.0.1", ports_["pop3"], "127.0.0.1");
    ASSERT_EQ(ReadLine(running).rfind("+OK", 0), 0u);
    const int old = ServingPid(ports_["pop3"]);
    ASSERT_GT(old, 0);

    env_->db.Exec("UPDATE vq60_krv_prefs SET pop3greeting='Reloaded greeting'");
    kill(launcher_->pid(), SIGHUP);
    ASSERT_TRUE(WaitFor([&] { return Log().find("Launcher reloaded its configuration") != std::string::npos; }))
        << Log();
    WriteAll(running, "USER user@example.test\r\n");
    EXPECT_EQ(ReadLine(running).rfind("+OK", 0), 0u) << "the old child serves its session on";
    WriteAll(running, "QUIT\r\n");
    EXPECT_EQ(ReadLine(running).rfind("+OK", 0), 0u);
    close(running);
    EXPECT_TRUE(WaitFor([&] { return !Alive(old); })) << "and then ends";

    const int fresh = ConnectFrom("127.0.0.1", ports_["pop3"], "127.0.0.1");
    EXPECT_NE(ReadLine(fresh).find("Reloaded greeting"), std::string::npos);
    EXPECT_NE(ServingPid(ports_["pop3"]), old);
    close(fresh);
    EXPECT_EQ(launcher_->Stop(10000), 0) << Log();
}

// A session that ends by its timeout (the handlers end the read by taking
// standard input away; IMAP also closes the idle database connection) leaves
// a child that serves the next session as well as a fresh one.
TEST_F(LauncherReuseTest, AChildServesOnAfterASessionTimedOut) {
    const struct {
        const char *service;
        std::vector<std::string> config;
        std::string login, loggedIn;
    } cases[] = {
        {"pop3", {"pop3_timeout=1"}, "USER user@example.test\r\nPASS secret\r\n", "+OK Logged in"},
        {"imap", {"imap_timeout=1", "imap_mysqlclose=1"}, "a LOGIN user@example.test secret\r\n", "a OK"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.service);
        Start({c.service}, {"--prefork", "0", "--max-children", "1"}, c.config);
        const int port = ports_[c.service];
        const int idle = ConnectFrom("127.0.0.1", port, "127.0.0.1");
        ASSERT_NE(ReadLine(idle), "");
        const int pid = ServingPid(port);
        ReadAll(idle, 8000);  // until the server closes
        close(idle);
        EXPECT_TRUE(WaitFor([&] { return ServingPid(port) < 0; }));

        const int next = ConnectFrom("127.0.0.1", port, "127.0.0.2");
        ASSERT_NE(ReadLine(next), "");
        EXPECT_EQ(ServingPid(port), pid);
        WriteAll(next, c.login);
        std::string replies;
        EXPECT_TRUE(WaitFor([&] {
            replies += ReadLine(next, 200);
            return replies.find(c.loggedIn) != std::string::npos;
        })) << replies;
        close(next);
        EXPECT_EQ(launcher_->Stop(10000), 0) << Log();
    }
}

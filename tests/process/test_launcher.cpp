// The built-in launcher (`korvane --listen`) through real clients: parallel
// sessions each in a process of its own, a crashing session, a reload on
// SIGHUP, preferences refreshed without one, a stop on SIGTERM in the
// middle of DATA, the limits, and what stops it from starting.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "harness.h"
#include "server_env.h"

using namespace krvtest;

namespace {

// A raw client connection from `from` (a loopback address).
struct Client {
    int fd = -1;
    Client(int port, const std::string &from = "127.0.0.1") : fd(ConnectFrom("127.0.0.1", port, from)) {}
    ~Client() {
        if (fd >= 0) close(fd);
    }
    // Returns one line read from the socket; the tests compare an empty result with the end of the
    // connection.
    std::string Line(int timeoutMs = 5000) { return ReadLine(fd, timeoutMs); }
    // Sends the command with CRLF appended and returns only the first line of the reply;
    // multi-line replies such as EHLO must be read on with Line, as the tests do.
    std::string Say(const std::string &command, int timeoutMs = 5000) {
        WriteAll(fd, command + "\r\n");
        return Line(timeoutMs);
    }
};

// The pids serving the established connections on the local `port`.
std::set<int> ServingPids(int port) {
    // -H drops the header, -t keeps TCP, -n keeps numbers, -p adds the owning processes as pid=N.
    // Filtering established sockets on the source port keeps only the server ends of accepted
    // connections, so the pids are those of the sessions, not of the listener.
    const std::string out = Capture("ss -Htnp state established '( sport = :" + std::to_string(port) + " )'");
    // A set folds a pid that appears on several rows into one, so its size counts processes, not
    // sockets.
    std::set<int> pids;
    const std::regex pid("pid=([0-9]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), pid); it != std::sregex_iterator(); ++it)
        pids.insert(std::stoi((*it)[1]));
    return pids;
}

// Reads the parent pid from /proc/<pid>/stat, whose first fields are pid, (comm), state and ppid.
// After four whitespace-separated tokens `field` holds the fourth; for "4711 (korvane) S 4700 ..."
// that is 4700. This holds because the name korvane has no blank in it.
int ParentOf(int pid) {
    std::istringstream stat(FileText("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    for (int i = 0; i < 4 && stat >> field; ++i) {
    }
    // An unreadable stat file yields no tokens, leaves `field` empty and gives -1.
    return field.empty() ? -1 : std::stoi(field);
}

// -l lists listening sockets only and -H drops the header, so the word LISTEN appears only when
// some socket listens on `port`.
bool Listening(int port) {
    return Capture("ss -Hltn 'sport = :" + std::to_string(port) + "'").find("LISTEN") != std::string::npos;
}

class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<ServerEnv>("launcher");
        queue_ = env_->base.File("queue");
        // The queue directory gets the sixteen subdirectories 0 to F before any session runs.
        Shell("mkdir -p '" + queue_ + "' && cd '" + queue_ + "' && mkdir 0 1 2 3 4 5 6 7 8 9 A B C D E F");
        // The seeded message body counts 14 + 2 + 2 + 6 + 2 = 26 bytes, which is the size stored
        // and the 26 in kMailbox.
        env_->db.Exec("UPDATE vq60_krv_prefs SET smtp_error_delay=0; DROP TABLE vq60_blobstate; "
                      "INSERT INTO vq60_mails(id,userid,folder,body,size) VALUES "
                      "(1,1,0,'Subject: hello\\r\\n\\r\\nHello.\\r\\n',26)");
        // Both ports are picked once per test, so a second Start in the same test reuses them; the
        // launcher before it must be stopped first or the bind fails.
        pop3_ = FreePort();
        smtp_ = FreePort();
    }
    void Start(const std::vector<std::string> &extraArgs = {}, const std::vector<std::string> &config = {},
               const std::map<std::string, std::string> &environment = {}) {
        // The configuration is rewritten on each Start: queue_dir first, then the test's extra
        // settings.
        std::vector<std::string> lines = {"queue_dir=" + queue_};
        lines.insert(lines.end(), config.begin(), config.end());
        env_->WriteConfig(lines);
        std::vector<std::string> args = {"--listen", "pop3=127.0.0.1:" + std::to_string(pop3_) +
                                                         ",smtp=127.0.0.1:" + std::to_string(smtp_)};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        launcher_ = std::make_unique<Daemon>(args, env_->base.path(), environment);
        // A launcher is ready only when both ports listen; on a timeout its stderr log is shown.
        ASSERT_TRUE(WaitFor([&] { return Listening(pop3_) && Listening(smtp_); })) << Log();
    }
    // Empty before Start, since no launcher exists yet.
    std::string Log() const { return launcher_ ? FileText(launcher_->errFile()) : ""; }
    std::string POP3Client() {
        return Capture("python3 " KRV_SOURCE_DIR "/tests/support/pop3_client.py plain " +
                       std::to_string(pop3_) + " user@example.test secret 2>&1");
    }
    std::string Queued() { return env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_queue"); }

    std::unique_ptr<ServerEnv> env_;
    std::string queue_;
    int pop3_ = 0, smtp_ = 0;
    std::unique_ptr<Daemon> launcher_;
};

// The start of pop3_client.py's output for the seeded mailbox: one message, numbered 1, of 26
// bytes. Tests match it as a prefix with rfind(..., 0).
const char *const kMailbox = "1\n1 26 ";

}  // namespace

TEST_F(LauncherTest, ParallelSessionsAreEachServedByAProcessOfTheirOwn) {
    Start();
    std::vector<std::unique_ptr<Client>> open;
    // Even i connects to POP3 and odd i to SMTP, so the six clients are three of each, told apart
    // by greeting ("+OK " or "220 ").
    for (int i = 0; i < 6; ++i) {
        open.push_back(std::make_unique<Client>(i % 2 ? smtp_ : pop3_));
        const std::string greeting = open.back()->Line();
        EXPECT_TRUE(greeting.rfind(i % 2 ? "220 " : "+OK ", 0) == 0) << greeting;
    }
    std::set<int> pids = ServingPids(pop3_);
    const std::set<int> smtpPids = ServingPids(smtp_);
    pids.insert(smtpPids.begin(), smtpPids.end());
    // Six pids for six connections shows that no two sessions share a process and that the
    // launcher serves none itself.
    EXPECT_EQ(pids.size(), 6u) << "one process per connection, the launcher holds none";
    for (int pid : pids) {
        EXPECT_NE(pid, launcher_->pid());
        EXPECT_EQ(ParentOf(pid), launcher_->pid()) << pid;
        EXPECT_EQ(FileText("/proc/" + std::to_string(pid) + "/comm"), "korvane\n") << pid;
    }
    // The launcher keeps its name too, for ps, pgrep and pidof.
    EXPECT_EQ(FileText("/proc/" + std::to_string(launcher_->pid()) + "/comm"), "korvane\n");
    // Both the pgrep output and the searched pid are framed by newlines so that only a whole line
    // matches; pid 12 would otherwise match a line reading 123.
    EXPECT_NE(("\n" + Capture("pgrep -x korvane")).find("\n" + std::to_string(launcher_->pid()) + "\n"),
              std::string::npos);

    // Full sessions of real clients, eight at once beside the open ones.
    const std::string dir = env_->base.File("out");
    Shell("mkdir -p '" + dir + "'");
    std::string script;
    // Four POP3 and four SMTP clients run in the background of one shell, and the final wait keeps
    // Shell from returning before all eight are done.
    for (int i = 0; i < 4; ++i) {
        script += "python3 " KRV_SOURCE_DIR "/tests/support/pop3_client.py plain " + std::to_string(pop3_) +
                  " user@example.test secret >'" + dir + "/pop3." + std::to_string(i) + "' 2>&1 & ";
        script += "python3 " KRV_SOURCE_DIR "/tests/support/smtp_client.py " + std::to_string(smtp_) +
                  " sender@remote.test user@example.test parallel" + std::to_string(i) + " >'" + dir +
                  "/smtp." + std::to_string(i) + "' 2>&1 & ";
    }
    Shell(script + "wait");
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(FileText(dir + "/pop3." + std::to_string(i)).rfind(kMailbox, 0), 0u)
            << FileText(dir + "/pop3." + std::to_string(i));
        EXPECT_EQ(FileText(dir + "/smtp." + std::to_string(i)), "OK []\n");
    }
    // Each of the four SMTP sessions queued one message.
    EXPECT_EQ(Queued(), "4");
    // open[0] is a POP3 client (i = 0), hence the +OK check.
    EXPECT_EQ(open[0]->Say("QUIT").rfind("+OK", 0), 0u);
    // Dropping the clients closes their sockets before the launcher is stopped.
    open.clear();
    EXPECT_EQ(launcher_->Stop(10000), 0) << Log();
}

TEST_F(LauncherTest, ACrashingSessionLeavesTheLauncherAndTheOtherSessionsRunning) {
    // (A sanitizer build would turn the fault into a report and an exit;
    // it has no crash handler, so with the sanitizer's handler off the
    // signal itself ends the process.)
    const char *asan = getenv("ASAN_OPTIONS");
    // Keeps any sanitizer options already set and adds handle_segv=0 after them.
    Start({}, {}, {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":handle_segv=0"}});
    Client victim(pop3_), other(pop3_);
    ASSERT_EQ(victim.Line().rfind("+OK", 0), 0u);
    ASSERT_EQ(other.Line().rfind("+OK", 0), 0u);
    // The victim is moved past the greeting so the crash hits a session in progress.
    ASSERT_EQ(victim.Say("USER user@example.test").rfind("+OK", 0), 0u);
    ASSERT_EQ(ServingPids(pop3_).size(), 2u);
    // The victim's process, by the victim's port.
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    // The victim's local port is the destination port of its row on the server side; filtering on
    // both ports picks exactly that session's process.
    getsockname(victim.fd, reinterpret_cast<sockaddr *>(&local), &len);
    const std::string row = Capture("ss -Htnp state established '( dport = :" + std::to_string(ntohs(local.sin_port)) +
                                    " and sport = :" + std::to_string(pop3_) + " )'");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(row, m, std::regex("pid=([0-9]+)"))) << row;
    const int victimPid = std::stoi(m[1]);
    kill(victimPid, SIGSEGV);

    // An empty line is the end of the connection the crashed process held.
    EXPECT_EQ(victim.Line(), "") << "the crashed session's connection ends";
    // The other session, in its own process, still answers.
    EXPECT_EQ(other.Say("NOOP").rfind("+OK", 0), 0u);
#ifdef __SANITIZE_ADDRESS__
    EXPECT_TRUE(WaitFor([&] { return Log().find("pop3: process " + std::to_string(victimPid) +
                                                " ended by signal 11 (Segmentation fault)") != std::string::npos; }))
        << Log();
#else
    EXPECT_TRUE(WaitFor([&] { return Log().find("pop3: process " + std::to_string(victimPid) +
                                                " crashed (report in crash_log)") != std::string::npos; }))
        << Log();
    EXPECT_NE(FileText(env_->base.File("crash_log")).find("Crash of process #" + std::to_string(victimPid) +
                                                              ": Segmentation fault"),
              std::string::npos);
#endif
    // New sessions are still accepted after the crash, and the launcher process is still alive.
    EXPECT_EQ(POP3Client().rfind(kMailbox, 0), 0u);
    EXPECT_EQ(kill(launcher_->pid(), 0), 0);
    EXPECT_EQ(other.Say("QUIT").rfind("+OK", 0), 0u);
    EXPECT_EQ(launcher_->Stop(10000), 0) << Log();
}

// New sessions get the reloaded setting while a running one goes on; a
// reload that cannot read the configuration keeps the old one.  Spares
// whose database connection the server dropped still serve.
TEST_F(LauncherTest, SIGHUPReloadsForNewSessionsOnly) {
    Start();
    Client running(pop3_);
    ASSERT_EQ(running.Line().rfind("+OK", 0), 0u);

    env_->db.Exec("UPDATE vq60_krv_prefs SET pop3greeting='Reloaded greeting'");
    kill(launcher_->pid(), SIGHUP);
    // Each poll opens a fresh connection, since only sessions started after the reload get the new
    // greeting.
    EXPECT_TRUE(WaitFor([&] { return Client(pop3_).Line().find("Reloaded greeting") != std::string::npos; }))
        << Log();
    // The connection opened before SIGHUP still logs in and quits normally.
    EXPECT_EQ(running.Say("USER user@example.test").rfind("+OK", 0), 0u);
    EXPECT_EQ(running.Say("PASS secret").rfind("+OK", 0), 0u);
    EXPECT_EQ(running.Say("QUIT").rfind("+OK", 0), 0u);

    // Moving the configuration away makes the next reload fail; it is moved back once the failure
    // is logged.
    Shell("mv '" + env_->base.File("korvane.cfg") + "' '" + env_->base.File("korvane.off") + "'");
    kill(launcher_->pid(), SIGHUP);
    EXPECT_TRUE(WaitFor([&] { return Log().find("Reload failed, the old configuration stays: Config: Config "
                                                "file not found") != std::string::npos; }))
        << Log();
    Shell("mv '" + env_->base.File("korvane.off") + "' '" + env_->base.File("korvane.cfg") + "'");

    // Every connection to the test database except this one is killed, which drops those held by
    // the launcher's spares; the next POP3 session must still get through.
    const std::string ids = env_->db.Scalar(
        "SELECT GROUP_CONCAT(id) FROM information_schema.processlist WHERE db='" + env_->db.name +
        "' AND id<>CONNECTION_ID()");
    // GROUP_CONCAT joins the ids with commas, which getline splits again.
    std::stringstream list(ids);
    for (std::string id; std::getline(list, id, ',');) env_->db.Exec("KILL " + id);
    EXPECT_EQ(POP3Client().rfind(kMailbox, 0), 0u);
    Client greeted(pop3_);
    EXPECT_NE(greeted.Line().find("Reloaded greeting"), std::string::npos);
    EXPECT_EQ(greeted.Say("QUIT").rfind("+OK", 0), 0u);
    EXPECT_EQ(launcher_->Stop(10000), 0) << Log();
}

// Preferences the webmail changes reach the sessions that start two
// refresh intervals later, without a reload, also in the spares forked
// before the change.
TEST_F(LauncherTest, ChangedPreferencesReachNewSessionsWithoutAReload) {
    // Preferences are refreshed every second.
    Start({}, {"prefs_refresh_interval=1"});
    const auto ehloSize = [&] {
        Client client(smtp_);
        // The greeting is read first so that the EHLO reply is the next thing read.
        std::string size, line = client.Line();
        // Reads the continuation lines starting with "250-" and keeps the SIZE value without its
        // 9-byte prefix and trailing CRLF: "250-SIZE 26214400\r\n" is 19 bytes, so substr(9, 8)
        // gives "26214400".
        for (line = client.Say("EHLO client.test"); line.rfind("250-", 0) == 0; line = client.Line())
            if (line.rfind("250-SIZE ", 0) == 0) size = line.substr(9, line.size() - 11);
        client.Say("QUIT");
        return size;
    };
    const auto greeting = [&] { return Client(pop3_).Line(); };
    ASSERT_EQ(ehloSize(), "26214400");
    ASSERT_EQ(greeting().find("Refreshed greeting"), std::string::npos);

    env_->db.Exec("UPDATE vq60_krv_prefs SET smtp_size_limit=1000, pop3greeting='Refreshed greeting'");
    // 2.1 seconds covers two refresh intervals of one second with some margin.
    usleep(2100 * 1000);
    EXPECT_EQ(ehloSize(), "1000") << Log();
    EXPECT_NE(greeting().find("Refreshed greeting"), std::string::npos) << Log();
    EXPECT_EQ(launcher_->Stop(10000), 0) << Log();
}

// A `listen` setting that changed opens and closes listeners on SIGHUP.
TEST_F(LauncherTest, SIGHUPFollowsAChangedListenSetting) {
    const std::string pop3 = "pop3=127.0.0.1:" + std::to_string(pop3_),
                      smtp = "smtp=127.0.0.1:" + std::to_string(smtp_);
    // Here --listen is given without services, so the setting listen in the configuration decides
    // them.
    env_->WriteConfig({"queue_dir=" + queue_, "listen=" + pop3});
    launcher_ = std::make_unique<Daemon>(std::vector<std::string>{"--listen"}, env_->base.path());
    ASSERT_TRUE(WaitFor([&] { return Listening(pop3_); })) << Log();
    EXPECT_FALSE(Listening(smtp_));

    env_->WriteConfig({"queue_dir=" + queue_, "listen=" + smtp});
    kill(launcher_->pid(), SIGHUP);
    // After SIGHUP the new service must be listening and the dropped one closed.
    EXPECT_TRUE(WaitFor([&] { return Listening(smtp_) && !Listening(pop3_); })) << Log();
    Client client(smtp_);
    EXPECT_EQ(client.Line().rfind("220 ", 0), 0u);
    EXPECT_EQ(client.Say("QUIT").rfind("221", 0), 0u);
    EXPECT_EQ(launcher_->Stop(10000), 0) << Log();
}

// The first SIGTERM closes the listeners and lets the DATA in progress end
// in the queue; the second ends the sessions that are still open.
TEST_F(LauncherTest, SIGTERMLetsARunningDATAFinishThenASecondEndsTheRest) {
    Start();
    Client smtp(smtp_), idle(pop3_);
    ASSERT_EQ(smtp.Line().rfind("220", 0), 0u);
    ASSERT_EQ(idle.Line().rfind("+OK", 0), 0u);
    std::string reply = smtp.Say("EHLO client.example.test");
    while (reply.rfind("250-", 0) == 0) reply = smtp.Line();
    ASSERT_EQ(smtp.Say("MAIL FROM:<sender@remote.test>").rfind("250", 0), 0u);
    ASSERT_EQ(smtp.Say("RCPT TO:<user@example.test>").rfind("250", 0), 0u);
    ASSERT_EQ(smtp.Say("DATA").rfind("354", 0), 0u);
    // Only part of the message body is sent before the stop begins.
    WriteAll(smtp.fd, "Subject: stopping\r\n\r\nfirst half\r\n");

    kill(launcher_->pid(), SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return !Listening(pop3_) && !Listening(smtp_); })) << Log();
    // The pause makes sure the rest of DATA arrives after the listeners have closed.
    usleep(200 * 1000);
    WriteAll(smtp.fd, "second half\r\n.\r\n");
    // The message is still accepted and queued.
    EXPECT_EQ(smtp.Line().rfind("250 2.0.0", 0), 0u);
    EXPECT_EQ(smtp.Say("QUIT").rfind("221", 0), 0u);
    EXPECT_EQ(Queued(), "1");
    // With the idle POP3 session still open, the first SIGTERM does not end the launcher.
    EXPECT_EQ(kill(launcher_->pid(), 0), 0) << "the idle POP3 session still runs";

    EXPECT_EQ(launcher_->Stop(10000), 0) << Log();
    // The idle session is ended without another +OK reply.
    EXPECT_EQ(idle.Line(2000).find("+OK"), std::string::npos);
    // The [-] bracket keeps grep from matching its own command line; a count of 0 means no process
    // with this listen argument is left.
    EXPECT_EQ(Capture("ps -eo args | grep -c '[-]-listen pop3=127.0.0.1:" + std::to_string(pop3_) + "'"), "0\n")
        << "no child is left behind";
}

// Per address: the excess connection hears the protocol's temporary
// failure.  Per service: the launcher stops accepting until a session ends.
TEST_F(LauncherTest, LimitsRefuseThePerAddressExcessAndHoldTheServiceExcess) {
    // At most two sessions per address and service, and at most three sessions per service.
    Start({"--max-children", "3"}, {"listen_max_per_address=2"});
    {
    Client a(pop3_), b(pop3_), s1(smtp_), s2(smtp_);
    for (Client *c : {&a, &b}) ASSERT_EQ(c->Line().rfind("+OK", 0), 0u);
    for (Client *c : {&s1, &s2}) ASSERT_EQ(c->Line().rfind("220", 0), 0u);
    Client popExcess(pop3_), smtpExcess(smtp_);
    EXPECT_EQ(popExcess.Line(), "-ERR [SYS/TEMP] Too many connections from your address\r\n");
    // After the refusal line the connection is closed.
    EXPECT_EQ(popExcess.Line(), "");
    EXPECT_EQ(smtpExcess.Line(), "421 4.7.0 Too many connections from your address, try again later\r\n");
    EXPECT_NE(Log().find("pop3: too many connections from 127.0.0.1, refused"), std::string::npos) << Log();

    // A new address is under its limit and becomes the third POP3 session, which fills the
    // service.
    Client third(pop3_, "127.0.0.2");
    EXPECT_EQ(third.Line().rfind("+OK", 0), 0u);
    Client waiting(pop3_, "127.0.0.3");
    // The fourth POP3 session gets no greeting within 700 ms: it waits rather than being refused.
    EXPECT_EQ(waiting.Line(700), "") << "the fourth POP3 session waits";
    EXPECT_EQ(a.Say("QUIT").rfind("+OK", 0), 0u);
    // Once a session ends, the waiting connection is served.
    EXPECT_EQ(waiting.Line().rfind("+OK", 0), 0u);
    Client again(pop3_);
    EXPECT_EQ(again.Line(700), "") << "full again";
    }
    EXPECT_EQ(launcher_->Stop(10000), 0) << Log();
}

// A sending server delivers several messages at once: SMTP takes more
// sessions per address than the other services, and each service can have
// its own limit.
TEST_F(LauncherTest, PerAddressLimitsArePerServiceWithMoreForSMTP) {
    Start();
    {
        std::vector<std::unique_ptr<Client>> smtp;
        // With the default limits, twelve SMTP sessions from one address are all greeted.
        for (int i = 0; i < 12; ++i) {
            smtp.push_back(std::make_unique<Client>(smtp_));
            EXPECT_EQ(smtp.back()->Line().rfind("220 ", 0), 0u) << i;
        }
    }
    EXPECT_EQ(launcher_->Stop(10000), 0) << Log();

    // A default of two per address with an override of three for SMTP.
    Start({}, {"listen_max_per_address=2,smtp=3"});
    {
        Client p1(pop3_), p2(pop3_), s1(smtp_), s2(smtp_), s3(smtp_);
        for (Client *c : {&p1, &p2}) ASSERT_EQ(c->Line().rfind("+OK", 0), 0u);
        for (Client *c : {&s1, &s2, &s3}) ASSERT_EQ(c->Line().rfind("220", 0), 0u);
        Client popExcess(pop3_), smtpExcess(smtp_);
        EXPECT_EQ(popExcess.Line(), "-ERR [SYS/TEMP] Too many connections from your address\r\n");
        EXPECT_EQ(smtpExcess.Line(), "421 4.7.0 Too many connections from your address, try again later\r\n");
    }
    EXPECT_EQ(launcher_->Stop(10000), 0) << Log();
}

TEST_F(LauncherTest, WhatStopsTheStartIsNamed) {
    env_->WriteConfig({"queue_dir=" + queue_});
    // SOCK_CLOEXEC keeps the korvane processes started here from inheriting this socket. It holds
    // the POP3 port so that the third case cannot bind it.
    const int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(pop3_));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    const std::string port = std::to_string(smtp_);
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--listen"}, "No services to listen on: give --listen SERVICES or the setting listen"},
        {{"--listen", "pop4=" + port}, "Invalid listen setting: unknown service \"pop4\""},
        {{"--listen", "smtp=127.0.0.1:" + std::to_string(pop3_)}, "Cannot listen: smtp=127.0.0.1:" +
                                                                      std::to_string(pop3_) + ": Address already in use"},
        {{"--listen", "smtp=" + port, "--prefork"}, "Option needs a number: --prefork"},
        {{"--listen", "smtp=" + port, "--max-per-address", "smtp=0"},
         "Invalid launcher setting: --max-per-address=smtp=0"},
    };
    // Each case must end with status 1 and name its error on stderr or stdout.
    for (const auto &c : cases) {
        RunResult r = RunKorvane(c.args, env_->base.path());
        EXPECT_EQ(r.status, 1) << c.args.back();
        EXPECT_NE((r.err + r.out).find(c.error), std::string::npos) << c.args.back() << ":\n" << r.err << r.out;
    }
    // A bad number in the configuration is reported with the setting's name.
    env_->WriteConfig({"queue_dir=" + queue_, "listen=pop3=127.0.0.1:" + port, "listen_prefork=x"});
    RunResult r = RunKorvane({"--listen"}, env_->base.path());
    EXPECT_NE(r.err.find("Invalid launcher setting: listen_prefork=x"), std::string::npos) << r.err;
    // The port is freed only after all the failing starts.
    close(busy);
}

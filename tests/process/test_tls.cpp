// Server TLS on standard input/output: BeginTLS's refusals, a real client
// through an inetd-style launcher with the session I/O working over TLS,
// STARTTLS and STLS with plain text pipelined behind them, failed
// handshakes, the suites and ephemeral key groups offered, and the
// statistics row.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/globals.h"
#include "core/utils.h"
#include "harness.h"
#include "server_env.h"

using namespace krvtest;

namespace {

const std::string kEcho = KRV_BINARY_DIR "/tests/krv_session_echo";

// Runs BeginTLS in a child whose stdin/stdout is one end of a socket pair;
// returns the message and whether a receive timeout was left behind.
struct BeginResult {
    bool ok;
    std::string message;
    bool timeoutLeft;
};

BeginResult BeginInChild(const std::string &baseDir) {
    int sv[2], report[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    pipe(report);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("KORVANE_BASEDIR", baseDir.c_str(), 1);
        dup2(sv[1], 0);
        dup2(sv[1], 1);
        close(sv[0]);
        Core::Utils u;
        char message[64] = "";
        bool ok = u.BeginTLS(nullptr, message, 5);
        timeval tv{};
        socklen_t len = sizeof(tv);
        getsockopt(0, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
        dprintf(report[1], "%d|%d|%s", ok ? 1 : 0, tv.tv_sec != 0 ? 1 : 0, message);
        _exit(0);
    }
    close(sv[1]);
    close(report[1]);
    std::string out = ReadAll(report[0]);
    close(report[0]);
    close(sv[0]);
    waitpid(pid, nullptr, 0);
    BeginResult r{};
    if (out.size() >= 4) {
        r.ok = out[0] == '1';
        r.timeoutLeft = out[2] == '1';
        r.message = out.substr(4);
    }
    return r;
}

class TLSTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        env_ = new ServerEnv("tls");
        env_->base.MakeTLSFiles();
    }
    static void TearDownTestSuite() {
        delete env_;
        env_ = nullptr;
    }
    static std::string Stats() {
        return env_->db.Scalar(
            "SELECT CONCAT(connections,'/',`in`>0,'/',`out`>0) FROM vq60_krv_stats "
            "WHERE component=2 AND date=CURDATE()");
    }
    static ServerEnv *env_;
};
ServerEnv *TLSTest::env_ = nullptr;

}  // namespace

TEST(BeginTLS, RefusesMissingOrMismatchedKeyAndLeavesNoTimeout) {
    BaseDir dir;
    BeginResult r = BeginInChild(dir.path());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Server TLS configuration invalid (cannot find key/cert)");

    dir.MakeTLSFiles();
    ASSERT_EQ(Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" +
                    dir.File("tls/server.key") + "' 2>/dev/null"),
              0);
    r = BeginInChild(dir.path());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Private key and certificate do not match");
    EXPECT_FALSE(r.timeoutLeft);

    dir.WriteFile("tls/server.cert", "not a certificate\n");
    r = BeginInChild(dir.path());
    EXPECT_EQ(r.message, "SSL error while loading certificate");
}

TEST_F(TLSTest, RealClientTalksThroughTheSessionIO) {
    Launcher launcher({"--ssl"}, env_->base.path(), kEcho);
    std::string longLine(100, 'x');
    std::string out;
    {
        FILE *p = popen(("python3 " KRV_SOURCE_DIR "/tests/support/tls_chat.py " +
                         std::to_string(launcher.port()) + " hello " + longLine + " QUIT")
                            .c_str(),
                        "r");
        ASSERT_NE(p, nullptr);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
        EXPECT_EQ(pclose(p), 0);
    }
    EXPECT_EQ(out, "TLSv1.3\n+OK echo ready\r\nECHO hello\r\nECHO " + std::string(63, 'x') +
                       "ECHO " + std::string(37, 'x') + "\r\n+OK bye\r\n");
    // The session moved bytes: one connection in today's POP3 row.
    for (int i = 0; i < 50 && Stats().empty(); ++i) usleep(100000);
    EXPECT_EQ(Stats(), "1/1/1");
}

// The bounded line reader of the sessions, over TLS and in plain text: a
// line over the bound gets one answer and no part of it is taken for a
// line of its own (the "QUIT" behind the bound never ends the session);
// NUL bytes stay inside their line.
TEST_F(TLSTest, BoundedLinesArriveWholeOrAreDroppedWhole) {
    const std::string hidden = std::string(64, 'x') + "QUIT", exact = std::string(62, 'y');
    const std::string replies = "LINE 7: hello\r\nTOO LONG\r\nLINE 64: " + exact + "\r\n+OK bye\r\n";

    Launcher launcher({"--ssl", "--bounded"}, env_->base.path(), kEcho);
    EXPECT_EQ(Capture("python3 " KRV_SOURCE_DIR "/tests/support/tls_chat.py " + std::to_string(launcher.port()) +
                      " hello " + hidden + " " + exact + " QUIT"),
              "TLSv1.3\n+OK echo ready\r\n" + replies);

    SocketChild child = StartOnSocket({"--bounded"}, env_->base.path(), {}, kEcho);
    WriteAll(child.client, std::string("a\0b\r\nhello\r\n", 12) + hidden + "\r\n" + exact + "\r\nQUIT\r\n");
    EXPECT_EQ(ReadAll(child.client), "+OK echo ready\r\nLINE 5: a\\0b\r\n" + replies);
    EXPECT_EQ(child.Wait(), 0);
}

// The upgrade of a plain session by the real servers.  A command pipelined
// behind STARTTLS/STLS (as an attacker in the path would inject it) never
// reaches the TLS session: the upgrade is refused and the command answered
// in plain text.  A clean upgrade forgets what the plain part established:
// the SMTP greeting, login and envelope, the POP3 user name.
TEST_F(TLSTest, UpgradeTakesNoPlainTextIntoTheTLSSession) {
    env_->db.Exec("UPDATE vq60_krv_prefs SET smtp_error_delay=0, smtp_greeting_delay=0, smtp_reversedns=0");
    const std::string plain = Capture("printf '\\0user@example.test\\0secret' | base64 | tr -d '\\n'");
    const std::string ehlo = "250-mail.example.test Pleased to meet you, 127.0.0.1 [127.0.0.1]\r\n250-PIPELINING\r\n"
                             "250-SIZE 26214400\r\n250-AUTH PLAIN LOGIN\r\n250-AUTH=PLAIN LOGIN\r\n";
    struct {
        const char *protocol;
        std::vector<std::string> steps;
        std::string expect;
    } cases[] = {
        {"smtp",
         {"EHLO client.example.test", "AUTH PLAIN " + plain, "MAIL FROM:<user@example.test>", "STARTTLS|NOOP",
          "STARTTLS", "+tls", "RCPT TO:<user@example.test>", "MAIL FROM:<sender@remote.test>",
          "EHLO client.example.test", "AUTH PLAIN " + plain, "QUIT"},
         "220 mail.example.test Korvane ESMTP server ready\r\n" + ehlo + "250-STARTTLS\r\n250-ENHANCEDSTATUSCODES\r\n250 8BITMIME\r\n"
         "235 2.7.0 Authentication successful\r\n250 2.1.0 Return path OK\r\n"
         "503 5.5.1 Commands pipelined after STARTTLS, TLS not started\r\n250 2.0.0 Doing nothing\r\n"
         "220 2.0.0 Begin TLS negotiation\r\n[TLS]\n"
         "503 5.5.1 Please send MAIL command first\r\n503 5.5.1 Please say HELO/EHLO first\r\n" +
             ehlo + "250-ENHANCEDSTATUSCODES\r\n250 8BITMIME\r\n"
             "235 2.7.0 Authentication successful\r\n221 2.0.0 mail.example.test Closing connection\r\n"},
        {"pop3",
         {"USER user@example.test", "STLS|NOOP", "STLS", "+tls", "PASS secret", "USER user@example.test",
          "PASS secret", "QUIT"},
         "+OK Korvane POP3 server ready\r\n+OK Password required\r\n"
         "-ERR Commands pipelined after STLS, TLS not started\r\n+OK Yup\r\n"
         "+OK Begin TLS negotiation\r\n[TLS]\n"
         "-ERR Please send username first\r\n+OK Password required\r\n"
         "+OK Logged in, you have 0 messages (0 octets)\r\n"
         "+OK Bye (deleted: 0 / fetched: 0 / partialy fetched: 0)\r\n"},
    };
    for (const auto &c : cases) {
        Launcher launcher({std::string("--") + c.protocol}, env_->base.path());
        std::string command = "python3 " KRV_SOURCE_DIR "/tests/support/starttls_chat.py " +
                              std::to_string(launcher.port()) + " " + c.protocol;
        for (const std::string &step : c.steps) command += " '" + step + "'";
        EXPECT_EQ(Capture(command + " 2>&1"), c.expect) << c.protocol;
    }
}

// A client that asks for STARTTLS and then never starts the handshake
// is dropped after smtp_timeout, not held forever.
TEST_F(TLSTest, StalledSMTPHandshakeEndsAtTheSessionTimeout) {
    env_->db.Exec("UPDATE vq60_krv_prefs SET smtp_error_delay=0, smtp_greeting_delay=0, smtp_reversedns=0, "
                  "smtp_timeout=2");
    SocketChild child = StartOnSocket({"--smtp"}, env_->base.path(), {}, KRV_EXE);
    WriteAll(child.client, "EHLO client.example.test\r\n");
    std::string out;
    while (out.find("250 8BITMIME\r\n") == std::string::npos) {
        std::string line = ReadLine(child.client, 10000);
        ASSERT_FALSE(line.empty()) << out;
        out += line;
    }
    WriteAll(child.client, "STARTTLS\r\n");
    EXPECT_EQ(ReadLine(child.client, 10000), "220 2.0.0 Begin TLS negotiation\r\n");
    ReadAll(child.client, 30000);  // returns when the server closes
    pid_t ended = 0;
    for (int i = 0; i < 50 && ended == 0; ++i) {
        int status = 0;
        ended = waitpid(child.pid, &status, WNOHANG);
        if (ended == 0) usleep(100000);
    }
    EXPECT_EQ(ended, child.pid) << "the session still runs";
    if (ended == child.pid) child.pid = -1;
}

TEST_F(TLSTest, FailedHandshakeEndsQuietlyWithoutStatistics) {
    env_->db.Exec("DELETE FROM vq60_krv_stats");
    SocketChild child = StartOnSocket({"--ssl"}, env_->base.path(), {}, kEcho);
    WriteAll(child.client, "USER plain-text-client\r\n");
    shutdown(child.client, SHUT_WR);
    std::string out = ReadAll(child.client);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(out.find("+OK"), std::string::npos) << out;
    EXPECT_EQ(Stats(), "");
}

TEST_F(TLSTest, PlainSessionCountsBytesExactly) {
    env_->db.Exec("DELETE FROM vq60_krv_stats");
    SocketChild child = StartOnSocket({}, env_->base.path(), {}, kEcho);
    WriteAll(child.client, "abc\r\nQUIT\r\n");
    std::string out = ReadAll(child.client);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(out, "+OK echo ready\r\nECHO abc\r\n+OK bye\r\n");
    EXPECT_EQ(env_->db.Scalar("SELECT CONCAT(connections,'/',`in`,'/',`out`) FROM vq60_krv_stats "
                              "WHERE component=2"),
              "1/11/" + std::to_string(out.size()));
}

// What openssl s_client reports of a handshake with a server on `port`.
std::string SClient(int port, const std::string &options) {
    return Capture("echo QUIT | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " +
                   options + " 2>&1");
}

// Ephemeral groups: X25519 first, P-256 for a client that knows no better,
// and finite-field groups never below 2048 bits, even for a 1024-bit RSA
// key.
TEST_F(TLSTest, EphemeralKeyGroups) {
    // A 1024-bit key needs the security level lowered by the administrator.
    ServerEnv weakEnv("tls_weak");
    weakEnv.db.Exec("UPDATE vq60_krv_prefs SET ssl_cipher_list='DEFAULT:@SECLEVEL=0'");
    const BaseDir &weak = weakEnv.base;
    Shell("mkdir -p '" + weak.File("tls") + "' && openssl req -x509 -newkey rsa:1024 -nodes "
          "-days 2 -subj /CN=weak.example.test -keyout '" + weak.File("tls/server.key") +
          "' -out '" + weak.File("tls/server.cert") + "' >/dev/null 2>&1");
    struct Case {
        const BaseDir *dir;
        std::string options, expect;
    } cases[] = {
        {&env_->base, "-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256", "Server Temp Key: DH, 2048 bits"},
        {&weak, "-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256@SECLEVEL=0",
         "Server Temp Key: DH, 2048 bits"},
        {&env_->base, "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", "Server Temp Key: X25519, 253 bits"},
        {&env_->base, "-tls1_3", "Server Temp Key: X25519, 253 bits"},
        {&env_->base, "-tls1_3 -groups P-256", "Server Temp Key: ECDH, prime256v1"},
        {&env_->base, "-tls1_2 -groups P-384:P-256", "Server Temp Key: ECDH, prime256v1"},
    };
    for (const Case &c : cases) {
        Launcher launcher({"--ssl"}, c.dir->path(), kEcho);
        const std::string out = SClient(launcher.port(), c.options);
        EXPECT_NE(out.find(c.expect), std::string::npos) << c.options << "\n" << out;
    }
}

// The suites offered: TLS 1.2 with forward secrecy and AEAD only, in the
// server's order, and TLS 1.3.  Static-RSA key exchange, CBC and protocols
// before TLS 1.2 are refused, unless the administrator sets a list of his
// own (here the library's default, which has them).
TEST_F(TLSTest, OffersForwardSecrecyAndAEADOnly) {
    ServerEnv oldEnv("tls_oldlist");
    oldEnv.db.Exec("UPDATE vq60_krv_prefs SET ssl_cipher_list='DEFAULT'");
    oldEnv.base.MakeTLSFiles();
    const std::string refused = "Cipher is (NONE)";
    struct Case {
        const BaseDir *dir;
        std::string options, expect;
    } cases[] = {
        {&env_->base, "-tls1_2 -cipher AES128-GCM-SHA256", refused},     // static RSA
        {&env_->base, "-tls1_2 -cipher AES256-SHA", refused},            // static RSA, CBC
        {&env_->base, "-tls1_2 -cipher ECDHE-RSA-AES128-SHA256", refused},  // CBC
        {&env_->base, "-tls1_2 -cipher DHE-RSA-AES256-SHA", refused},    // CBC
        {&env_->base, "-tls1_1 -cipher DEFAULT@SECLEVEL=0", refused},
        {&env_->base, "-tls1_2", "Cipher is ECDHE-RSA-AES128-GCM-SHA256"},
        // The server's order wins over the client's.
        {&env_->base,
         "-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256",
         "Cipher is ECDHE-RSA-AES128-GCM-SHA256"},
        {&env_->base, "-tls1_3", "Cipher is TLS_"},
        // The administrator's list replaces the built-in one.
        {&oldEnv.base, "-tls1_2 -cipher AES128-GCM-SHA256", "Cipher is AES128-GCM-SHA256"},
        {&oldEnv.base, "-tls1_2 -cipher ECDHE-RSA-AES128-SHA256", "Cipher is ECDHE-RSA-AES128-SHA256"},
    };
    for (const Case &c : cases) {
        Launcher launcher({"--ssl"}, c.dir->path(), kEcho);
        const std::string out = SClient(launcher.port(), c.options);
        EXPECT_NE(out.find(c.expect), std::string::npos) << c.options << "\n" << out;
    }
}

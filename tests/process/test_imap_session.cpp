// The IMAP session through a real socket: replies in each state, the
// login forms (quoted, literal, AUTHENTICATE PLAIN and LOGIN), refused
// literals, failed logins with their delay and failban, the web-login
// rule, STARTTLS with pipelined plain text, implicit TLS, the timeouts
// between and inside commands, tagged BAD replies (over-long lines too),
// and real clients (Python's imaplib) behind an inetd-style launcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "dialog.h"
#include "harness.h"
#include "server_env.h"

using namespace krvtest;

namespace {

const char *const kGreeting = "* OK Korvane IMAP server ready\r\n";
const char *const kCapability = "* CAPABILITY IMAP4rev1 AUTH=PLAIN AUTH=LOGIN QUOTA IDLE UIDPLUS\r\n";

// AUTHENTICATE PLAIN responses (authzid NUL user NUL password).
std::string Plain(const std::string &user, const std::string &password) {
    return Capture("printf '\\0%s\\0%s' '" + user + "' '" + password + "' | base64 -w0");
}
std::string Base64(const std::string &text) { return Capture("printf '%s' '" + text + "' | base64 -w0"); }

// The lines through the tagged reply of `tag`.
std::string Until(Dialog &d, const std::string &tag) {
    std::string all;
    for (;;) {
        std::string line = d.Line();
        all += line;
        if (line.empty() || line.rfind(tag + " ", 0) == 0) return all;
    }
}

class IMAPSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<ServerEnv>("imap_session");
        // A second user whose password holds a blank and a quote.
        env_->db.Exec("INSERT INTO vq60_users(id,email,passwort_salt,passwort,gruppe,locked,gesperrt) "
                      "VALUES (2,'quote@example.test','s2',MD5(CONCAT(MD5('se cr\"et'),'s2')),1,'no','no');"
                      "UPDATE vq60_krv_prefs SET loglevel=15, failban_attempts=3, failban_time=600, "
                      "failban_types=15");
    }
    Dialog Open(const std::vector<std::string> &args = {"--imap"}, const std::string &peer = "127.0.0.1") {
        Dialog d(args, env_->base.path(), peer);
        EXPECT_EQ(d.Line(), kGreeting);
        return d;
    }
    std::string Logs(const std::string &like) {
        return env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE '" + like + "'");
    }
    std::unique_ptr<ServerEnv> env_;
};

}  // namespace

TEST_F(IMAPSessionTest, RepliesInEachState) {
    Dialog d = Open();
    struct {
        std::string cmd, reply;
    } before[] = {
        {"a1", "a1 BAD Syntax error\r\n"},
        {"", "* BAD Syntax error\r\n"},
        {"(a1", "* BAD Syntax error\r\n"},
        {"a2 XYZZY", "a2 NO Command unknown: XYZZY\r\n"},
        {"a3 select INBOX", "a3 NO Command unknown: select\r\n"},
        {"a4 CHECK", "a4 NO Command unknown: CHECK\r\n"},
        {"a5 UID FETCH 1 FLAGS", "a5 NO Command unknown: UID\r\n"},
        {"a6 STARTTLS", "a6 NO Command unknown: STARTTLS\r\n"},  // no TLS files
        {"a7 noop", "a7 OK NOOP completed\r\n"},
        {"a8 LOGIN user@example.test", "a8 BAD Syntax: LOGIN [user] [password]\r\n"},
        {"a9 AUTHENTICATE", "a9 BAD Syntax: AUTHENTICATE [method]\r\n"},
        {"b1 AUTHENTICATE CRAM-MD5", "b1 NO AUTHENTICATE failed: Unknown authentication mechanism\r\n"},
        {"b2 A_COMMAND_WORD_LONGER_THAN_19", "b2 NO Command unknown: A_COMMAND_WORD_LONG\r\n"},
    };
    for (auto &c : before) EXPECT_EQ(d.Cmd(c.cmd), c.reply) << c.cmd;
    EXPECT_EQ(d.Cmd("c1 CAPABILITY"), kCapability);
    EXPECT_EQ(d.Line(), "c1 OK CAPABILITY completed\r\n");

    EXPECT_EQ(d.Cmd("c2 LOGIN user@example.test secret"), "c2 OK LOGIN completed\r\n");
    struct {
        std::string cmd, reply;
    } after[] = {
        {"d1 LOGIN user@example.test secret", "d1 NO Command unknown: LOGIN\r\n"},
        {"d2 AUTHENTICATE PLAIN", "d2 NO Command unknown: AUTHENTICATE\r\n"},
        {"d3 CHECK", "d3 NO Command unknown: CHECK\r\n"},
        {"d4 EXPUNGE", "d4 NO Command unknown: EXPUNGE\r\n"},
        {"d5 UID", "d5 NO Command unknown: UID\r\n"},
        {"d6 XAPPLEPUSHSERVICE", "d6 NO Command unknown: XAPPLEPUSHSERVICE\r\n"},
        {"d7 NOOP", "d7 OK NOOP completed\r\n"},
    };
    for (auto &c : after) EXPECT_EQ(d.Cmd(c.cmd), c.reply) << c.cmd;
    EXPECT_EQ(d.Cmd("e1 LOGOUT"), "* BYE Have a nice day\r\n");
    EXPECT_EQ(d.Line(), "e1 OK LOGOUT completed\r\n");
    EXPECT_EQ(d.Rest(), "");
    EXPECT_EQ(d.Wait(), 0);

    EXPECT_NE(env_->db.Scalar("SELECT last_imap FROM vq60_users WHERE id=1"), "0");
    EXPECT_EQ(Logs("%Logged in as user@example.test"), "1");
    EXPECT_EQ(Logs("%Unknown command: XYZZY"), "1");
    // The echo shows LOGIN lines without their arguments.
    EXPECT_EQ(Logs("%Data: c2 LOGIN"), "1");
    EXPECT_EQ(Logs("%secret%"), "0");
}

TEST_F(IMAPSessionTest, LoginForms) {
    struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> steps;  // sent, reply
    } cases[] = {
        {"quoted password with blank and escaped quote",
         {{"a LOGIN \"quote@example.test\" \"se cr\\\"et\"", "a OK LOGIN completed\r\n"}}},
        {"password as a literal",
         {{"a LOGIN quote@example.test {8}", "+ Ok, reading 8 bytes\r\n"}, {"se cr\"et", "a OK LOGIN completed\r\n"}}},
        {"user and password as literals",
         {{"a LOGIN {18}", "+ Ok, reading 18 bytes\r\n"},
          {"quote@example.test {8}", "+ Ok, reading 8 bytes\r\n"},
          {"se cr\"et", "a OK LOGIN completed\r\n"}}},
        {"PLAIN with initial response",
         {{"a AUTHENTICATE PLAIN " + Plain("user@example.test", "secret"), "a OK AUTHENTICATE completed\r\n"}}},
        {"PLAIN after the continuation",
         {{"a AUTHENTICATE plain", "+\r\n"}, {Plain("user@example.test", "secret"), "a OK AUTHENTICATE completed\r\n"}}},
        {"LOGIN mechanism",
         {{"a AUTHENTICATE LOGIN", "+ VXNlcm5hbWU=\r\n"},
          {Base64("user@example.test"), "+ UGFzc3dvcmQ=\r\n"},
          {Base64("secret"), "a OK AUTHENTICATE completed\r\n"}}},
    };
    for (auto &c : cases) {
        Dialog d = Open();
        for (auto &[sent, reply] : c.steps) EXPECT_EQ(d.Cmd(sent), reply) << c.name << ": " << sent;
        // Logged in: a command of the authenticated state is no longer unknown.
        EXPECT_EQ(d.Cmd("b LOGIN x y"), "b NO Command unknown: LOGIN\r\n") << c.name;
        d.Cmd("c LOGOUT");
        EXPECT_EQ(d.Rest(), "c OK LOGOUT completed\r\n") << c.name;
        EXPECT_EQ(d.Wait(), 0);
    }
    EXPECT_EQ(Logs("%se cr%"), "0");
    EXPECT_EQ(Logs("%secret%"), "0");
}

// Before login a literal over 8 KiB is refused before it is read, with an
// untagged NO and a tagged BAD; the session goes on, no login failed.
TEST_F(IMAPSessionTest, OverLongLiteralsAndLinesAreRefused) {
    Dialog d = Open();
    for (const char *size : {"8193", "0", "99999999999999999999999", "1x"}) {
        d.Send(std::string("a LOGIN user@example.test {") + size + "}\r\n");
        EXPECT_EQ(d.Line(), "* NO Parameter too big\r\n") << size;
        EXPECT_EQ(d.Line(), "a BAD Parameter too big\r\n") << size;
    }
    // A literal of 8 KiB is read, and a value that long is no login.
    d.Send("b LOGIN user@example.test {8192}\r\n");
    EXPECT_EQ(d.Line(), "+ Ok, reading 8192 bytes\r\n");
    d.Send(std::string(8192, 'p') + "\r\n");
    EXPECT_EQ(d.Line(), "b BAD Syntax: LOGIN [user] [password]\r\n");
    // A command line over 8191 bytes is dropped whole; the reply carries
    // its tag whenever one can be read, so that the client is not left
    // waiting for it.
    struct {
        std::string line, reply;
    } tooLong[] = {
        {"c NOOP " + std::string(9000, 'x') + " d LOGOUT", "c BAD Line too long\r\n"},
        {"c ID " + std::string(10000, '(') + std::string(10000, ')'), "c BAD Line too long\r\n"},
        {std::string(9000, 'x') + " NOOP", "* BAD Line too long\r\n"},
        {" c NOOP " + std::string(9000, 'x'), "* BAD Line too long\r\n"},
        {"(c NOOP " + std::string(9000, 'x'), "* BAD Line too long\r\n"},
    };
    for (auto &c : tooLong) EXPECT_EQ(d.Cmd(c.line), c.reply) << c.line.substr(0, 10);
    EXPECT_EQ(d.Cmd("e LOGIN user@example.test secret"), "e OK LOGIN completed\r\n");
    EXPECT_EQ(d.Cmd("f LOGOUT"), "* BYE Have a nice day\r\n");
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_failban"), "0");
}

TEST_F(IMAPSessionTest, FailedLoginsCostTimeAndBanRemotePeers) {
    Dialog d = Open({"--imap"}, "127.0.0.2");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(d.Cmd("a LOGIN user@example.test wrong"), "a NO LOGIN failed: Invalid login\r\n");
    EXPECT_EQ(d.Cmd("b AUTHENTICATE PLAIN " + Plain("nobody@example.test", "secret")),
              "b NO AUTHENTICATE failed: Invalid login\r\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    // The session stays open after failures; the third one bans the peer.
    EXPECT_EQ(d.Cmd("c NOOP"), "c OK NOOP completed\r\n");
    EXPECT_EQ(d.Cmd("d LOGIN user@example.test wrong2"), "d NO LOGIN failed: Invalid login\r\n");
    EXPECT_EQ(d.Rest(), "* BYE IP temporarily banned because of too many failed login attempts\r\n");
    EXPECT_EQ(d.Wait(), 0);

    Dialog banned({"--imap"}, env_->base.path(), "127.0.0.2");
    EXPECT_EQ(banned.Rest(), "* BYE IP temporarily banned because of too many failed login attempts\r\n");
    EXPECT_EQ(banned.Wait(), 0);
    EXPECT_EQ(env_->db.Scalar("SELECT type FROM vq60_krv_failban WHERE banned_until>0"), "2");
    EXPECT_EQ(Logs("%Invalid login attempt as nobody@example.test"), "1");
    EXPECT_EQ(Logs("%wrong%"), "0");
}

TEST_F(IMAPSessionTest, WebLoginRequirementAndUnreachableStorageNode) {
    env_->db.Exec("DELETE FROM vq60_groupoptions WHERE `key`='require_weblogin'; "
                  "UPDATE vq60_users SET lastlogin=0 WHERE id=1");
    Dialog d = Open();
    EXPECT_EQ(d.Cmd("a LOGIN user@example.test secret"),
              "a NO LOGIN failed: Please login to your webmail account first\r\n");
    EXPECT_EQ(d.Cmd("b AUTHENTICATE PLAIN " + Plain("user@example.test", "secret")),
              "b NO AUTHENTICATE failed: Please login to your webmail account first\r\n");
    EXPECT_EQ(d.Cmd("c CHECK"), "c NO Command unknown: CHECK\r\n");

    // A recent web login satisfies the group; a storage node that cannot be
    // reached keeps the session logged out, without a failed login.
    env_->db.Exec("UPDATE vq60_users SET lastlogin=UNIX_TIMESTAMP(), storage_node=1 WHERE id=1; "
                  "INSERT INTO vq60_storage_nodes(nodeid,hostname,port,auth_token) VALUES(1,'127.0.16.20'," +
                  std::to_string(FreePort()) + ",'t')");
    EXPECT_EQ(d.Cmd("d LOGIN user@example.test secret"), "d NO [UNAVAILABLE] Mailbox temporary unavailable\r\n");
    EXPECT_EQ(d.Cmd("e LOGIN x y"), "e NO LOGIN failed: Invalid login\r\n");  // still logged out
    env_->db.Exec("UPDATE vq60_users SET storage_node=0 WHERE id=1");
    EXPECT_EQ(d.Cmd("f LOGIN user@example.test secret"), "f OK LOGIN completed\r\n");
    d.Cmd("g LOGOUT");
    EXPECT_EQ(Logs("%Invalid login attempt as user@example.test (web login requirement violated)"), "1");
    EXPECT_EQ(Logs("%Invalid login attempt as user@example.test (web login requirement violation)"), "1");
    EXPECT_EQ(Logs("%Failed to connect to user''s storage node: %"), "1");
}

TEST_F(IMAPSessionTest, StartTLSDiscardsPipelinedPlainText) {
    env_->base.MakeTLSFiles();
    Launcher plain({"--imap"}, env_->base.path());
    const std::string chat = "python3 " KRV_SOURCE_DIR "/tests/support/imap_chat.py " + std::to_string(plain.port());
    // The LOGIN sent behind STARTTLS in the same write never runs.
    EXPECT_EQ(Capture(chat + " 'a CAPABILITY' 'b STARTTLS|c LOGIN user@example.test secret' +tls "
                             "'d CAPABILITY' 'e CHECK' 'f STARTTLS' 2>&1"),
              std::string(kGreeting) +
                  "* CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN AUTH=LOGIN QUOTA IDLE UIDPLUS\r\n"
                  "a OK CAPABILITY completed\r\n"
                  "b OK STARTTLS completed\r\n"
                  "[TLS]\n" +
                  kCapability + "d OK CAPABILITY completed\r\n"
                  "e NO Command unknown: CHECK\r\n"
                  "f NO Command unknown: STARTTLS\r\n");
    EXPECT_EQ(Logs("%Discarded % bytes sent after STARTTLS"), "1");
    EXPECT_EQ(Logs("%Logged in%"), "0");
}

// STARTTLS is a command before login only: a logged-in plain session
// refuses it as an unknown word and stays usable.
TEST_F(IMAPSessionTest, StartTLSIsNoCommandAfterLogin) {
    env_->base.MakeTLSFiles();
    Launcher plain({"--imap"}, env_->base.path());
    const std::string chat = "python3 " KRV_SOURCE_DIR "/tests/support/imap_chat.py " + std::to_string(plain.port());
    EXPECT_EQ(Capture(chat + " 'a LOGIN user@example.test secret' 'b CAPABILITY' 'c STARTTLS' 'd NOOP' 2>&1"),
              std::string(kGreeting) + "a OK LOGIN completed\r\n" +
                  "* CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN AUTH=LOGIN QUOTA IDLE UIDPLUS\r\n"
                  "b OK CAPABILITY completed\r\n"
                  "c NO Command unknown: STARTTLS\r\n"
                  "d OK NOOP completed\r\n");
    EXPECT_EQ(Logs("%TLS negotiation%"), "0");
}

TEST_F(IMAPSessionTest, ImaplibLogsInOverPlainStartTLSAndImplicitTLS) {
    env_->base.MakeTLSFiles();
    Launcher plain({"--imap"}, env_->base.path());
    Launcher implicit({"--imap", "--ssl"}, env_->base.path());
    const std::string noTLS = "IMAP4REV1 AUTH=PLAIN AUTH=LOGIN QUOTA IDLE UIDPLUS";
    struct {
        std::string mode;
        int port;
        std::string auth, before;
    } cases[] = {
        {"plain", plain.port(), "login", "IMAP4REV1 STARTTLS AUTH=PLAIN AUTH=LOGIN QUOTA IDLE UIDPLUS"},
        {"starttls", plain.port(), "literal", noTLS},
        {"starttls", plain.port(), "plain", noTLS},
        {"ssl", implicit.port(), "xlogin", noTLS},
    };
    for (auto &c : cases) {
        const std::string user = c.auth == "literal" ? "quote@example.test" : "user@example.test";
        const std::string password = c.auth == "literal" ? "se cr\"et" : "secret";
        const std::string command = c.auth == "login" ? "LOGIN" : c.auth == "literal" ? "LOGIN" : "AUTHENTICATE";
        std::string got = Capture("python3 " KRV_SOURCE_DIR "/tests/support/imap_client.py " + c.mode + " " +
                                  std::to_string(c.port) + " '" + user + "' '" +
                                  password + "' " + c.auth +
                                  " 2>&1");
        std::string capability = c.mode == "plain" ? "IMAP4rev1 STARTTLS AUTH=PLAIN AUTH=LOGIN QUOTA IDLE UIDPLUS"
                                                   : "IMAP4rev1 AUTH=PLAIN AUTH=LOGIN QUOTA IDLE UIDPLUS";
        EXPECT_EQ(got, c.before + "\nOK " + command + " completed\n" + capability + "\nBYE\n")
            << c.mode << " " << c.auth;
    }
}

TEST_F(IMAPSessionTest, IdleSessionEndsAfterTheTimeout) {
    // The first alarm comes 2 seconds after the command and closes the idle
    // database connection, which the next command opens again; the next
    // alarm comes the timeout later: the session ends about 3 + 2 seconds
    // after its last command.
    env_->db.Exec("UPDATE vq60_krv_prefs SET imap_timeout=3, imap_mysqlclose=1");
    Dialog d = Open();
    EXPECT_EQ(d.Cmd("a LOGIN user@example.test secret"), "a OK LOGIN completed\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(d.Cmd("b NOOP"), "b OK NOOP completed\r\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(d.Line(15000), "* BYE Timeout (3s)\r\n");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    EXPECT_LE(waited, std::chrono::seconds(9));
    EXPECT_EQ(d.Wait(), 0);
    EXPECT_EQ(Logs("%Closing connection due to timeout"), "1");
}

// A command has `imap_timeout` seconds from its line: a client that stalls
// inside one ends like an idle one, and nothing of the cut command is used.
TEST_F(IMAPSessionTest, StalledCommandsEndWithTheTimeout) {
    env_->db.Exec("UPDATE vq60_krv_prefs SET imap_timeout=2");
    struct {
        const char *name;
        bool loggedIn;
        std::vector<std::pair<std::string, std::string>> steps;  // sent, reply ("" for none)
    } cases[] = {
        {"literal stalled mid-way",
         false,
         {{"a LOGIN user@example.test {6}\r\n", "+ Ok, reading 6 bytes\r\n"}, {"sec", ""}}},
        {"AUTHENTICATE PLAIN unanswered", false, {{"a AUTHENTICATE PLAIN\r\n", "+\r\n"}}},
        {"AUTHENTICATE LOGIN without the password",
         false,
         {{"a AUTHENTICATE LOGIN\r\n", "+ VXNlcm5hbWU=\r\n"},
          {Base64("user@example.test") + "\r\n", "+ UGFzc3dvcmQ=\r\n"}}},
        {"APPEND literal stalled mid-way",
         true,
         {{"a APPEND INBOX {40}\r\n", "+ Ok, reading 40 bytes\r\n"}, {"Subject: cut\r\n\r\nx", ""}}},
        {"APPEND literal stalled mid-way in the spool file",
         true,
         {{"a APPEND INBOX {300000}\r\n", "+ Ok, reading 300000 bytes\r\n"},
          {"Subject: cut\r\n\r\n" + std::string(100000, 'x'), ""}}},
    };
    for (auto &c : cases) {
        Dialog d = Open();
        if (c.loggedIn) {
            EXPECT_EQ(d.Cmd("l LOGIN user@example.test secret"), "l OK LOGIN completed\r\n");
        }
        const auto start = std::chrono::steady_clock::now();
        for (auto &[sent, reply] : c.steps) {
            d.Send(sent);
            if (!reply.empty()) {
                EXPECT_EQ(d.Line(), reply) << c.name;
            }
        }
        EXPECT_EQ(d.Line(15000), "* BYE Timeout (2s)\r\n") << c.name;
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, std::chrono::milliseconds(1500)) << c.name;
        EXPECT_LE(waited, std::chrono::seconds(6)) << c.name;
        EXPECT_EQ(d.Rest(), "") << c.name;
        EXPECT_EQ(d.Wait(), 0) << c.name;
    }
    EXPECT_EQ(Logs("%Closing connection due to timeout"), "5");
    EXPECT_EQ(Logs("%Logged in as%"), "2");
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_mails"), "0");
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_failban"), "0");
}

// A command that keeps moving bytes is slow, not stalled: a literal that
// arrives a piece a second takes longer than the timeout and is stored.
TEST_F(IMAPSessionTest, ASlowLiteralThatKeepsComingIsNotCut) {
    env_->db.Exec("UPDATE vq60_krv_prefs SET imap_timeout=2");
    Dialog d = Open();
    EXPECT_EQ(d.Cmd("l LOGIN user@example.test secret"), "l OK LOGIN completed\r\n");
    const std::string message = "Subject: slow\r\n\r\none piece a second\r\n";
    d.Send("a APPEND INBOX {" + std::to_string(message.size()) + "}\r\n");
    EXPECT_EQ(d.Line(), "+ Ok, reading " + std::to_string(message.size()) + " bytes\r\n");
    const size_t piece = message.size() / 5 + 1;
    for (size_t at = 0; at < message.size(); at += piece) {
        d.Send(message.substr(at, piece));
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    d.Send("\r\n");
    EXPECT_EQ(d.Line(), "a OK [APPENDUID 1 1] APPEND completed\r\n");
    EXPECT_EQ(d.Cmd("b LOGOUT"), "* BYE Have a nice day\r\n");
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_mails"), "1");
}

// A command writing to a client that reads nothing loses its output a
// little after its deadline: the command finishes and the session ends.
TEST_F(IMAPSessionTest, ACommandWritingToAClientThatReadsNothingEnds) {
    const std::string message = "Subject: big\r\n\r\n" + std::string(20 * 1000 * 1000, 'x') + "\r\n";
    env_->base.WriteFile("data/10.msg", message);
    env_->db.Exec("DROP TABLE vq60_blobstate; UPDATE vq60_krv_prefs SET imap_timeout=2; "
                  "UPDATE vq60_prefs SET datafolder='" + env_->base.File("data/") + "'; "
                  "INSERT INTO vq60_mails(id,userid,folder,body,size,flags) VALUES (10,1,0,'file'," +
                  std::to_string(message.size()) + ",1)");
    Dialog d = Open();
    EXPECT_EQ(d.Cmd("a LOGIN user@example.test secret"), "a OK LOGIN completed\r\n");
    d.Send("b SELECT INBOX\r\n");
    EXPECT_NE(Until(d, "b").find("b OK"), std::string::npos);
    const auto start = std::chrono::steady_clock::now();
    d.Send("c FETCH 1 BODY.PEEK[]\r\n");
    // Never read: the process ends by itself (a zombie until it is waited for).
    const std::string stat = "/proc/" + std::to_string(d.child().pid) + "/stat";
    EXPECT_TRUE(WaitFor([&] { return FileText(stat).find(") Z ") != std::string::npos; }, 20000));
    EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
    EXPECT_EQ(d.Wait(), 0);
    EXPECT_EQ(Logs("%Closing connection due to timeout"), "1");
}

TEST_F(IMAPSessionTest, PushFlagOffersItsCapabilityAndCommand) {
    env_->db.Exec("UPDATE vq60_krv_prefs SET apns_enable=1");
    Dialog d = Open();
    EXPECT_EQ(d.Cmd("a CAPABILITY"), "* CAPABILITY IMAP4rev1 AUTH=PLAIN AUTH=LOGIN QUOTA IDLE UIDPLUS XAPPLEPUSHSERVICE\r\n");
    EXPECT_EQ(d.Line(), "a OK CAPABILITY completed\r\n");
    EXPECT_EQ(d.Cmd("b XAPPLEPUSHSERVICE"), "b NO Command unknown: XAPPLEPUSHSERVICE\r\n");  // not logged in
    EXPECT_EQ(d.Cmd("c LOGIN user@example.test secret"), "c OK LOGIN completed\r\n");
    EXPECT_NE(d.Cmd("d XAPPLEPUSHSERVICE"), "d NO Command unknown: XAPPLEPUSHSERVICE\r\n");
}

// In the selected state: UID and its subcommands, and the changes another
// session made, reported before the next command that may renumber the
// messages (NOOP) and not before one that must not (FETCH).
TEST_F(IMAPSessionTest, SelectedStateUIDAndChangesOfOtherSessions) {
    env_->db.Exec("DROP TABLE vq60_blobstate; "
                  "INSERT INTO vq60_mails(id,userid,folder,body,size,flags) VALUES "
                  "(10,1,0,'Subject: a\\r\\n\\r\\nx\\r\\n',17,1),(11,1,0,'Subject: b\\r\\n\\r\\ny\\r\\n',17,1)");
    Dialog d = Open();
    EXPECT_EQ(d.Cmd("a LOGIN user@example.test secret"), "a OK LOGIN completed\r\n");
    d.Send("b SELECT INBOX\r\n");
    const std::string selected = Until(d, "b");
    EXPECT_NE(selected.find("* 2 EXISTS\r\n"), std::string::npos) << selected;
    EXPECT_NE(selected.find("b OK [READ-WRITE] SELECT completed\r\n"), std::string::npos) << selected;

    struct {
        std::string cmd, reply;
    } cases[] = {
        {"c UID", "c BAD Syntax: UID [FETCH|SEARCH|COPY|STORE] [args]\r\n"},
        {"c UID EXPUNGE", "c BAD Syntax: UID EXPUNGE [messageset]\r\n"},
        {"c FETCH 1", "c BAD Syntax: FETCH [messageset] [dataitems]\r\n"},
        {"c uid frobnicate 1", "c NO UID failed: Bad command\r\n"},
        {"c UID FETCH 1 FLAGS", "c OK FETCH completed\r\n"},
        {"c CHECK", "c OK CHECK completed\r\n"},
        {"c LOGIN x y", "c NO Command unknown: LOGIN\r\n"},
    };
    for (auto &c : cases) EXPECT_EQ(d.Cmd(c.cmd), c.reply) << c.cmd;
    // UID STORE gets the line from the word UID on.
    d.Send("e UID STORE 11 +FLAGS (\\Seen)\r\n");
    const std::string stored = Until(d, "e");
    EXPECT_NE(stored.find("e OK"), std::string::npos) << stored;
    EXPECT_EQ(env_->db.Scalar("SELECT flags & 1 FROM vq60_mails WHERE id=11"), "0");

    // Another session deletes the first message.
    env_->db.Exec("DELETE FROM vq60_mails WHERE id=10; "
                  "UPDATE vq60_users SET mailbox_generation=mailbox_generation+1 WHERE id=1");
    // FETCH works on the list as it is: the change waits for NOOP.
    d.Send("f FETCH 1 FLAGS\r\n");
    EXPECT_EQ(Until(d, "f"), "* 1 FETCH (FLAGS (\\Recent))\r\nf OK FETCH completed\r\n");
    d.Send("g NOOP\r\n");
    const std::string noop = Until(d, "g");
    EXPECT_EQ(noop.rfind("* 1 EXPUNGE\r\n", 0), 0u) << noop;
    const std::string done = "g OK NOOP completed\r\n";
    EXPECT_EQ(noop.substr(noop.size() - std::min(noop.size(), done.size())), done) << noop;
    EXPECT_EQ(d.Cmd("h NOOP"), "h OK NOOP completed\r\n");
    EXPECT_EQ(Logs("%Refreshing mail list (mailbox generation changed)"), "1");
}

// The SMTP server through a real socket: the command loop and its replies,
// the envelope policy, error delays and the hard limit, pipelining, the
// data phase (dot-stuffing, smuggling attempts, size and hop limits), and
// what reaches the queue: exactly one held-then-released entry per
// recipient, or nothing at all.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "dialog.h"
#include "harness.h"
#include "server_env.h"

using namespace krvtest;

namespace {

// Drives the SMTP server end to end over a real socket: each test starts it with --smtp in a fresh
// ServerEnv, talks to it through a Dialog bound to a chosen client address, and compares exact
// reply lines. SetUp seeds the preferences, accounts, alias, workgroup and trusted subnet that the
// tests rely on, and creates the spool tree. Connect and Send shorten the usual greeting and
// MAIL/RCPT/DATA steps. QueueRows, QueueFile and QueueFileCount then read what was enqueued from
// the queue table and from the hex-named spool files. Tests change preferences in the database
// before opening the connection that should see them.
const char *const kGreeting = "220 mail.example.test Korvane ESMTP server ready\r\n";

// Fixture shared by every test below; env_ and queue_ are filled in SetUp and read by all helpers.
class SMTPTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The environment owns the base directory, configuration and database the server process
        // runs against; it lives until the fixture is destroyed.
        env_ = std::make_unique<ServerEnv>("smtp");
        queue_ = env_->base.File("queue");
        // The sixteen subdirectories 0-9 and A-F match the last hex digit of the file name that
        // QueueFile uses to locate a spooled message.
        Shell("mkdir -p '" + queue_ + "' && cd '" + queue_ + "' && mkdir 0 1 2 3 4 5 6 7 8 9 A B C D E F");
        // Points the server at the spool tree created just above, so queue files land where the
        // helpers look for them.
        env_->WriteConfig({"queue_dir=" + queue_});
        env_->db.Exec(
            "UPDATE vq60_krv_prefs SET smtp_error_delay=0, smtp_greeting_delay=0, smtp_reversedns=0, "
            "  smtp_hop_limit=30, failban_attempts=3, failban_time=600, failban_types=15; "
            "INSERT INTO vq60_users(id,email,passwort,gruppe,locked,gesperrt) VALUES "
            "  (2,'demo@example.test','x',1,'no','no'), (3,'full@example.test','x',2,'no','no'); "
            "INSERT INTO vq60_gruppen(id,storage) VALUES (2,10000); "
            "UPDATE vq60_users SET mailspace_used=9000 WHERE id=3; "
            "INSERT INTO vq60_aliase(`user`,email,type) VALUES (2,'postmaster@example.test',2); "
            "INSERT INTO vq60_workgroups(id,email) VALUES (7,'team@example.test'); "
            "INSERT INTO vq60_krv_subnets(ip,mask,classification) VALUES ('127.0.0.3','32',2)");
    }
    // Starts a server for the given client address and checks only the first four characters of
    // the greeting, so tests that need the exact text open their own Dialog. A greeting failure is
    // recorded with EXPECT, and the test still gets the Dialog back.
    Dialog Connect(const std::string &client = "127.0.0.1") {
        Dialog d({"--smtp"}, env_->base.path(), client);
        EXPECT_EQ(d.Line().substr(0, 4), "220 ");
        return d;
    }
    // Sends MAIL/RCPT/DATA for `rcpts` and the message; returns the final reply.
    std::string Send(Dialog &d, const std::string &from, const std::vector<std::string> &rcpts,
                     const std::string &message) {
        // Every step must return its exact success reply; a refused sender or recipient fails the
        // test here rather than at the final reply.
        EXPECT_EQ(d.Cmd("MAIL FROM:<" + from + ">"), "250 2.1.0 Return path OK\r\n");
        for (const std::string &r : rcpts) EXPECT_EQ(d.Cmd("RCPT TO:<" + r + ">"), "250 2.1.5 Recipient OK\r\n");
        EXPECT_EQ(d.Cmd("DATA").substr(0, 4), "354 ");
        // The message is sent as given, and the helper adds no terminator, so callers append the
        // final ".\r\n". For example, "Subject: s\r\n\r\nx\r\n.\r\n" yields the single reply to
        // the end of data.
        d.Send(message);
        return d.Line();
    }
    std::string QueueRows() {
        return env_->db.Scalar("SELECT GROUP_CONCAT(CONCAT(`type`,':',`active`,':',`from`,'>',`to`,'@',`to_domain`) "
                               "ORDER BY id SEPARATOR ' ') FROM vq60_krv_queue");
    }
    // The id is formatted as eight upper-case hex digits, and the last one picks the subdirectory.
    // For example, id 26 becomes "0000001A" and is read from queue/A/0000001A. Binary mode keeps
    // CR LF intact. If the file is missing, the stream copies nothing and the result is empty.
    std::string QueueFile(int id) {
        char hex[16];
        snprintf(hex, sizeof(hex), "%08X", id);
        std::ifstream f(queue_ + "/" + hex[7] + "/" + hex, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Not a real count: returns 0 when the shell test finds no regular file other than ones named
    // state, and 1 otherwise.
    int QueueFileCount() {
        return Shell("test $(find '" + queue_ + "' -type f ! -name state | wc -l) -eq 0") == 0 ? 0 : 1;
    }
    std::unique_ptr<ServerEnv> env_;
    std::string queue_;
};

}  // namespace

// Opens its own Dialog instead of using Connect, so the whole greeting line can be compared with
// kGreeting.
TEST_F(SMTPTest, CommandLoopReplies) {
    Dialog d({"--smtp"}, env_->base.path());
    EXPECT_EQ(d.Line(), kGreeting);
    struct {
        std::string cmd, reply;
    } cases[] = {
        {"MAIL FROM:<a@remote.test>", "503 5.5.1 Please say HELO/EHLO first\r\n"},
        {"MAIL FROM:<not an address>", "501 5.1.7 Invalid mail address in MAIL FROM:\r\n"},
        {"", "500 5.5.2 Syntax error\r\n"},
        {"HELO", "501 5.5.4 Usage: HELO [hostname]\r\n"},
        {"HELO client.example.test", "250 mail.example.test Pleased to meet you, 127.0.0.1 [127.0.0.1]\r\n"},
        {"AUTH PLAIN", "500 5.5.1 Unrecognized command\r\n"},  // not after HELO
        {"STARTTLS", "500 5.5.1 Unrecognized command\r\n"},    // no certificate configured
        {"VRFY user", "500 5.5.1 Unrecognized command\r\n"},
        {"NOOP", "250 2.0.0 Doing nothing\r\n"},
        {"RSET", "250 2.0.0 OK\r\n"},
        {"RCPT TO:<user@example.test>", "503 5.5.1 Please send MAIL command first\r\n"},
        {"DATA", "503 5.5.1 Please send valid MAIL/RCPT commands first\r\n"},
    };
    // All cases run in one session in the listed order, so each reply depends on the state left by
    // the earlier ones. A bad address in MAIL is answered 501 even before HELO, while a valid one
    // gets 503. This shows that the address syntax is checked before the HELO requirement.
    for (auto &c : cases) EXPECT_EQ(d.Cmd(c.cmd), c.reply) << c.cmd;
    d.Send("EHLO client.example.test\r\n");
    // The EHLO reply lines come in a fixed order. SIZE 26214400 is the default of 25 × 1024 × 1024
    // bytes when no size limit is set, and STARTTLS is absent because the session offers no
    // certificate.
    EXPECT_EQ(d.Line(), "250-mail.example.test Pleased to meet you, 127.0.0.1 [127.0.0.1]\r\n");
    EXPECT_EQ(d.Line(), "250-PIPELINING\r\n");
    EXPECT_EQ(d.Line(), "250-SIZE 26214400\r\n");
    EXPECT_EQ(d.Line(), "250-AUTH PLAIN LOGIN\r\n");
    EXPECT_EQ(d.Line(), "250-AUTH=PLAIN LOGIN\r\n");
    EXPECT_EQ(d.Line(), "250-ENHANCEDSTATUSCODES\r\n");
    EXPECT_EQ(d.Line(), "250 8BITMIME\r\n");
    EXPECT_EQ(d.Cmd("QUIT"), "221 2.0.0 mail.example.test Closing connection\r\n");
    // After QUIT the server process must exit with status 0.
    EXPECT_EQ(d.Wait(), 0);
}

TEST_F(SMTPTest, EnvelopePolicy) {
    // With a limit of 3 recipients and 1000 bytes, the cases below probe both bounds, and the
    // 1000-byte SIZE is accepted, so the size bound is inclusive.
    env_->db.Exec("UPDATE vq60_krv_prefs SET smtp_recipient_limit=3, smtp_size_limit=1000");
    Dialog d = Connect();
    d.Send("EHLO client.example.test\r\n");
    // Consumes the multi-line EHLO reply so that the first Cmd below reads its own answer.
    d.Reply();
    struct {
        std::string cmd, reply;
    } cases[] = {
        {"MAIL FROM:", "501 5.5.4 Usage: MAIL FROM:<return-path>\r\n"},
        {"MAIL FROM:<a@remote.test> SIZE=1001",
         "552 5.3.4 Message size exceeds fixed maximium message size\r\n"},
        {"MAIL FROM:<a@remote.test> SIZE=1000", "250 2.1.0 Return path OK\r\n"},
        {"MAIL FROM:<b@remote.test>", "503 5.5.1 Return path already specified\r\n"},
        {"RCPT TO:", "501 5.5.4 Usage: RCPT TO:<forward-path>\r\n"},
        {"RCPT TO:<nonsense>", "501 5.1.3 Invalid mail address in RCPT TO:\r\n"},
        {"RCPT TO:<someone@remote.test>", "550 5.7.1 No such local user, unauthenticated relaying denied\r\n"},
        {"RCPT TO:<full@example.test>", "552 5.5.2 User quota limit exceeded (mailbox is full)\r\n"},
        {"RCPT TO:<user@example.test>", "250 2.1.5 Recipient OK\r\n"},
        {"RCPT TO:<USER@example.test>", "250 2.1.5 Recipient OK\r\n"},  // the same recipient
        {"RCPT TO:<postmaster@example.test>", "250 2.1.5 Recipient OK\r\n"},
        {"RCPT TO:<demo@example.test>", "250 2.1.5 Recipient OK\r\n"},  // alias owner again
        {"RCPT TO:<team@example.test>", "250 2.1.5 Recipient OK\r\n"},
        // The list is full now: the limit is checked before duplicates.
        {"RCPT TO:<demo@example.test>", "450 4.5.3 Recipient limit reached\r\n"},
        {"RCPT TO:<nobody@example.test>", "550 5.7.1 No such local user, unauthenticated relaying denied\r\n"},
        {"RSET", "250 2.0.0 OK\r\n"},
        {"MAIL FROM:<>", "250 2.1.0 Return path OK\r\n"},
    };
    // The recipient list counts distinct accounts: user, demo (reached through postmaster) and
    // team make 3. The repeated USER and demo lines are accepted without adding to the list. The
    // fourth distinct attempt is answered 450, while an unknown local user still gets 550. This
    // shows that the user lookup runs before the limit check.
    for (auto &c : cases) EXPECT_EQ(d.Cmd(c.cmd), c.reply) << c.cmd;
    EXPECT_EQ(d.Cmd("QUIT"), "221 2.0.0 mail.example.test Closing connection\r\n");
    // No DATA was sent, so the table stays empty.
    EXPECT_EQ(QueueRows(), "NULL");
}

TEST_F(SMTPTest, ErrorDelayAndHardLimit) {
    // Each error reply waits 1 second, and the fourth error in a session ends it.
    env_->db.Exec("UPDATE vq60_krv_prefs SET smtp_error_delay=1, smtp_error_hardlimit=3");
    Dialog d = Connect();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d.Cmd("BOGUS"), "500 5.5.1 Unrecognized command\r\n");
    // Three delayed errors take at least 3 × 1 second.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(d.Cmd("BOGUS"), "554 5.7.0 Too many erroneous commands, closing connection\r\n");
    // Nothing follows the 554 line, because the server closes the connection right after it.
    EXPECT_EQ(d.Rest(), "");
    EXPECT_EQ(d.Wait(), 0);

    // A trusted peer is exempt from both.
    Dialog trusted({"--smtp"}, env_->base.path(), "127.0.0.3");
    // The greeting for the trusted subnet carries an extra bracketed marker that the plain
    // greeting does not have.
    EXPECT_NE(trusted.Line().find(" [KRV-"), std::string::npos);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(trusted.Cmd("BOGUS"), "500 5.5.1 Unrecognized command\r\n");
    // Five errors within 2 seconds and no 554 show that neither the per-error delay nor the hard
    // limit applied to this peer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(SMTPTest, PipelinedMessageWithDotsAndSmugglingAttempt) {
    Dialog d = Connect();
    // Everything in one packet, including a "\n.\n" inside the data.
    d.Send("EHLO client.example.test\r\nMAIL FROM:<sender@remote.test>\r\n"
           "RCPT TO:<user@example.test>\r\nRCPT TO:<team@example.test>\r\nDATA\r\n"
           "Subject: pipelined\r\nX-Folded: one\r\n two\r\n\r\n"
           "..leading dot\r\n.x\r\nsmuggle\n.\nMAIL FROM:<evil@remote.test>\r\n.\r\nQUIT\r\n");
    // Rest collects every reply the server sends until it closes after QUIT, so all pipelined
    // answers can be checked in one string.
    std::string replies = d.Rest();
    // The replies must appear in command order, with exactly one reply per command. The bare-LF
    // dot inside the data is not a terminator, and the text after it is never answered as a
    // command.
    EXPECT_NE(replies.find("250 8BITMIME\r\n250 2.1.0 Return path OK\r\n250 2.1.5 Recipient OK\r\n"
                           "250 2.1.5 Recipient OK\r\n354 Send data (max 26214400 bytes), end with \\r\\n.\\r\\n\r\n"
                           "250 2.0.0 Message enqueued for delivery\r\n221 2.0.0 mail.example.test Closing connection\r\n"),
              std::string::npos)
        << replies;
    // One queue row per recipient, both from the same message.
    EXPECT_EQ(QueueRows(), "0:0:sender@remote.test>user@example.test@example.test "
                           "0:0:sender@remote.test>team@example.test@example.test");
    std::vector<std::string> ids;
    std::istringstream in(env_->db.Scalar("SELECT GROUP_CONCAT(id ORDER BY id SEPARATOR ' ') FROM vq60_krv_queue"));
    for (std::string id; in >> id;) ids.push_back(id);
    // Two ids are expected, one per recipient; only the first file is checked below.
    ASSERT_EQ(ids.size(), 2u);
    std::string file = QueueFile(std::stoi(ids[0]));
    // The spooled file starts with the Return-Path and Received header the server prepends; the
    // Received line names the HELO host and the client address.
    EXPECT_EQ(file.rfind("Return-Path: <sender@remote.test>\r\nReceived: from client.example.test (127.0.0.1 "
                         "[127.0.0.1])\r\n\tby mail.example.test (Korvane) with ESMTP id ", 0),
              0u)
        << file;
    size_t body = file.find("Subject: pipelined\r\nX-Folded: one\r\n two\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << file;
    // 43 is the length of the header block searched for: 20 for the Subject line, 15 for X-Folded,
    // 6 for the folded continuation and 2 for the blank line. After it, "..leading dot" has lost
    // one dot and ".x" has become "x". The bare LFs are stored as CR LF, so the would-be
    // terminator and the MAIL line are kept as plain body text.
    EXPECT_EQ(file.substr(body + 43), ".leading dot\r\nx\r\nsmuggle\r\n.\r\nMAIL FROM:<evil@remote.test>\r\n");
    // The size column records the full spooled file, including the prepended headers.
    EXPECT_EQ(env_->db.Scalar("SELECT size FROM vq60_krv_queue WHERE id=" + ids[0]), std::to_string(file.size()));
}

TEST_F(SMTPTest, UnfinishedDataEnqueuesNothing) {
    // One ending is a complete line without a final dot; the other stops in the middle of a line.
    for (const std::string &ending : {std::string("no final dot\r\n"), std::string("half a li")}) {
        Dialog d = Connect();
        d.Cmd("HELO client.example.test");
        d.Cmd("MAIL FROM:<a@remote.test>");
        d.Cmd("RCPT TO:<user@example.test>");
        EXPECT_EQ(d.Cmd("DATA").substr(0, 4), "354 ");
        d.Send("Subject: x\r\n\r\n" + ending);
        // Closing the client's side ends the data phase without a terminator, and the server must
        // still exit with status 0.
        d.CloseClient();
        EXPECT_EQ(d.Wait(), 0);
    }
    EXPECT_EQ(QueueRows(), "NULL");
    // Neither a queue row nor a spool file may remain from an unfinished message.
    EXPECT_EQ(QueueFileCount(), 0);
}

TEST_F(SMTPTest, SizeAndHopLimits) {
    // From here the DATA size limit is 100 bytes.
    env_->db.Exec("UPDATE vq60_krv_prefs SET smtp_size_limit=100");
    Dialog d = Connect();
    d.Cmd("HELO client.example.test");
    // 100 bytes of header and body lines (the blank separator line does
    // not count) pass; one more byte is refused.
    std::string exact = "Subject: s\r\n\r\n" + std::string(86, 'a') + "\r\n";
    // The count is 12 bytes for "Subject: s\r\n" plus 86 + 2 for the body line, giving exactly
    // 100. The blank separator line is not counted.
    EXPECT_EQ(Send(d, "a@remote.test", {"user@example.test"}, exact + ".\r\n"),
              "250 2.0.0 Message enqueued for delivery\r\n");
    // One more body byte makes 101 and is refused after the final dot; the session continues.
    EXPECT_EQ(Send(d, "a@remote.test", {"user@example.test"}, "Subject: s\r\n\r\n" + std::string(87, 'a') + "\r\n.\r\n"),
              "552 5.3.4 Message size limit exceeded\r\n");
    // Size limit 0 lets the hop messages below pass despite being far over 100 bytes, and the new
    // connection picks up the change.
    env_->db.Exec("UPDATE vq60_krv_prefs SET smtp_size_limit=0");
    Dialog d2 = Connect();
    d2.Cmd("HELO client.example.test");
    std::string hops;
    // Twenty-nine Received lines pass with the hop limit of 30 set in SetUp; the next message adds
    // a thirtieth and is refused.
    for (int i = 0; i < 29; ++i) hops += "Received: from hop" + std::to_string(i) + "\r\n";
    EXPECT_EQ(Send(d2, "a@remote.test", {"user@example.test"}, hops + "\r\nbody\r\n.\r\n"),
              "250 2.0.0 Message enqueued for delivery\r\n");
    EXPECT_EQ(Send(d2, "a@remote.test", {"user@example.test"}, hops + "Received: from hop29\r\n\r\nbody\r\n.\r\n"),
              "554 5.4.0 Too many hops\r\n");
    // Only the 100-byte message and the 29-hop message were enqueued.
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_queue"), "2");
}

TEST_F(SMTPTest, TrustedPeerRelaysAndGetsDateAndMessageId) {
    // The trusted peer connects directly; its greeting is read and discarded.
    Dialog d({"--smtp"}, env_->base.path(), "127.0.0.3");
    d.Line();
    d.Cmd("HELO webmail.example.test");
    // The trusted peer may send a bare local part and extra MAIL and RCPT parameters. The local
    // part is completed with the server's host name, as the row below shows.
    EXPECT_EQ(d.Cmd("MAIL FROM:webmaster X-VELQUIST-USERID=1"), "250 2.1.0 Return path OK\r\n");
    EXPECT_EQ(d.Cmd("RCPT TO:<friend@remote.test> X-VELQUIST-DSID=9"), "250 2.1.5 Recipient OK\r\n");
    EXPECT_EQ(d.Cmd("DATA").substr(0, 4), "354 ");
    d.Send("Subject: out\r\n\r\nhello\r\n.\r\n");
    EXPECT_EQ(d.Line(), "250 2.0.0 Message enqueued for delivery\r\n");
    // The remote recipient gives a row of type 1 here, whereas the local deliveries in the earlier
    // tests were type 0.
    EXPECT_EQ(QueueRows(), "1:0:webmaster@mail.example.test>friend@remote.test@remote.test");
    // The numbers passed with the MAIL and RCPT parameters are stored in the queue row.
    EXPECT_EQ(env_->db.Scalar("SELECT CONCAT(velquist_user,'/',deliverystatusid) FROM vq60_krv_queue"), "1/9");
    std::string file = QueueFile(std::stoi(env_->db.Scalar("SELECT id FROM vq60_krv_queue")));
    EXPECT_NE(file.find("\r\nMessage-ID: <"), std::string::npos) << file;
    EXPECT_NE(file.find("\r\nDate: "), std::string::npos) << file;
    // A message from this peer gets Message-ID and Date added but no Return-Path.
    EXPECT_EQ(file.find("Return-Path"), std::string::npos) << file;  // outbound

    // An address with a line break is refused, also from a trusted peer.
    EXPECT_EQ(d.Cmd("MAIL FROM:evil\rQUIT"), "501 5.1.7 Invalid mail address in MAIL FROM:\r\n");
}

TEST_F(SMTPTest, GreetingDelayTimeoutAndRelayFailban) {
    // The greeting is held for 2 seconds, and an idle session ends after 2 seconds.
    env_->db.Exec("UPDATE vq60_krv_prefs SET smtp_greeting_delay=2, smtp_timeout=2");
    {
        Dialog early({"--smtp"}, env_->base.path());
        early.Send("EHLO impatient.example.test\r\n");
        // A client that speaks before the greeting gets only the synchronization error; the
        // greeting itself is never sent.
        EXPECT_EQ(early.Rest(), "554 5.5.1 Synchronization error\r\n");
    }
    {
        Dialog patient({"--smtp"}, env_->base.path());
        // The 5000 passed to Line gives both lines time to arrive: first the delayed greeting,
        // then the timeout notice after 2 idle seconds.
        EXPECT_EQ(patient.Line(5000), kGreeting);
        EXPECT_EQ(patient.Line(5000), "421 4.4.2 mail.example.test Closing connection due to timeout (2s)\r\n");
        EXPECT_EQ(patient.Wait(), 0);
    }
    // Restores a normal session so that the failban part below is not cut short by the timeout.
    env_->db.Exec("UPDATE vq60_krv_prefs SET smtp_greeting_delay=0, smtp_timeout=300");
    Dialog d = Connect("127.0.0.2");
    d.Cmd("HELO spammer.example.test");
    d.Cmd("MAIL FROM:<a@remote.test>");
    // Three refused relay attempts reach failban_attempts=3 from SetUp.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(d.Cmd("RCPT TO:<victim" + std::to_string(i) + "@remote.test>"),
                  "550 5.7.1 No such local user, unauthenticated relaying denied\r\n");
    EXPECT_EQ(d.Rest(), "");  // banned: the session ends after the reply
    // A fresh connection from the banned address is refused in place of the greeting.
    Dialog again({"--smtp"}, env_->base.path(), "127.0.0.2");
    EXPECT_EQ(again.Line(), "554 5.7.1 IP temporarily banned because of too many failed login attempts\r\n");
}

TEST_F(SMTPTest, AuthenticatedSessionsRelayUnderTheirLimits) {
    // Recipients matching *@blocked.test are refused even for authenticated sessions.
    env_->db.Exec("UPDATE vq60_prefs SET blocked='*@blocked.test'");
    Dialog d = Connect();
    d.Send("EHLO client.example.test\r\n");
    d.Reply();
    // Builds the PLAIN response as NUL, user, NUL, password, Base64-encoded on one line; onlyUser
    // leaves the password out.
    std::string plain = Capture("printf '\\0user@example.test\\0secret' | base64 | tr -d '\\n'");
    std::string onlyUser = Capture("printf '\\0user@example.test' | base64 | tr -d '\\n'");
    struct {
        std::string cmd, reply;
    } cases[] = {
        {"AUTH", "501 5.5.4 Usage: AUTH [method]\r\n"},
        {"AUTH CRAM-MD5", "504 5.5.4 Unrecognized authentication method\r\n"},
        {"AUTH PLAIN !!!", "501 5.5.2 Invalid PLAIN authentication string\r\n"},
        {"AUTH PLAIN " + onlyUser, "535 5.7.8 Authentication failed\r\n"},  // no password
        {"AUTH PLAIN " + plain, "235 2.7.0 Authentication successful\r\n"},
        {"AUTH PLAIN " + plain, "503 5.5.1 Already authenticated\r\n"},
        {"MAIL FROM:<user@example.test>", "250 2.1.0 Return path OK\r\n"},
        {"RCPT TO:<someone@blocked.test>", "550 5.7.1 Relaying to this recipient is blocked\r\n"},
        {"RCPT TO:<friend@remote.test>", "250 2.1.5 Recipient OK\r\n"},
    };
    // After authentication, the remote recipient is accepted, whereas the same session would be
    // refused as a relay before AUTH.
    for (auto &c : cases) EXPECT_EQ(d.Cmd(c.cmd), c.reply) << c.cmd;
    EXPECT_EQ(d.Cmd("DATA").substr(0, 4), "354 ");
    d.Send("From: user@example.test\r\nSubject: out\r\n\r\nhello\r\n.\r\n");
    EXPECT_EQ(d.Line(), "250 2.0.0 Message enqueued for delivery\r\n");
    EXPECT_EQ(QueueRows(), "1:0:user@example.test>friend@remote.test@remote.test");
    std::string file = QueueFile(std::stoi(env_->db.Scalar("SELECT id FROM vq60_krv_queue")));
    // The authenticated account id, zero-padded to eight digits, is recorded in the spooled
    // header.
    EXPECT_NE(file.find("X-ESMTP-Authenticated-User: 00000001\r\n"), std::string::npos) << file;
    // The abuse points table has one row of type 3 exactly when a configuration row for type 3
    // exists, and none otherwise.
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_abuse_points WHERE type=3"),
              env_->db.Scalar("SELECT COUNT(*)>0 FROM vq60_abuse_points_config WHERE type=3"));
    EXPECT_EQ(d.Cmd("QUIT"), "221 2.0.0 mail.example.test Closing connection\r\n");
    EXPECT_EQ(d.Wait(), 0);
    // After the process has exited, account 1 shows one sent mail and a nonzero last SMTP time.
    EXPECT_EQ(env_->db.Scalar("SELECT CONCAT(sent_mails,'/',last_smtp>0) FROM vq60_users WHERE id=1"), "1/1");
    // No credential reached the log.
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE '%secret%' OR szEntry LIKE '%" +
                              plain.substr(0, 12) + "%'"),
              "0");

    // AUTH LOGIN with a wrong password, from a remote peer: a failban event.
    Dialog bad = Connect("127.0.0.2");
    bad.Send("EHLO client.example.test\r\n");
    bad.Reply();
    // LOGIN prompts for the user and the password in turn with 334 challenges; the wrong password
    // then fails.
    EXPECT_EQ(bad.Cmd("AUTH LOGIN"), "334 VXNlcm5hbWU6\r\n");
    EXPECT_EQ(bad.Cmd(Capture("printf user@example.test | base64 | tr -d '\\n'")), "334 UGFzc3dvcmQ6\r\n");
    EXPECT_EQ(bad.Cmd(Capture("printf wrong | base64 | tr -d '\\n'")), "535 5.7.8 Authentication failed\r\n");
    // One failed attempt is recorded for the remote address.
    EXPECT_EQ(env_->db.Scalar("SELECT CONCAT(type,'/',attempts) FROM vq60_krv_failban"), "4/1");
}

// The group's sender check: without a setting, as with "mailfrom", an
// authenticated user sends only under the account's own addresses; only
// an explicit other value turns the check off.
TEST_F(SMTPTest, SenderCheckDefaultsToTheAccountsAddresses) {
    const std::string plain = Capture("printf '\\0user@example.test\\0secret' | base64 | tr -d '\\n'");
    const std::string refused = "501 5.1.0 Please use one of your account's email addresses in MAIL FROM:\r\n";
    const struct {
        const char *setting;  // null: no row
        std::string reply;
    } cases[] = {
        {nullptr, refused},
        {"mailfrom", refused},
        {"off", "250 2.1.0 Return path OK\r\n"},
    };
    for (const auto &c : cases) {
        // The row is deleted on each pass so that every case starts from the same state, and only
        // the case's own setting is present.
        env_->db.Exec("DELETE FROM vq60_groupoptions WHERE `key`='smtp_sendercheck'");
        if (c.setting)
            env_->db.Exec(std::string("INSERT INTO vq60_groupoptions(gruppe,module,`key`,value) "
                                      "VALUES (1,'KorvaneAdmin','smtp_sendercheck','") + c.setting + "')");
        Dialog d = Connect();
        d.Send("EHLO client.example.test\r\n");
        d.Reply();
        EXPECT_EQ(d.Cmd("AUTH PLAIN " + plain), "235 2.7.0 Authentication successful\r\n");
        EXPECT_EQ(d.Cmd("MAIL FROM:<someone@remote.test>"), c.reply) << (c.setting ? c.setting : "(none)");
        // After a refusal, RSET clears the sender, and the account's own address is then accepted
        // under every setting.
        d.Cmd("RSET");
        EXPECT_EQ(d.Cmd("MAIL FROM:<user@example.test>"), "250 2.1.0 Return path OK\r\n");
        d.Cmd("QUIT");
    }
}

// AUTH names the account as RCPT does (a receiving alias names its owner)
// and applies the group's web-login rule with its own reply.  A login the
// rule refuses leaves the session under the server's limits, not the
// group's (the group's larger SIZE would show in EHLO).
TEST_F(SMTPTest, AuthByAliasAndTheGroupsWebLoginRule) {
    // Adds an alias for account 1 and requires a web login within an interval of 1 for group 1. It
    // also raises a group value and sets the last web login to 0, so the first AUTH is refused.
    env_->db.Exec("INSERT INTO vq60_aliase(`user`,email,type) VALUES (1,'me@example.test',2);"
                  "DELETE FROM vq60_groupoptions WHERE `key`='require_weblogin';"
                  "INSERT INTO vq60_groupoptions(gruppe,module,`key`,value) "
                  "VALUES (1,'KorvaneAdmin','weblogin_interval','1');"
                  "UPDATE vq60_gruppen SET anlagen=99999999 WHERE id=1;"
                  "UPDATE vq60_users SET lastlogin=0 WHERE id=1");
    const std::string viaAlias = Capture("printf '\\0me@example.test\\0secret' | base64 | tr -d '\\n'");
    Dialog d = Connect();
    d.Send("EHLO client.example.test\r\n");
    d.Reply();
    // Logging in through the alias applies the owner's rule: no web login yet, so the login is
    // refused with the rule's own reply.
    EXPECT_EQ(d.Cmd("AUTH PLAIN " + viaAlias), "535 5.7.8 Please login to your webmail account first\r\n");
    d.Send("EHLO client.example.test\r\n");
    // After the refused login, EHLO still advertises the server's 26214400 rather than anything
    // from the group row raised above.
    EXPECT_NE(d.Reply().find("250-SIZE 26214400\r\n"), std::string::npos);
    // A web login 86401 seconds ago is just over one day and is still refused; 86000 seconds ago
    // passes on the next line. The same session may retry AUTH after each 535.
    env_->db.Exec("UPDATE vq60_users SET lastlogin=UNIX_TIMESTAMP()-86401 WHERE id=1");
    EXPECT_EQ(d.Cmd("AUTH PLAIN " + viaAlias), "535 5.7.8 Please login to your webmail account first\r\n");
    env_->db.Exec("UPDATE vq60_users SET lastlogin=UNIX_TIMESTAMP()-86000 WHERE id=1");
    EXPECT_EQ(d.Cmd("AUTH PLAIN " + viaAlias), "235 2.7.0 Authentication successful\r\n");
    EXPECT_EQ(d.Cmd("QUIT"), "221 2.0.0 mail.example.test Closing connection\r\n");
    EXPECT_EQ(d.Wait(), 0);
    // Both refusals and the one success are logged under the alias name.
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE "
                              "'%Login attempt as me@example.test failed (web login requirement violation)'"),
              "2");
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE "
                              "'%Logged in as me@example.test (1)'"),
              "1");
}

namespace {

// Base64 of `text` (no NUL inside; "\\0" in it is printf's NUL).
std::string Base64(const std::string &printfText) {
    // The text is placed inside single quotes for printf, so it cannot contain a single quote. -w0
    // keeps the output on one line, and "\\0" in C++ source reaches printf as \0, which becomes a
    // NUL byte.
    return Capture("printf '" + printfText + "' | base64 -w0");
}

// The peak resident memory of a running process, in kB.
long PeakMemoryKB(pid_t pid) {
    // The VmHWM line looks like "VmHWM:    1234 kB". stol skips the spaces and stops at " kB". If
    // the line or the file is missing, the result is -1.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

// The data reader works in pieces of at most 1000 bytes: a line of 999 or
// 1999 characters puts its CR at the end of one piece and the LF alone in
// the next.  Such a line still ends with CR LF, so the "." after it ends
// the data.  NUL bytes are data: they neither cut nor merge lines.
TEST_F(SMTPTest, DataLinesSplitByTheReaderStillEndTheMessage) {
    // Each case gives the line sent in the body and the bytes expected after the header in the
    // stored file.
    struct {
        const char *name;
        std::string line, stored;
    } cases[] = {
        {"999 characters", std::string(999, 'a') + "\r\n", std::string(999, 'a') + "\r\n"},
        {"1999 characters", std::string(1999, 'b') + "\r\n", std::string(1999, 'b') + "\r\n"},
        {"dot-stuffed, CR at the edge", "." + std::string(998, 'c') + "\r\n", std::string(998, 'c') + "\r\n"},
        {"NUL byte", std::string("a\0b\r\n", 5), std::string("a\0b\r\n", 5)},
        {"NUL then the dot", std::string("\0\r\n", 3), std::string("\0\r\n", 3)},
    };
    Dialog d = Connect();
    d.Cmd("HELO client.example.test");
    // All cases share one session; each message's file is found as the highest queue id.
    for (auto &c : cases) {
        EXPECT_EQ(Send(d, "a@remote.test", {"user@example.test"}, "Subject: edge\r\n\r\n" + c.line + ".\r\n"),
                  "250 2.0.0 Message enqueued for delivery\r\n")
            << c.name;
        std::string file = QueueFile(std::stoi(env_->db.Scalar("SELECT MAX(id) FROM vq60_krv_queue")));
        const std::string separator = "Subject: edge\r\n\r\n";
        size_t body = file.find(separator);
        ASSERT_NE(body, std::string::npos) << c.name;
        // For the dot-stuffed case, "." plus 998 characters plus CR LF is 1001 bytes, and only the
        // stuffing dot is removed. In the NUL case, the dot after "\0\r\n" still starts a line and
        // ends the data.
        EXPECT_EQ(file.substr(body + separator.size()), c.stored) << c.name;
    }
    // A "." after a bare LF is still data, also right after a split line;
    // only the CR LF "." ends the message.
    EXPECT_EQ(Send(d, "a@remote.test", {"user@example.test"},
                   "Subject: edge\r\n\r\n" + std::string(999, 'd') + "\n.\n" + std::string(999, 'e') + "\r\n.\r\n"),
              "250 2.0.0 Message enqueued for delivery\r\n");
    std::string file = QueueFile(std::stoi(env_->db.Scalar("SELECT MAX(id) FROM vq60_krv_queue")));
    // The stored file has the bare LFs turned into CR LF, with the kept dot on a line of its own.
    EXPECT_NE(file.find(std::string(999, 'd') + "\r\n.\r\n" + std::string(999, 'e') + "\r\n"), std::string::npos);
    EXPECT_EQ(d.Cmd("QUIT"), "221 2.0.0 mail.example.test Closing connection\r\n");
}

// An address is never cut at a CR or NUL: the whole path is refused.
TEST_F(SMTPTest, LineBreaksAndNulInsideAddressesAreRefused) {
    Dialog d = Connect();
    d.Cmd("HELO client.example.test");
    struct {
        std::string cmd, reply;
    } cases[] = {
        {std::string("MAIL FROM:<a@remote.test\0@outside.example>", 43),
         "501 5.1.7 Invalid mail address in MAIL FROM:\r\n"},
        {"MAIL FROM:<a@remote.test\r@outside.example>", "501 5.1.7 Invalid mail address in MAIL FROM:\r\n"},
        {"MAIL FROM:<a@remote.test>", "250 2.1.0 Return path OK\r\n"},
        {std::string("RCPT TO:<demo@example.test\0@outside.example>", 45),
         "501 5.1.3 Invalid mail address in RCPT TO:\r\n"},
        {"RCPT TO:<demo@example.test\r@outside.example>", "501 5.1.3 Invalid mail address in RCPT TO:\r\n"},
        {std::string("RCPT TO:<demo@example.test>\0", 28), "501 5.1.3 Invalid mail address in RCPT TO:\r\n"},
        // Nothing was added.
        {"DATA", "503 5.5.1 Please send valid MAIL/RCPT commands first\r\n"},
    };
    // Every refusal left the transaction without recipients, which the final DATA reply confirms.
    for (auto &c : cases) EXPECT_EQ(d.Cmd(c.cmd), c.reply) << c.cmd;
}

// A command line over 1000 bytes is answered once and dropped whole: no
// piece of it runs as a command of its own, and none of it is logged.
TEST_F(SMTPTest, OverLongCommandLinesGetOneErrorAndRunNothing) {
    // The highest log level is set so that any logged piece of the long lines would show up in the
    // check at the end.
    env_->db.Exec("UPDATE vq60_krv_prefs SET loglevel=15");
    Dialog d = Connect();
    d.Cmd("HELO client.example.test");
    struct {
        const char *name;
        std::string line, reply, next, nextReply;
    } cases[] = {
        {"1000 bytes", "NOOP " + std::string(993, 'A') + "\r\n", "250 2.0.0 Doing nothing\r\n", "NOOP",
         "250 2.0.0 Doing nothing\r\n"},
        {"hidden MAIL", "NOOP " + std::string(995, 'H') + "MAIL FROM:<x@remote.test>\r\n",
         "500 5.5.2 Line too long\r\n", "RCPT TO:<user@example.test>",
         "503 5.5.1 Please send MAIL command first\r\n"},
        {"1001 bytes", "NOOP " + std::string(994, 'I') + "\r\n", "500 5.5.2 Line too long\r\n", "NOOP",
         "250 2.0.0 Doing nothing\r\n"},
        {"100 KB", std::string(100 * 1024, 'B') + "\r\n", "500 5.5.2 Line too long\r\n", "NOOP",
         "250 2.0.0 Doing nothing\r\n"},
        {"bare LF", std::string(5000, 'C') + "\n", "500 5.5.2 Line too long\r\n", "NOOP", "250 2.0.0 Doing nothing\r\n"},
    };
    for (auto &c : cases) {
        d.Send(c.line);
        EXPECT_EQ(d.Line(), c.reply) << c.name;
        // Each dropped line is followed by a normal command to check that the session is in step
        // again.
        EXPECT_EQ(d.Cmd(c.next), c.nextReply) << c.name;
    }
    EXPECT_EQ(d.Cmd("QUIT"), "221 2.0.0 mail.example.test Closing connection\r\n");
    EXPECT_EQ(d.Wait(), 0);
    // None of the dropped lines, nor the hidden address, appears in any log entry.
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE '%x@remote.test%' "
                              "OR szEntry LIKE '%HHHHHHHH%' OR szEntry LIKE '%IIIIIIII%' "
                              "OR szEntry LIKE '%BBBBBBBB%' OR szEntry LIKE '%CCCCCCCC%'"),
              "0");
}

// RFC 4954 lets an AUTH line or response be 12,288 octets long: a 400-character
// response is read whole, logs in, and nothing of it reaches the log.
TEST_F(SMTPTest, LongAuthResponsesAreReadWholeAndNeverLogged) {
    // 4 + 267 + 10 = 281 characters. The account's stored hash is rebuilt from it with the salt,
    // using the same MD5 formula the SQL shows.
    const std::string password = "tail" + std::string(267, 'p') + "0123456789";  // 281 characters
    env_->db.Exec("UPDATE vq60_krv_prefs SET loglevel=15; UPDATE vq60_users SET "
                  "passwort=MD5(CONCAT(MD5('" + password + "'),passwort_salt)) WHERE id=1");
    const std::string plain = Base64("\\0user@example.test\\0" + password);
    // NUL, 17-byte user, NUL and 281-byte password make 300 bytes, which encode to 300 / 3 × 4 =
    // 400 Base64 characters.
    ASSERT_EQ(plain.size(), 400u);
    const std::string user = Base64("user@example.test"), secret = Base64(password);
    struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> dialog;
    } cases[] = {
        {"PLAIN with initial response", {{"AUTH PLAIN " + plain, "235 2.7.0 Authentication successful\r\n"}}},
        {"PLAIN after the prompt", {{"AUTH PLAIN", "334 \r\n"}, {plain, "235 2.7.0 Authentication successful\r\n"}}},
        {"LOGIN",
         {{"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
          {user, "334 UGFzc3dvcmQ6\r\n"},
          {secret, "235 2.7.0 Authentication successful\r\n"}}},
        {"LOGIN with the user name", {{"AUTH LOGIN " + user, "334 UGFzc3dvcmQ6\r\n"}, {secret, "235 2.7.0 Authentication successful\r\n"}}},
    };
    // Each case uses a new connection, so every login is logged separately.
    for (auto &c : cases) {
        Dialog d = Connect();
        d.Send("EHLO client.example.test\r\n");
        d.Reply();
        for (auto &[line, reply] : c.dialog) EXPECT_EQ(d.Cmd(line), reply) << c.name;
        // Nothing of the response was left over as a command.
        EXPECT_EQ(d.Cmd("NOOP"), "250 2.0.0 Doing nothing\r\n") << c.name;
        EXPECT_EQ(d.Cmd("QUIT"), "221 2.0.0 mail.example.test Closing connection\r\n") << c.name;
        EXPECT_EQ(d.Wait(), 0);
    }
    std::string fragments;
    // Takes 12-character pieces from the middle and the end of each secret; LIKE BINARY makes the
    // match case-sensitive, as Base64 needs.
    for (const std::string &s : {plain, secret, password})
        for (size_t at : {s.size() / 2, s.size() - 12})
            fragments += " OR szEntry LIKE BINARY '%" + s.substr(at, 12) + "%'";
    // No piece of any secret was logged, and no 500 error was logged, which would mean part of a
    // response had been read as a command.
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE '%Error: 500%'" + fragments),
              "0");
    // One success line per case, four in all.
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE '%Logged in as user@example.test (1)'"),
              "4");
}

// The header section is bounded in lines and bytes: past either bound the
// message is refused after its end and nothing is queued, and the session
// stays small whatever the client sends.
TEST_F(SMTPTest, HeaderSectionIsBounded) {
    auto headerLines = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += "X-N: " + std::to_string(i) + "\r\n";
        return text;
    };
    std::string folded = "X-Long: start\r\n";
    while (folded.size() <= 1024 * 1024) folded += " " + std::string(900, 'f') + "\r\n";
    struct {
        const char *name;
        std::string header, reply;
    } cases[] = {
        {"10000 lines", headerLines(10000), "250 2.0.0 Message enqueued for delivery\r\n"},
        {"10001 lines", headerLines(10001), "552 5.3.4 Message header too large\r\n"},
        {"one field over 1 MiB", folded, "552 5.3.4 Message header too large\r\n"},
    };
    Dialog d = Connect();
    d.Cmd("HELO client.example.test");
    // The refusals come after the final dot on the same session, and the later sends still work.
    for (auto &c : cases)
        EXPECT_EQ(Send(d, "a@remote.test", {"user@example.test"}, c.header + "\r\nbody\r\n.\r\n"), c.reply) << c.name;
    // Only the 10000-line message was enqueued.
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_queue"), "1");

    // 20 MB of tiny header lines, for two recipients.
    const long before = PeakMemoryKB(d.child().pid);
    ASSERT_GT(before, 0);
    std::string flood;
    flood.reserve(20u * 1024 * 1024 + 16);
    while (flood.size() < 20u * 1024 * 1024) flood += "a:b\r\n";
    EXPECT_EQ(Send(d, "a@remote.test", {"user@example.test", "team@example.test"}, flood + "\r\nbody\r\n.\r\n"),
              "552 5.3.4 Message header too large\r\n");
    const long after = PeakMemoryKB(d.child().pid);
    // 2 × 20 × 1024 kB is 40 MiB. The peak may not grow by that much, or by twice the header sent,
    // even with two recipients.
    EXPECT_LT(after - before, 2 * 20 * 1024) << "peak grew from " << before << " kB to " << after << " kB";
    // The refused flood added no row.
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_queue"), "1");
    EXPECT_EQ(d.Cmd("QUIT"), "221 2.0.0 mail.example.test Closing connection\r\n");
}

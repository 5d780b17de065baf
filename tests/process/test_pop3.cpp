// The POP3 server through a real socket: each command in each state with
// its exact replies, retrieval byte for byte, deletion at QUIT, failed
// logins and failban, broken input, the timeout, and the redirect of
// unknown users to a second POP3 server.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "blob_rows.h"
#include "dialog.h"
#include "harness.h"
#include "server_env.h"

using namespace krvtest;

namespace {

const char *const kLogin[] = {"USER user@example.test", "PASS secret"};

// Messages of user 1: two in the inbox (one dot-stuffed, one without a
// final line end), one with NUL bytes in a user folder, one stored as a
// file, one of another user, one in the trash.
const char *const kMessages = R"SQL(
DROP TABLE vq60_blobstate;
INSERT INTO vq60_folders(id,userid,titel,parent) VALUES (7,1,'Lists',-1);
INSERT INTO vq60_users(id,email,passwort_salt,passwort,gruppe,locked,gesperrt)
  VALUES (2,'other@example.test','s2',MD5(CONCAT(MD5('pw2'),'s2')),1,'no','no'),
         (3,'locked@example.test','s3',MD5(CONCAT(MD5('pw3'),'s3')),1,'yes','no');
INSERT INTO vq60_mails(id,userid,folder,body,size) VALUES
  (10,1,0,'Subject: one\r\n\r\nhello\r\n..two dots\r\n.one dot\r\n',48),
  (11,1,0,'Subject: two\r\n\r\nno final line end',33),
  (12,1,7,CONCAT('Subject: nul\r\n\r\na',CHAR(0),'b\r\n'),20),
  (13,1,0,'file',5000),
  (14,2,0,'Subject: not yours\r\n\r\nx\r\n',25),
  (15,1,-5,'Subject: trash\r\n\r\nx\r\n',21);
UPDATE vq60_users SET mailspace_used=100000 WHERE id=1;
UPDATE vq60_krv_prefs SET pop3_folders='0,-128', failban_attempts=3, failban_time=600, failban_types=15;
)SQL";

class POP3Test : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<ServerEnv>("pop3");
        env_->db.Exec(kMessages);
        data_ = env_->base.File("data/");
        env_->db.Exec("UPDATE vq60_prefs SET datafolder='" + data_ + "'");
        // Message 13 lies in the structured layout: data/13.msg? no: 13 -> "13.msg" flat.
        env_->base.WriteFile("data/13.msg", "Subject: file\r\n\r\nfrom a file\r\n");
    }
    Dialog Login(const std::string &welcome = "+OK Logged in, you have 4 messages (5101 octets)\r\n") {
        Dialog d({"--pop3"}, env_->base.path());
        EXPECT_EQ(d.Line(), "+OK Korvane POP3 server ready\r\n");
        EXPECT_EQ(d.Cmd(kLogin[0]), "+OK Password required\r\n");
        EXPECT_EQ(d.Cmd(kLogin[1]), welcome);
        return d;
    }
    std::unique_ptr<ServerEnv> env_;
    std::string data_;
};

}  // namespace

TEST_F(POP3Test, CommandsBeforeLogin) {
    env_->base.MakeTLSFiles();
    Dialog d({"--pop3"}, env_->base.path());
    d.Line();
    struct {
        std::string cmd, reply;
    } cases[] = {
        {"STAT", "-ERR Unknown command: STAT\r\n"},
        {"retr 1", "-ERR Unknown command: retr\r\n"},
        {"XYZZYX", "-ERR Unknown command: XYZZY\r\n"},
        {"", "-ERR Syntax error\r\n"},
        {"noop", "+OK Yup\r\n"},
        {"USER", "-ERR Syntax: USER [username]\r\n"},
        {"PASS secret", "-ERR Please send username first\r\n"},
    };
    for (auto &c : cases) EXPECT_EQ(d.Cmd(c.cmd), c.reply) << c.cmd;
    d.Send("PASS x\n");  // 7 characters with a bare LF
    EXPECT_EQ(d.Line(), "-ERR Syntax: PASS [password]\r\n");
    EXPECT_EQ(d.Multi("CAPA"), "+OK Capability list follows\r\nTOP\r\nUSER\r\nUIDL\r\nSTLS\r\n.\r\n");
    EXPECT_EQ(d.Cmd("QUIT"), "+OK Bye (deleted: 0 / fetched: 0 / partialy fetched: 0)\r\n");
    EXPECT_EQ(d.Wait(), 0);
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_mails"), "6");
}

TEST_F(POP3Test, ListingAndCommandsAfterLogin) {
    Dialog d = Login();
    std::string uid10 = env_->db.Scalar("SELECT MD5('10user@example.test')");
    struct {
        std::string cmd, reply;
    } cases[] = {
        {"STAT", "+OK 4 5101\r\n"},
        {"LIST 2", "+OK 2 33\r\n"},
        {"LIST 0", "-ERR Invalid message\r\n"},
        {"LIST 5", "-ERR Invalid message\r\n"},
        {"UIDL 1", "+OK 1 " + uid10 + "\r\n"},
        {"USER x", "-ERR Unknown command: USER\r\n"},
        {"STLS", "-ERR Unknown command: STLS\r\n"},
        {"TOP 1", "-ERR Syntax: TOP [msgnr] [lines]\r\n"},
        {"RETR", "-ERR Syntax: RETR [msgnr]\r\n"},
        {"DELE x", "-ERR Syntax: DELE [msgnr]\r\n"},
        {"RETR 9", "-ERR Invalid message\r\n"},
    };
    for (auto &c : cases) EXPECT_EQ(d.Cmd(c.cmd), c.reply) << c.cmd;
    EXPECT_EQ(d.Multi("LIST abc"), "+OK 4 messages (5101 octets)\r\n1 48\r\n2 33\r\n3 20\r\n4 5000\r\n.\r\n");

    // DELE hides a message without renumbering; RSET brings it back.
    EXPECT_EQ(d.Cmd("DELE 2"), "+OK Message marked for deletion\r\n");
    EXPECT_EQ(d.Cmd("DELE 2"), "-ERR Invalid message\r\n");
    EXPECT_EQ(d.Cmd("RETR 2"), "-ERR Invalid message\r\n");
    EXPECT_EQ(d.Cmd("STAT"), "+OK 3 5068\r\n");
    EXPECT_EQ(d.Multi("LIST"), "+OK 3 messages (5068 octets)\r\n1 48\r\n3 20\r\n4 5000\r\n.\r\n");
    std::string uidl = d.Multi("UIDL");
    EXPECT_EQ(uidl.rfind("+OK 3 messages\r\n1 " + uid10 + "\r\n3 ", 0), 0u) << uidl;
    EXPECT_EQ(d.Cmd("RSET"), "+OK Done\r\n");
    EXPECT_EQ(d.Cmd("STAT"), "+OK 4 5101\r\n");
    EXPECT_EQ(d.Cmd("QUIT"), "+OK Bye (deleted: 0 / fetched: 0 / partialy fetched: 0)\r\n");
}

TEST_F(POP3Test, RetrievalIsByteExact) {
    Dialog d = Login();
    EXPECT_EQ(d.Multi("RETR 1"),
              "+OK 48 octets\r\nSubject: one\r\n\r\nhello\r\n...two dots\r\n..one dot\r\n.\r\n");
    EXPECT_EQ(d.Multi("RETR 2"), "+OK 33 octets\r\nSubject: two\r\n\r\nno final line end\r\n.\r\n");
    EXPECT_EQ(d.Multi("RETR 3"),
              std::string("+OK 20 octets\r\nSubject: nul\r\n\r\na") + '\0' + "b\r\n.\r\n");
    EXPECT_EQ(d.Multi("RETR 4"), "+OK 5000 octets\r\nSubject: file\r\n\r\nfrom a file\r\n.\r\n");
    EXPECT_EQ(d.Multi("TOP 1 0"), "+OK Header and first 0 lines follow\r\nSubject: one\r\n\r\n.\r\n");
    EXPECT_EQ(d.Multi("TOP 1 2"),
              "+OK Header and first 2 lines follow\r\nSubject: one\r\n\r\nhello\r\n...two dots\r\n.\r\n");

    // A source that is gone: "-ERR", never "+OK" with something else.
    unlink((data_ + "13.msg").c_str());
    EXPECT_EQ(d.Cmd("RETR 4"), "-ERR Cannot open message\r\n");
    EXPECT_EQ(d.Cmd("TOP 4 1"), "-ERR Cannot open message\r\n");
    EXPECT_EQ(d.Cmd("NOOP"), "+OK Yup\r\n");
    EXPECT_EQ(d.Cmd("QUIT"), "+OK Bye (deleted: 0 / fetched: 4 / partialy fetched: 2)\r\n");
}

TEST_F(POP3Test, ClientLostDuringRetrievalIsNotCountedAsFetched) {
    // A source far larger than what the socket buffers of both ends hold,
    // so the server is still writing when the client goes.
    const std::string source = "Subject: big\r\n\r\n" + std::string(32 << 20, 'x') + "\r\n";
    env_->base.WriteFile("data/13.msg", source);
    for (const char *command : {"RETR 4", "TOP 4 5"}) {
        env_->db.Exec("DELETE FROM vq60_krv_logs; DELETE FROM vq60_krv_stats");
        {
            Dialog d = Login();
            d.Send(std::string(command) + "\r\n");
            EXPECT_NE(d.Line(), "") << command;
            // Unread data in the receive buffer: closing resets the connection.
            d.CloseClient();
            EXPECT_EQ(d.Wait(), 0) << command;
        }
        EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE '%etrieved%' "
                                  "OR szEntry LIKE '%fetched: 1%'"),
                  "0")
            << command;
        EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE "
                                  "'%Connection lost while sending message 13'"),
                  "1")
            << command;
        // Only the bytes the connection took are counted.
        EXPECT_EQ(env_->db.Scalar("SELECT `out` < " + std::to_string(source.size()) +
                                  " FROM vq60_krv_stats WHERE component=2"),
                  "1")
            << command;
    }
}

TEST_F(POP3Test, QuitDeletesExactlyTheMarkedMessagesAndTheirFiles) {
    // One more message, its file in the structured layout: 1234 -> 12/34.msg.
    env_->db.Exec("INSERT INTO vq60_mails(id,userid,folder,body,size) VALUES (1234,1,0,'file',7); "
                  "INSERT INTO vq60_attachments(mailid,userid) VALUES (10,1),(11,1)");
    env_->base.WriteFile("data/12/34.msg", "x\r\n\r\ny\r\n");

    Dialog d = Login("+OK Logged in, you have 5 messages (5108 octets)\r\n");
    EXPECT_EQ(d.Multi("RETR 5"), "+OK 7 octets\r\nx\r\n\r\ny\r\n.\r\n");
    for (const char *n : {"1", "4", "5"})
        EXPECT_EQ(d.Cmd(std::string("DELE ") + n), "+OK Message marked for deletion\r\n");
    EXPECT_EQ(d.Cmd("QUIT"), "+OK Bye (deleted: 3 / fetched: 1 / partialy fetched: 0)\r\n");
    EXPECT_EQ(d.Wait(), 0);

    EXPECT_EQ(env_->db.Scalar("SELECT GROUP_CONCAT(id ORDER BY id) FROM vq60_mails"), "11,12,14,15");
    EXPECT_NE(Shell("test -e '" + data_ + "13.msg'"), 0);
    EXPECT_NE(Shell("test -e '" + data_ + "12/34.msg'"), 0);
    EXPECT_EQ(env_->db.Scalar("SELECT GROUP_CONCAT(mailid) FROM vq60_attachments"), "11");
    EXPECT_EQ(env_->db.Scalar("SELECT CONCAT(mailspace_used,'/',mailbox_generation) FROM vq60_users WHERE id=1"),
              std::to_string(100000 - 48 - 5000 - 7) + "/1");
    EXPECT_EQ(env_->db.Scalar("SELECT GROUP_CONCAT(CONCAT(type,':',param1) ORDER BY param1) "
                              "FROM vq60_krv_eventqueue WHERE userid=1"),
              "2:10,2:13,2:1234");

    // A session that ends without QUIT deletes nothing.
    {
        Dialog d2 = Login("+OK Logged in, you have 2 messages (53 octets)\r\n");
        d2.Cmd("DELE 1");
        d2.CloseClient();
        EXPECT_EQ(d2.Wait(), 0);
    }
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_mails"), "4");
}

TEST_F(POP3Test, QuitKeepsMessagesWhoseBlobCannotBeDeleted) {
    // Blob storage on.  Message 10: separate file already gone (deleting it
    // succeeds); 11: the per-user database, which cannot be opened (a
    // directory stands where its file belongs); 12: an unknown provider;
    // 13: separate file present.
    env_->db.Exec("CREATE TABLE vq60_blobstate (id INT PRIMARY KEY); "
                  "UPDATE vq60_mails SET blobstorage=1 WHERE id=11; "
                  "UPDATE vq60_mails SET blobstorage=7 WHERE id=12");
    ASSERT_EQ(Shell("mkdir -p '" + data_ + "1.blobdb'"), 0);
    Dialog d = Login();
    for (const char *n : {"1", "2", "3", "4"})
        EXPECT_EQ(d.Cmd(std::string("DELE ") + n), "+OK Message marked for deletion\r\n");
    EXPECT_EQ(d.Cmd("QUIT"), "+OK Bye (deleted: 4 / fetched: 0 / partialy fetched: 0)\r\n");
    EXPECT_EQ(d.Wait(), 0);

    EXPECT_EQ(env_->db.Scalar("SELECT GROUP_CONCAT(id ORDER BY id) FROM vq60_mails"), "11,12,14,15");
    EXPECT_NE(Shell("test -e '" + data_ + "13.msg'"), 0);
    EXPECT_EQ(env_->db.Scalar("SELECT CONCAT(mailspace_used,'/',mailbox_generation) FROM vq60_users WHERE id=1"),
              std::to_string(100000 - 48 - 5000) + "/1");
    EXPECT_EQ(env_->db.Scalar("SELECT GROUP_CONCAT(param1 ORDER BY param1) FROM vq60_krv_eventqueue"),
              "10,13");
    EXPECT_EQ(env_->db.Scalar("SELECT GROUP_CONCAT(SUBSTRING_INDEX(szEntry,'] ',-1) ORDER BY szEntry "
                              "SEPARATOR '|') FROM vq60_krv_logs WHERE iComponent=2 AND "
                              "(szEntry LIKE '%Deleted message%' OR szEntry LIKE '%kept%')"),
              "Deleted message 10|Deleted message 13|"
              "Message 11 kept: its blob could not be deleted|"
              "Message 12 kept: its blob could not be deleted");
}

// Compressed blobs whose row cannot be trusted: a size column far beyond
// the data, and a small stream that inflates far past its size.  Each is
// answered with an error and the session goes on; nothing is sent cut
// short or overlong.
TEST_F(POP3Test, DamagedBlobsGetAnErrorAndTheSessionGoesOn) {
    env_->db.Exec("CREATE TABLE vq60_blobstate (id INT PRIMARY KEY); "
                  "UPDATE vq60_mails SET blobstorage=1 WHERE id IN (10,11,13)");
    const std::string blobs = data_ + "1.blobdb";
    WriteCompressedBlobRow(blobs, 10, "Subject: one\r\n\r\nhello\r\n", "9223372036854775807");
    WriteCompressedBlobRow(blobs, 11, std::string(16 << 20, '\0'), "33");
    const std::string intact = "Subject: file\r\n\r\nfrom a blob\r\n";
    WriteCompressedBlobRow(blobs, 13, intact, std::to_string(intact.size()));
    Dialog d = Login();
    for (const char *command : {"RETR 1", "TOP 1 0", "RETR 2", "TOP 2 1"})
        EXPECT_EQ(d.Cmd(command), "-ERR Cannot open message\r\n") << command;
    EXPECT_EQ(d.Multi("RETR 4"), "+OK 5000 octets\r\n" + intact + ".\r\n");
    EXPECT_EQ(d.Cmd("STAT"), "+OK 4 5101\r\n");
    EXPECT_EQ(d.Cmd("QUIT"), "+OK Bye (deleted: 0 / fetched: 1 / partialy fetched: 0)\r\n");
    EXPECT_EQ(d.Wait(), 0);
}

TEST_F(POP3Test, FailedLoginsCostTimeEndTheSessionAndBanRemotePeers) {
    // Wrong password, unknown user, locked account, group without POP3.
    env_->db.Exec("INSERT INTO vq60_gruppen(id,pop3) VALUES (2,'no'); "
                  "INSERT INTO vq60_users(id,email,passwort_salt,passwort,gruppe,locked,gesperrt) "
                  "VALUES (4,'nopop@example.test','s4',MD5(CONCAT(MD5('pw4'),'s4')),2,'no','no')");
    Dialog d({"--pop3"}, env_->base.path(), "127.0.0.2");
    d.Line();
    const std::pair<std::string, std::string> attempts[] = {
        {"user@example.test", "wrong"}, {"nobody@example.test", "secret"}, {"locked@example.test", "pw3"}};
    auto start = std::chrono::steady_clock::now();
    for (auto &[user, pass] : attempts) {
        EXPECT_EQ(d.Cmd("USER " + user), "+OK Password required\r\n");
        EXPECT_EQ(d.Cmd("PASS " + pass), "-ERR Login failed\r\n") << user;
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    // Three failures end the session.
    EXPECT_EQ(d.Rest(), "");
    EXPECT_EQ(d.Wait(), 0);

    // The peer is banned now, the next session is refused at once.
    Dialog banned({"--pop3"}, env_->base.path(), "127.0.0.2");
    EXPECT_EQ(banned.Line(), "-ERR IP temporarily banned because of too many failed login attempts\r\n");
    EXPECT_EQ(banned.Wait(), 0);

    // Loopback is never banned; a group without POP3 fails like a wrong password.
    for (int i = 0; i < 2; ++i) {
        Dialog local({"--pop3"}, env_->base.path(), "127.0.0.1");
        local.Line();
        local.Cmd("USER nopop@example.test");
        EXPECT_EQ(local.Cmd("PASS pw4"), "-ERR Login failed\r\n");
        local.Cmd("QUIT");
    }
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_failban WHERE banned_until>0"), "1");
    // Passwords never reach the log.
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE '%wrong%' "
                              "OR szEntry LIKE '%pw3%' OR szEntry LIKE '%pw4%'"),
              "0");
}

// The group's POP3 rules cost a failed login with their own replies; a
// user whose mailbox is on an unreachable storage node stays logged out
// without a failed login and may try again.
TEST_F(POP3Test, GroupRulesAndStorageNodeUsersAtLogin) {
    Dialog d({"--pop3"}, env_->base.path());
    d.Line();
    EXPECT_EQ(d.Cmd(kLogin[0]), "+OK Password required\r\n");

    env_->db.Exec("UPDATE vq60_users SET storage_node=1 WHERE id=1; "
                  "INSERT INTO vq60_storage_nodes(nodeid,hostname,port,auth_token) VALUES(1,'127.0.16.21'," +
                  std::to_string(FreePort()) + ",'t')");
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_EQ(d.Cmd(kLogin[1]), "-ERR Mailbox temporary inavailable, please try again later\r\n");
    EXPECT_EQ(d.Cmd("STAT"), "-ERR Unknown command: STAT\r\n");

    env_->db.Exec("UPDATE vq60_users SET storage_node=0, last_pop3=UNIX_TIMESTAMP() WHERE id=1;"
                  "INSERT INTO vq60_groupoptions(gruppe,module,`key`,value) "
                  "VALUES (1,'KorvaneAdmin','minpop3','3600')");
    EXPECT_EQ(d.Cmd(kLogin[1]), "-ERR Minimum login interval is 3600 seconds\r\n");

    env_->db.Exec("UPDATE vq60_users SET last_pop3=0, lastlogin=0 WHERE id=1;"
                  "DELETE FROM vq60_groupoptions WHERE `key`='require_weblogin'");
    EXPECT_EQ(d.Cmd(kLogin[1]), "-ERR Please login to your webmail account first\r\n");
    EXPECT_EQ(d.Cmd("QUIT"), "+OK Bye (deleted: 0 / fetched: 0 / partialy fetched: 0)\r\n");
    EXPECT_EQ(d.Wait(), 0);
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE "
                              "'%Failed to connect to user''s storage node: %' OR szEntry LIKE "
                              "'%Minimum POP3 session interval violated by user@example.test' OR szEntry LIKE "
                              "'%Web login requirement violated by  user@example.test'"),
              "5");

    // A recent web login satisfies the group again.
    env_->db.Exec("UPDATE vq60_users SET lastlogin=UNIX_TIMESTAMP() WHERE id=1");
    Dialog ok = Login();
    EXPECT_EQ(ok.Cmd("QUIT"), "+OK Bye (deleted: 0 / fetched: 0 / partialy fetched: 0)\r\n");
}

TEST_F(POP3Test, BrokenInputAndTimeout) {
    env_->db.Exec("UPDATE vq60_krv_prefs SET pop3_timeout=2");
    {
        // A line longer than the buffer gets one error; the session goes on.
        Dialog d({"--pop3"}, env_->base.path());
        d.Line();
        d.Send("NOOP " + std::string(700, 'x') + "\r\n");
        EXPECT_EQ(d.Line(), "-ERR Line too long\r\n");
        EXPECT_EQ(d.Cmd("NOOP"), "+OK Yup\r\n");
        // No command for longer than the timeout.
        EXPECT_EQ(d.Line(5000), "-ERR Timeout (2s)\r\n");
        EXPECT_EQ(d.Wait(), 0);
    }
    {
        // A client that disconnects in the middle of a command.
        Dialog d({"--pop3"}, env_->base.path());
        d.Line();
        d.Cmd(kLogin[0]);
        d.Send("PASS sec");
        d.CloseClient();
        EXPECT_EQ(d.Wait(), 0);
    }
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_mails"), "6");
    EXPECT_NE(env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE "
                              "'%Closing connection due to timeout'"),
              "0");
}

// A line over 511 bytes is answered once and dropped whole: a long
// password is neither echoed nor logged, and no piece of the line runs as a
// command of its own.
TEST_F(POP3Test, OverLongLinesGetOneErrorAndAreNeitherEchoedNorLogged) {
    env_->db.Exec("UPDATE vq60_krv_prefs SET loglevel=15");
    Dialog d({"--pop3"}, env_->base.path());
    d.Line();
    EXPECT_EQ(d.Cmd(kLogin[0]), "+OK Password required\r\n");
    struct {
        const char *name;
        std::string line, reply;
    } cases[] = {
        {"511 bytes", "NOOP " + std::string(504, 'n') + "\r\n", "+OK Yup\r\n"},
        {"QUIT behind a password", "PASS " + std::string(506, 'p') + "QUIT\r\n", "-ERR Line too long\r\n"},
        {"long password", "PASS " + std::string(2000, 'r') + "wxyz\r\n", "-ERR Line too long\r\n"},
    };
    for (auto &c : cases) {
        d.Send(c.line);
        EXPECT_EQ(d.Line(), c.reply) << c.name;
        EXPECT_EQ(d.Cmd("NOOP"), "+OK Yup\r\n") << c.name;
    }
    // No failed login was counted: the real password still logs in.
    EXPECT_EQ(d.Cmd(kLogin[1]), "+OK Logged in, you have 4 messages (5101 octets)\r\n");
    EXPECT_EQ(d.Cmd("QUIT"), "+OK Bye (deleted: 0 / fetched: 0 / partialy fetched: 0)\r\n");
    EXPECT_EQ(d.Wait(), 0);
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE '%pppppppp%' "
                              "OR szEntry LIKE '%rrrrrrrr%' OR szEntry LIKE '%wxyz%' OR szEntry LIKE '%Unknown command%'"),
              "0");
}

TEST_F(POP3Test, UnknownUsersAreRelayedToTheOtherServer) {
    // The second server: its own database knows other@example.test.
    ServerEnv second("pop3_alt");
    second.db.Exec("DROP TABLE vq60_blobstate; "
                   "INSERT INTO vq60_users(id,email,passwort_salt,passwort,gruppe,locked,gesperrt) "
                   "VALUES (5,'elsewhere@example.test','s5',MD5(CONCAT(MD5('pw5'),'s5')),1,'no','no'); "
                   "INSERT INTO vq60_mails(id,userid,folder,body,size) VALUES (1,5,0,'Subject: x\\r\\n\\r\\ny\\r\\n',19)");
    Launcher alt({"--pop3"}, second.base.path());
    env_->db.Exec("UPDATE vq60_krv_prefs SET altpop3=" + std::to_string(alt.port()));

    Dialog d({"--pop3"}, env_->base.path());
    d.Line();
    // Everything the client sends at once reaches the other server.
    d.Send("USER elsewhere@example.test\r\nPASS pw5\r\nSTAT\r\n");
    EXPECT_EQ(d.Line(), "+OK Password required\r\n");
    EXPECT_EQ(d.Line(), "+OK Logged in, you have 1 messages (19 octets)\r\n");
    EXPECT_EQ(d.Line(), "+OK 1 19\r\n");
    EXPECT_EQ(d.Multi("RETR 1"), "+OK 19 octets\r\nSubject: x\r\n\r\ny\r\n.\r\n");
    EXPECT_EQ(d.Cmd("QUIT"), "+OK Bye (deleted: 0 / fetched: 1 / partialy fetched: 0)\r\n");
    EXPECT_EQ(d.Wait(), 0);
    EXPECT_NE(env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE "
                              "'%Username elsewhere@example.test (unknown user - redirecting to port%'"),
              "0");
}

// Real POP3 clients against the server behind an inetd-style launcher:
// Python's poplib (plain, STLS, implicit TLS), curl (pop3, pop3s) and
// fetchmail, each retrieving the mailbox byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "harness.h"
#include "server_env.h"

using namespace krvtest;

namespace {

class POP3ClientsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        env_ = new ServerEnv("pop3_clients");
        env_->base.MakeTLSFiles();
        env_->db.Exec(
            "DROP TABLE vq60_blobstate; "
            "INSERT INTO vq60_mails(id,userid,folder,body,size) VALUES "
            "(1,1,0,'From: a@example.test\\r\\nSubject: first\\r\\n\\r\\nHello.\\r\\n',55),"
            "(2,1,0,CONCAT('Subject: dots\\r\\n\\r\\n.\\r\\n..\\r\\n.x\\r\\n', REPEAT('long line ', 800), '\\r\\n'),8036),"
            "(3,1,0,'Subject: third\\r\\n\\r\\nlast\\r\\n',29); "
            // A second mailbox: bare LF line ends, and a CRLF that falls
            // between two reads of the server's line buffer.
            "INSERT INTO vq60_users(id,email,passwort_salt,passwort,gruppe,locked,gesperrt) "
            "VALUES (2,'lf@example.test','s2',MD5(CONCAT(MD5('pw2'),'s2')),1,'no','no'); "
            "INSERT INTO vq60_mails(id,userid,folder,body,size) VALUES "
            "(4,2,0,'Subject: lf\\n\\nline one\\nline two\\n',0),"
            "(5,2,0,CONCAT('Subject: split\\r\\n\\r\\n', REPEAT('y', 4093), '\\r\\n'),0); "
            "UPDATE vq60_mails SET size=LENGTH(body)");
        plain_ = new Launcher({"--pop3"}, env_->base.path());
        implicit_ = new Launcher({"--pop3", "--ssl"}, env_->base.path());
    }
    static void TearDownTestSuite() {
        delete plain_;
        delete implicit_;
        delete env_;
    }
    // "<number> <size> <md5>" lines of the stored mailbox.
    static std::string Stored() {
        return env_->db.Scalar(
            "SELECT GROUP_CONCAT(CONCAT(n,' ',size,' ',MD5(body)) ORDER BY id SEPARATOR '\\n') FROM "
            "(SELECT id,size,body,ROW_NUMBER() OVER (ORDER BY id) n FROM vq60_mails WHERE userid=1) t");
    }
    static ServerEnv *env_;
    static Launcher *plain_, *implicit_;
};
ServerEnv *POP3ClientsTest::env_ = nullptr;
Launcher *POP3ClientsTest::plain_ = nullptr;
Launcher *POP3ClientsTest::implicit_ = nullptr;

}  // namespace

TEST_F(POP3ClientsTest, PoplibRetrievesEveryMessageInEveryMode) {
    std::string want = "3\n" + Stored() + "\n";
    for (auto [mode, port] : {std::pair<const char *, int>{"plain", plain_->port()},
                              {"stls", plain_->port()}, {"ssl", implicit_->port()}}) {
        std::string got = Capture("python3 " KRV_SOURCE_DIR "/tests/support/pop3_client.py " +
                                  std::string(mode) + " " + std::to_string(port) +
                                  " user@example.test secret 2>&1");
        EXPECT_EQ(got, want) << mode;
    }
}

TEST_F(POP3ClientsTest, CurlRetrievesMessagesOverPlainAndTLS) {
    std::string body = env_->db.Scalar("SELECT MD5(body) FROM vq60_mails WHERE id=2");
    for (const std::string &url : {"pop3://127.0.0.1:" + std::to_string(plain_->port()) + "/2",
                                   "pop3s://127.0.0.1:" + std::to_string(implicit_->port()) + "/2"}) {
        std::string got = Capture("curl -sk --max-time 20 --user user@example.test:secret '" + url +
                                  "' | md5sum | cut -d' ' -f1");
        EXPECT_EQ(got, body + "\n") << url;
    }
    std::string list = Capture("curl -sk --max-time 20 --user user@example.test:secret pop3://127.0.0.1:" +
                               std::to_string(plain_->port()) + "/");
    EXPECT_EQ(list, env_->db.Scalar("SELECT GROUP_CONCAT(CONCAT(id,' ',size) ORDER BY id SEPARATOR '\\r\\n') "
                                    "FROM vq60_mails WHERE userid=1") + "\r\n");
}

// The terminating dot line must follow a CRLF, whatever line ends the
// message has: otherwise a client like curl waits for the end until its
// time limit.  curl writes the CRLF before the dot as part of the message.
TEST_F(POP3ClientsTest, CurlSeesTheEndOfMessagesWithBareLFLineEnds) {
    const std::string split = "Subject: split\r\n\r\n" + std::string(4093, 'y') + "\r\n";
    struct {
        std::string path, request, want;
    } cases[] = {
        {"1", "", "Subject: lf\n\nline one\nline two\n\r\n"},
        {"", "TOP 1 1", "Subject: lf\n\nline one\n\r\n"},
        {"2", "", split},
        {"", "TOP 2 1", split},
    };
    for (const auto &c : cases) {
        std::string request = c.request.empty() ? "" : " --request '" + c.request + "'";
        std::string got = Capture("curl -s --max-time 10 --user lf@example.test:pw2" + request +
                                  " pop3://127.0.0.1:" + std::to_string(plain_->port()) + "/" +
                                  c.path + "; echo \"<curl exit $?>\"");
        EXPECT_EQ(got, c.want + "<curl exit 0>\n") << c.path << c.request;
    }
}

// Runs last in the suite: fetchmail deletes what it fetched.
TEST_F(POP3ClientsTest, ZFetchmailFetchesEverythingByteIdenticalThenDeletes) {
    BaseDir home;
    std::string out = home.File("mail");
    Shell("mkdir -p '" + out + "'");
    home.WriteFile("fetchmailrc",
                   "poll 127.0.0.1 service " + std::to_string(plain_->port()) +
                       " protocol POP3 auth password no dns\n"
                       "  user \"user@example.test\" there with password \"secret\" is \"root\" here\n"
                       "  sslproto \"\" no sslcertck no rewrite\n"
                       "  mda \"/bin/sh -c 'cat > " + out + "/msg.$$'\"\n");
    Shell("chmod 600 '" + home.File("fetchmailrc") + "'");
    // fetchmail hands messages to the MDA with LF line ends: compare so.
    std::string want = env_->db.Scalar(
        "SELECT GROUP_CONCAT(MD5(REPLACE(body,'\\r\\n','\\n')) ORDER BY MD5(REPLACE(body,'\\r\\n','\\n')) "
        "SEPARATOR ' ') FROM vq60_mails WHERE userid=1");
    std::string log = Capture("FETCHMAILHOME='" + home.path() + "' timeout 60 fetchmail -f '" +
                              home.File("fetchmailrc") + "' --nodetach --nosyslog --invisible 2>&1");
    std::string got = Capture("cd '" + out + "' && md5sum msg.* | cut -d' ' -f1 | sort | tr '\\n' ' '");
    EXPECT_EQ(got, want + " ") << log;
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_mails WHERE userid=1"), "0") << log;
}

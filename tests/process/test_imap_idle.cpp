// IDLE through real sessions.  The database poll is set to an hour, so
// whatever reaches the idling session within seconds was told by a notice:
// a message sent by SMTP and delivered by the queue daemon through the
// webmail's delivery script, and the changes of other IMAP and POP3
// sessions.  An idling session holds no database connection and does not
// wake itself.  A change made in the database alone (as the webmail does)
// is found by the poll; any line ends IDLE; the timeout ends an IDLE with
// the session.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dialog.h"
#include "harness.h"
#include "server_env.h"

using namespace krvtest;

namespace {

class IMAPIdleTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<ServerEnv>("imap_idle");
        const std::string queue = env_->base.File("queue");
        Shell("mkdir -p '" + queue + "' '" + env_->base.File("data") + "' && cd '" + queue +
              "' && mkdir 0 1 2 3 4 5 6 7 8 9 A B C D E F");
        env_->WriteConfig({"queue_dir=" + queue});
        env_->db.Exec("DROP TABLE vq60_blobstate; "
                      "UPDATE vq60_prefs SET selffolder='" KRV_SOURCE_DIR "/webmail-standin/', datafolder='" +
                      env_->base.File("data/") +
                      "'; "
                      "UPDATE vq60_krv_prefs SET smtp_error_delay=0, php_path='/usr/bin/php', queue_interval=600, "
                      "  queue_retry=1, queue_timeout=20, queue_threads=1, queue_maxthreads=2, loglevel=15, "
                      "  imap_idle_poll=3600, imap_uids_initialized=1; "
                      "INSERT INTO vq60_mails(id,userid,folder,body,size,flags) VALUES "
                      "  (1,1,0,'Subject: one\\r\\n\\r\\n1\\r\\n',20,32)");
        env_->base.WriteFile("pipe.ini", "db_host = localhost\ndb_socket = \"" + env_->db.socket +
                                             "\"\ndb_user = " + env_->db.user + "\ndb_password = \"" +
                                             env_->db.password + "\"\ndb_name = " + env_->db.name + "\n");
        daemonEnv_ = {{"KRV_PIPE_CONFIG", env_->base.File("pipe.ini")}};
    }
    std::unique_ptr<Dialog> Selected() {
        auto d = std::make_unique<Dialog>(std::vector<std::string>{"--imap"}, env_->base.path());
        EXPECT_EQ(d->Line(), "* OK Korvane IMAP server ready\r\n");
        EXPECT_EQ(d->Cmd("a LOGIN user@example.test secret"), "a OK LOGIN completed\r\n");
        d->Send("s SELECT INBOX\r\n");
        const std::string reply = Through(*d, "s");
        EXPECT_NE(reply.find("s OK"), std::string::npos) << reply;
        return d;
    }
    static std::string Through(Dialog &d, const std::string &tag) {
        std::string all;
        for (;;) {
            const std::string line = d.Line();
            all += line;
            if (line.empty() || line.rfind(tag + " ", 0) == 0) return all;
        }
    }
    std::string Logs(const std::string &like) {
        return env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE '" + like + "'");
    }
    // The connections to the test's database other than the asking one,
    // once they have fallen to none or after 3 seconds.
    std::string Connections() {
        std::string count;
        for (int i = 0; i < 30; ++i) {
            count = env_->db.Scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                                    "WHERE DB=DATABASE() AND ID<>CONNECTION_ID()");
            if (count == "0") break;
            usleep(100000);
        }
        return count;
    }

    std::unique_ptr<ServerEnv> env_;
    std::map<std::string, std::string> daemonEnv_;
};

}  // namespace

TEST_F(IMAPIdleTest, MailDeliveredThroughTheQueueIsReportedWhileIdling) {
    Launcher smtp({"--smtp"}, env_->base.path());
    Daemon daemon({"--msgqueue"}, env_->base.path(), daemonEnv_);
    // Let the daemon reach its wait: from then on the touch of the state
    // file by SMTP wakes it.
    usleep(500000);
    auto d = Selected();
    EXPECT_EQ(d->Cmd("i IDLE"), "+ idling\r\n");

    env_->base.WriteFile("msg.eml", "From: sender@remote.test\r\nTo: user@example.test\r\nSubject: idle\r\n\r\nhi\r\n");
    EXPECT_EQ(Capture("python3 -c 'import smtplib,sys; s=smtplib.SMTP(\"127.0.0.1\"," + std::to_string(smtp.port()) +
                      ",local_hostname=\"client.example.test\",timeout=20); "
                      "print(s.sendmail(\"sender@remote.test\",[\"user@example.test\"],open(sys.argv[1],\"rb\").read()));"
                      " s.quit()' '" + env_->base.File("msg.eml") + "' 2>&1"),
              "{}\n");
    // Delivery, and the notice of it: the poll would come in an hour.
    EXPECT_EQ(d->Line(20000), "* 2 EXISTS\r\n");
    EXPECT_EQ(d->Line(), "* 1 RECENT\r\n");
    EXPECT_EQ(d->Cmd("DONE"), "i OK IDLE terminated\r\n");
    // The list is up to date: the next command has nothing to report.
    EXPECT_EQ(d->Cmd("n NOOP"), "n OK NOOP completed\r\n");
    d->Send("f FETCH 2 BODY.PEEK[HEADER.FIELDS (SUBJECT)]\r\n");
    const std::string fetched = Through(*d, "f");
    EXPECT_NE(fetched.find(": idle\r\n"), std::string::npos) << fetched;
    EXPECT_EQ(daemon.Stop(), 0);
}

TEST_F(IMAPIdleTest, ChangesOfOtherSessionsAreToldAtOnce) {
    struct Case {
        const char *name;
        const char *firstFlags;  // of message 1 before the idling session selects
        std::vector<std::string> lines;  // the other session's, after its login
        bool pop3;
        const char *reported;
    };
    const Case cases[] = {
        {"APPEND", "32", {"a APPEND INBOX {17}", "Subject: two\r\n\r\n2"}, false, "* 2 EXISTS\r\n"},
        {"STORE", "32", {"s SELECT INBOX", "a STORE 1 +FLAGS (\\Flagged)"}, false,
         "* 1 FETCH (FLAGS (\\Seen \\Flagged))\r\n"},
        {"EXPUNGE", "40", {"s SELECT INBOX", "a EXPUNGE"}, false, "* 1 EXPUNGE\r\n"},
        {"POP3 DELE", "32", {"DELE 1", "QUIT"}, true, "* 1 EXPUNGE\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        env_->db.Exec("DELETE FROM vq60_mails; DELETE FROM vq60_krv_logs; "
                      "INSERT INTO vq60_mails(id,userid,folder,body,size,flags) VALUES "
                      "  (1,1,0,'Subject: one\\r\\n\\r\\n1\\r\\n',20," +
                      std::string(c.firstFlags) + ")");
        auto d = Selected();
        EXPECT_EQ(d->Cmd("i IDLE"), "+ idling\r\n");
        // Waiting, the session holds no database connection.
        EXPECT_EQ(Connections(), "0");

        std::unique_ptr<Dialog> other;
        if (c.pop3) {
            other = std::make_unique<Dialog>(std::vector<std::string>{"--pop3"}, env_->base.path());
            EXPECT_EQ(other->Line(), "+OK Korvane POP3 server ready\r\n");
            EXPECT_EQ(other->Cmd("USER user@example.test"), "+OK Password required\r\n");
            EXPECT_EQ(other->Cmd("PASS secret").substr(0, 3), "+OK");
            for (const std::string &line : c.lines) EXPECT_EQ(other->Cmd(line).substr(0, 3), "+OK") << line;
        } else {
            other = std::make_unique<Dialog>(std::vector<std::string>{"--imap"}, env_->base.path());
            EXPECT_EQ(other->Line(), "* OK Korvane IMAP server ready\r\n");
            EXPECT_EQ(other->Cmd("a LOGIN user@example.test secret"), "a OK LOGIN completed\r\n");
            std::string tag;
            for (const std::string &line : c.lines) {
                other->Send(line + "\r\n");
                // A line that announces a literal waits for the go-ahead;
                // the literal's line completes the command.
                if (line.back() == '}') {
                    tag = line.substr(0, line.find(' '));
                    EXPECT_EQ(other->Line().substr(0, 2), "+ ");
                    continue;
                }
                if (tag.empty()) tag = line.substr(0, line.find(' '));
                const std::string reply = Through(*other, tag);
                EXPECT_NE(reply.find(tag + " OK"), std::string::npos) << reply;
                tag.clear();
            }
            other->Cmd("z LOGOUT");
        }
        EXPECT_EQ(d->Line(3000), c.reported);
        other.reset();
        // Looked once at the start and once for the notice; its own looks
        // never woke it again, and it let the connection go once more.
        usleep(300000);
        EXPECT_EQ(Connections(), "0");
        d->Send("DONE\r\n");
        const std::string rest = Through(*d, "i");
        EXPECT_EQ(rest.substr(rest.find("i ")), "i OK IDLE terminated\r\n") << rest;
        EXPECT_EQ(Logs("%Polling mailbox generation"), "2");
        EXPECT_EQ(Logs("%Mailbox change notice"), "1");
    }
}

TEST_F(IMAPIdleTest, ChangeInTheDatabaseAloneIsFoundByThePollAndAnyLineEndsIdle) {
    env_->db.Exec("UPDATE vq60_krv_prefs SET imap_idle_poll=1");
    auto d = Selected();
    EXPECT_EQ(d->Cmd("i IDLE"), "+ idling\r\n");
    // As the webmail changes a flag: no notice, only the generation.
    env_->db.Exec("UPDATE vq60_mails SET flags=flags|16 WHERE id=1; "
                  "UPDATE vq60_users SET mailbox_generation=mailbox_generation+1 WHERE id=1");
    EXPECT_EQ(d->Line(5000), "* 1 FETCH (FLAGS (\\Seen \\Flagged))\r\n");
    // Not DONE: any line ends IDLE.
    EXPECT_EQ(d->Cmd("whatever"), "i OK IDLE terminated\r\n");
    EXPECT_EQ(d->Cmd("n NOOP"), "n OK NOOP completed\r\n");
    EXPECT_NE(Logs("%Data during idle: whatever"), "0");
    EXPECT_EQ(Logs("%Mailbox change notice"), "0");
}

TEST_F(IMAPIdleTest, TimeoutEndsTheIdleAndTheSession) {
    // IDLE is a command like any other: its deadline, the timeout from the
    // IDLE line, ends it and the session.
    env_->db.Exec("UPDATE vq60_krv_prefs SET imap_timeout=2");
    auto d = Selected();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(d->Cmd("i IDLE"), "+ idling\r\n");
    EXPECT_EQ(d->Line(10000), "* BYE Timeout (2s)\r\n");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LE(waited, std::chrono::milliseconds(6000));
    EXPECT_EQ(d->Wait(), 0);
    EXPECT_EQ(Logs("%IDLE aborted because of timeout / connection loss"), "1");
}

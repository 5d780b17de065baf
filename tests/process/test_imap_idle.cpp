// IDLE through real sessions: a message sent by SMTP, delivered by the
// queue daemon through the webmail's delivery script and reported to the
// idling session; a flag change by another session reported during IDLE;
// any line ending IDLE; and the timeout ending an IDLE with the session.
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
                      "  imap_idle_poll=1, imap_uids_initialized=1; "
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
    // Delivery, then one poll of the generation (every second).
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

TEST_F(IMAPIdleTest, FlagChangeOfAnotherSessionAndAnyLineEndsIdle) {
    // The database connection is closed between polls and comes back for
    // each of them.
    env_->db.Exec("UPDATE vq60_krv_prefs SET imap_idle_mysqlclose=1");
    auto d = Selected();
    EXPECT_EQ(d->Cmd("i IDLE"), "+ idling\r\n");
    auto other = Selected();
    other->Send("a STORE 1 +FLAGS (\\Flagged)\r\n");
    Through(*other, "a");
    EXPECT_EQ(d->Line(5000), "* 1 FETCH (FLAGS (\\Seen \\Flagged))\r\n");
    // Not DONE: any line ends IDLE.
    EXPECT_EQ(d->Cmd("whatever"), "i OK IDLE terminated\r\n");
    EXPECT_EQ(d->Cmd("n NOOP"), "n OK NOOP completed\r\n");
    EXPECT_NE(Logs("%Data during idle: whatever"), "0");
    EXPECT_NE(Logs("%Polling mailbox generation"), "0");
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

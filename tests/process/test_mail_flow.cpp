// The whole road of a message with real programs only: a client sends it
// by SMTP, the queue daemon (woken by the state file) delivers it through
// the webmail's delivery script, and a POP3 client fetches it.  Also the
// daemon's own duties: retries with their status texts, expiry, and
// recovery of entries left active by a daemon that was killed.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "harness.h"
#include "server_env.h"

using namespace krvtest;

namespace {

class MailFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<ServerEnv>("flow");
        queue_ = env_->base.File("queue");
        Shell("mkdir -p '" + queue_ + "' '" + env_->base.File("data") + "' && cd '" + queue_ +
              "' && mkdir 0 1 2 3 4 5 6 7 8 9 A B C D E F");
        env_->WriteConfig({"queue_dir=" + queue_});
        env_->db.Exec("DROP TABLE vq60_blobstate; "
                      "UPDATE vq60_prefs SET selffolder='" KRV_SOURCE_DIR "/webmail-standin/', datafolder='" +
                      env_->base.File("data/") +
                      "'; "
                      "UPDATE vq60_krv_prefs SET smtp_error_delay=0, php_path='/usr/bin/php', queue_interval=600, "
                      "  queue_retry=1, queue_timeout=20, queue_threads=2, queue_maxthreads=4, loglevel=7");
        env_->base.WriteFile("pipe.ini", "db_host = localhost\ndb_socket = \"" + env_->db.socket +
                                             "\"\ndb_user = " + env_->db.user + "\ndb_password = \"" +
                                             env_->db.password + "\"\ndb_name = " + env_->db.name + "\n");
        daemonEnv_ = {{"KRV_PIPE_CONFIG", env_->base.File("pipe.ini")}};
    }
    std::string Scalar(const std::string &sql) { return env_->db.Scalar(sql); }
    std::string SendWithSmtplib(int port, const std::string &to, const std::string &message) {
        env_->base.WriteFile("msg.eml", message);
        return Capture("python3 -c 'import smtplib,sys; s=smtplib.SMTP(\"127.0.0.1\"," + std::to_string(port) +
                       ",local_hostname=\"client.example.test\",timeout=20); "
                       "print(s.sendmail(\"sender@remote.test\",[\"" + to + "\"],open(sys.argv[1],\"rb\").read())); "
                       "s.quit()' '" + env_->base.File("msg.eml") + "' 2>&1");
    }
    std::unique_ptr<ServerEnv> env_;
    std::string queue_;
    std::map<std::string, std::string> daemonEnv_;
};

// Message bytes exactly as a client hands them to SMTP (dots already
// doubled by smtplib at line starts).
const std::string kMessage =
    "From: sender@remote.test\r\nTo: user@example.test\r\nSubject: flow test\r\n\r\n"
    "First line.\r\n.leading dot\r\n..two dots\r\nlast line\r\n";

}  // namespace

TEST_F(MailFlowTest, SmtpToDaemonToPop3ByteForByte) {
    for (const char *mode : {"0", "1"}) {
        SCOPED_TRACE(std::string("inbound_reuse_process=") + mode);
        env_->db.Exec(std::string("DELETE FROM vq60_mails; UPDATE vq60_krv_prefs SET inbound_reuse_process=") + mode);
        Launcher smtp({"--smtp"}, env_->base.path());
        Launcher pop3({"--pop3"}, env_->base.path());
        Daemon daemon({"--msgqueue"}, env_->base.path(), daemonEnv_);
        // Let the daemon reach its wait (queue_interval is 600 s): from now
        // on only the touch of the state file by SMTP wakes it.
        usleep(500000);

        for (int i = 0; i < 2; ++i) EXPECT_EQ(SendWithSmtplib(smtp.port(), "user@example.test", kMessage), "{}\n");
        ASSERT_TRUE(WaitFor([&] { return Scalar("SELECT COUNT(*) FROM vq60_mails WHERE userid=1") == "2"; }, 15000))
            << Scalar("SELECT GROUP_CONCAT(last_status_info) FROM vq60_krv_queue");
        EXPECT_TRUE(WaitFor([&] { return Scalar("SELECT COUNT(*) FROM vq60_krv_queue") == "0"; }));
        EXPECT_EQ(Capture("find '" + queue_ + "' -type f ! -name state | wc -l"), "0\n");

        std::string got = Capture(
            "python3 -c 'import poplib; p=poplib.POP3(\"127.0.0.1\"," + std::to_string(pop3.port()) +
            ",timeout=20); p.user(\"user@example.test\"); p.pass_(\"secret\"); "
            "import sys; sys.stdout.buffer.write(b\"\".join(l+b\"\\r\\n\" for l in p.retr(1)[1])); p.quit()' 2>&1");
        EXPECT_EQ(got.rfind("Return-Path: <sender@remote.test>\r\nReceived: from client.example.test "
                            "(127.0.0.1 [127.0.0.1])\r\n\tby mail.example.test (Korvane) with ESMTP id ",
                            0),
                  0u)
            << got;
        // After the server's headers: the message as the client meant it.
        std::string sent = "From: sender@remote.test\r\nTo: user@example.test\r\nSubject: flow test\r\n\r\n"
                           "First line.\r\n.leading dot\r\n..two dots\r\nlast line\r\n";
        ASSERT_GE(got.size(), sent.size());
        EXPECT_EQ(got.substr(got.size() - sent.size()), sent);
        EXPECT_EQ(daemon.Stop(), 0);
    }
}

TEST_F(MailFlowTest, FailuresAreRetriedExpiredEntriesRemovedKilledDaemonRecovers) {
    // An entry whose queue file is gone, and one that expired long ago.
    env_->db.Exec("INSERT INTO vq60_krv_queue(id,active,type,date,size,`from`,`to`,to_domain) VALUES "
                  "(100,0,0,UNIX_TIMESTAMP(),10,'a@remote.test','user@example.test','example.test'),"
                  "(101,0,0,UNIX_TIMESTAMP()-999999,10,'a@remote.test','user@example.test','example.test'),"
                  "(102,1,0,UNIX_TIMESTAMP(),10,'a@remote.test','user@example.test','example.test'),"
                  "(104,0,0,UNIX_TIMESTAMP()-999999,10,'','user@example.test','example.test')");
    env_->base.WriteFile("queue/6/00000066", "Subject: recovered\r\n\r\nbody\r\n");
    env_->db.Exec("UPDATE vq60_krv_prefs SET queue_lifetime=86400, queue_interval=1");
    {
        Daemon daemon({"--msgqueue"}, env_->base.path(), daemonEnv_);
        // 102 was left active by a daemon that died: made ready, then delivered.
        EXPECT_TRUE(WaitFor([&] { return Scalar("SELECT COUNT(*) FROM vq60_mails WHERE betreff='recovered'") == "1"; }));
        // 100 fails temporarily and is retried (queue_retry 1 s: attempt n after n seconds).
        EXPECT_TRUE(WaitFor([&] { return Scalar("SELECT attempts>=2 FROM vq60_krv_queue WHERE id=100") == "1"; }));
        EXPECT_EQ(Scalar("SELECT CONCAT(active,'|',last_status,'|',last_status_info,'|',last_status_code) "
                         "FROM vq60_krv_queue WHERE id=100"),
                  "0|2|ProcessInbound: Failed to open queue message file.|4.3.0");
        // 101 and 104 failed too, but had expired: removed.
        EXPECT_TRUE(
            WaitFor([&] { return Scalar("SELECT COUNT(*) FROM vq60_krv_queue WHERE id IN (101,102,104)") == "0"; }));
        EXPECT_EQ(daemon.Stop(), 0);
    }
    // Queue IDs in the program's own form, as the SMTP server writes them;
    // the sender of an expired entry gets a bounce (queued with an empty
    // sender), and one that nobody can be told about is logged as an error
    // with its envelope.
    EXPECT_NE(Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE '%Queue message 00000065 (101;%not "
                     "processed after >= 1 day(s)%bounced'"),
              "0");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vq60_krv_queue WHERE `from`='' AND `to`='a@remote.test'"), "1");
    EXPECT_NE(Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE iSeverity=4 AND szEntry LIKE '%Queue message 00000068 "
                     "expired and was removed without a bounce: sender <>, recipient "
                     "<user@example.test>, last status: ProcessInbound: Failed to open queue message file.'"),
              "0");

    // A daemon killed in the middle of a delivery: the entry comes back.
    env_->db.Exec("DELETE FROM vq60_krv_queue; UPDATE vq60_krv_prefs SET queue_timeout=60");
    env_->base.WriteFile("slowphp.sh", "#!/bin/sh\nsleep 30\n");
    Shell("chmod 755 '" + env_->base.File("slowphp.sh") + "'");
    env_->db.Exec("UPDATE vq60_krv_prefs SET php_path='" + env_->base.File("slowphp.sh") + "'; "
                  "INSERT INTO vq60_krv_queue(id,active,type,date,size,`from`,`to`,to_domain) VALUES "
                  "(103,0,0,UNIX_TIMESTAMP(),10,'a@remote.test','user@example.test','example.test')");
    env_->base.WriteFile("queue/7/00000067", "Subject: survivor\r\n\r\nbody\r\n");
    {
        Daemon daemon({"--msgqueue"}, env_->base.path(), daemonEnv_);
        ASSERT_TRUE(WaitFor([&] { return Scalar("SELECT active FROM vq60_krv_queue WHERE id=103") == "1"; }));
        daemon.Kill();
    }
    env_->db.Exec("UPDATE vq60_krv_prefs SET php_path='/usr/bin/php'");
    Daemon again({"--msgqueue"}, env_->base.path(), daemonEnv_);
    EXPECT_TRUE(WaitFor([&] { return Scalar("SELECT COUNT(*) FROM vq60_mails WHERE betreff='survivor'") == "1"; }, 15000))
        << Scalar("SELECT CONCAT(attempts,' ',last_status_info) FROM vq60_krv_queue");
    EXPECT_TRUE(WaitFor([&] { return Scalar("SELECT COUNT(*) FROM vq60_krv_queue") == "0"; }));
}

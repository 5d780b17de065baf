// The queue daemon when things go wrong around it: stopped in the middle of
// a delivery, killed under load, started while receiving sessions hold
// entries, and a database that goes away and comes back.  Every case ends
// with each message filed exactly once (a kill may double only what the
// delivery script had already filed at that moment).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "harness.h"
#include "server_env.h"

using namespace krvtest;

namespace {

std::string Hex8(int id) {
    char text[16];
    snprintf(text, sizeof text, "%08X", static_cast<unsigned>(id));
    return text;
}

// Field 22 of /proc/<pid>/stat: what a hold mark names besides the pid.
std::string StartTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i) fields >> field;
    return field;
}

class QueueResilienceTest : public ::testing::Test {
protected:
    void SetUp() override { Configure(); }

    void Configure() {
        env_ = std::make_unique<ServerEnv>("resilience");
        queue_ = env_->base.File("queue");
        Shell("mkdir -p '" + queue_ + "' '" + env_->base.File("data") + "' && cd '" + queue_ +
              "' && mkdir 0 1 2 3 4 5 6 7 8 9 A B C D E F");
        log_ = env_->base.File("korvane.log");
        env_->WriteConfig({"queue_dir=" + queue_, "logfile=" + log_});
        env_->db.Exec("DROP TABLE vq60_blobstate; "
                      "UPDATE vq60_prefs SET selffolder='" KRV_SOURCE_DIR "/webmail-standin/', datafolder='" +
                      env_->base.File("data/") +
                      "'; "
                      "UPDATE vq60_krv_prefs SET php_path='/usr/bin/php', queue_interval=1, queue_retry=1, "
                      "  queue_timeout=60, queue_threads=4, queue_maxthreads=4, loglevel=15, "
                      "  inbound_reuse_process=0");
        env_->base.WriteFile("pipe.ini", "db_host = localhost\ndb_socket = \"" + env_->db.socket +
                                             "\"\ndb_user = " + env_->db.user + "\ndb_password = \"" +
                                             env_->db.password + "\"\ndb_name = " + env_->db.name + "\n");
        daemonEnv_ = {{"KRV_PIPE_CONFIG", env_->base.File("pipe.ini")}};
    }

    std::string Scalar(const std::string &sql) { return env_->db.Scalar(sql); }
    void Exec(const std::string &sql) { env_->db.Exec(sql); }

    // Queue entries first..first+count-1 for user@example.test, each with
    // the subject "m<id>", ready for delivery.
    void QueueEntries(int first, int count, const std::string &body = "body\r\n") {
        std::string values;
        for (int id = first; id < first + count; ++id) {
            std::string hex = Hex8(id);
            env_->base.WriteFile("queue/" + hex.substr(7) + "/" + hex,
                                 "From: a@remote.test\r\nSubject: m" + std::to_string(id) + "\r\n\r\n" + body);
            values += std::string(values.empty() ? "" : ",") + "(" + std::to_string(id) +
                      ",0,0,UNIX_TIMESTAMP(),10,'a@remote.test','user@example.test','example.test')";
        }
        Exec("INSERT INTO vq60_krv_queue(id,active,type,date,size,`from`,`to`,to_domain) VALUES " + values);
    }

    // Subject -> number of stored copies.
    std::map<std::string, int> Stored() {
        std::map<std::string, int> copies;
        std::istringstream rows(Capture("mariadb --defaults-file='" + std::string(getenv("KRV_TESTDB_DIR") ? getenv("KRV_TESTDB_DIR") : KRV_TESTDB_DIR) +
                                        "/my.cnf' -uroot -N -B " + env_->db.name +
                                        " -e 'SELECT betreff FROM vq60_mails'"));
        for (std::string subject; std::getline(rows, subject);) ++copies[subject];
        return copies;
    }

    std::string Log() {
        std::ifstream in(log_);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::unique_ptr<ServerEnv> env_;
    std::string queue_, log_;
    std::map<std::string, std::string> daemonEnv_;
};

// A delivery script behind a relay that feeds it slowly, so that a stop
// request arrives while the daemon is still writing the message.
const char kSlowRelay[] =
    "#!/usr/bin/env python3\n"
    "import os, subprocess, sys, time\n"
    "p = subprocess.Popen(['/usr/bin/php'] + sys.argv[1:], stdin=subprocess.PIPE)\n"
    "while True:\n"
    "    chunk = os.read(0, 16384)\n"
    "    if not chunk: break\n"
    "    p.stdin.write(chunk); p.stdin.flush(); time.sleep(0.02)\n"
    "p.stdin.close()\n"
    "sys.exit(p.wait())\n";

TEST_F(QueueResilienceTest, StopInTheMiddleOfADeliveryFilesTheWholeMessageOnce) {
    std::string body;
    while (body.size() < 2200000) body += std::string(76, 'x') + "\r\n";
    body += "END-OF-MESSAGE\r\n";
    env_->base.WriteFile("slowrelay.py", kSlowRelay);
    Shell("chmod 755 '" + env_->base.File("slowrelay.py") + "'");

    int id = 200;
    for (const char *keepAlive : {"0", "1"}) {
        SCOPED_TRACE(std::string("inbound_reuse_process=") + keepAlive);
        Exec(std::string("UPDATE vq60_krv_prefs SET inbound_reuse_process=") + keepAlive + ", php_path='" +
             env_->base.File("slowrelay.py") + "'");
        QueueEntries(id, 1, body);
        {
            Daemon daemon({"--msgqueue"}, env_->base.path(), daemonEnv_);
            // The worker has started; the relay needs seconds for the whole message.
            ASSERT_TRUE(WaitFor(
                [&] { return Capture("pgrep -f '" + env_->base.File("[s]lowrelay.py") + "' | wc -l") != "0\n"; }));
            usleep(800000);
            EXPECT_EQ(daemon.Stop(), 0);
        }
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vq60_krv_queue"), "0") << Log();
        ASSERT_EQ(Stored()["m" + std::to_string(id)], 1);
        ASSERT_GE(std::stoul(Scalar("SELECT size FROM vq60_mails WHERE betreff='m" + std::to_string(id) + "'")),
                  body.size())
            << "the message was cut";
        std::string file = Capture("ls '" + env_->base.File("data") + "'/*.msg 2>/dev/null | tail -n1");
        ASSERT_FALSE(file.empty());
        file.pop_back();
        EXPECT_EQ(Capture("tail -c 16 '" + file + "'"), "END-OF-MESSAGE\r\n");

        // A daemon started again has nothing left to deliver.
        Exec("UPDATE vq60_krv_prefs SET php_path='/usr/bin/php'");
        {
            Daemon again({"--msgqueue"}, env_->base.path(), daemonEnv_);
            usleep(1500000);
        }
        EXPECT_EQ(Stored()["m" + std::to_string(id)], 1);
        ++id;
    }
}

TEST_F(QueueResilienceTest, KilledDaemonLeavesNoScriptAndTheNextStartDeliversTheRestAtOnce) {
    // A webmail whose delivery script takes half a second before it files;
    // queue_retry is far beyond the test's patience.
    env_->base.WriteFile("slowmail/interface/pipe.php",
                         "<?php usleep(500000); require '" KRV_SOURCE_DIR "/webmail-standin/interface/pipe.php';\n");
    const int threads = 8;
    Exec("UPDATE vq60_prefs SET selffolder='" + env_->base.File("slowmail/") +
         "'; UPDATE vq60_krv_prefs SET queue_threads=" + std::to_string(threads) +
         ", queue_maxthreads=" + std::to_string(threads) + ", queue_retry=3600");
    QueueEntries(1000, 200);

    std::map<std::string, int> atKill;
    {
        Daemon daemon({"--msgqueue"}, env_->base.path(), daemonEnv_);
        ASSERT_TRUE(WaitFor([&] { return std::stoi(Scalar("SELECT COUNT(*) FROM vq60_mails")) >= 40; }, 60000));
        daemon.Kill();
    }
    // The scripts went with the daemon: none runs, and nothing is filed later.
    usleep(300000);
    // ("[s]" keeps pgrep from finding the shell that runs it.)
    EXPECT_EQ(Capture("pgrep -f '" + env_->base.File("[s]lowmail") + "' | wc -l"), "0\n");
    atKill = Stored();
    usleep(1500000);
    EXPECT_EQ(Stored(), atKill);
    EXPECT_GT(std::stoi(Scalar("SELECT COUNT(*) FROM vq60_krv_queue WHERE active=1")), 0);

    // Everything left goes out at once after the restart, also what was
    // being delivered at the kill: that was no failure of the entry's.
    Exec("UPDATE vq60_prefs SET selffolder='" KRV_SOURCE_DIR "/webmail-standin/'");
    {
        Daemon daemon({"--msgqueue"}, env_->base.path(), daemonEnv_);
        ASSERT_TRUE(WaitFor([&] { return Scalar("SELECT COUNT(*) FROM vq60_krv_queue") == "0"; }, 60000))
            << Scalar("SELECT GROUP_CONCAT(CONCAT(id,'|',active,'|',attempts,'|',last_status_info)) "
                      "FROM vq60_krv_queue");
    }
    // A message goes out twice only if its script had filed it when the
    // daemon died, before the worker could note that: at most one per
    // delivery in flight.
    std::map<std::string, int> final = Stored();
    int doubled = 0;
    for (int id = 1000; id < 1200; ++id) {
        const std::string subject = "m" + std::to_string(id);
        EXPECT_GE(final[subject], 1) << subject;
        EXPECT_LE(final[subject], 2) << subject;
        if (final[subject] > 1) {
            ++doubled;
            EXPECT_EQ(atKill.count(subject), 1u) << subject << " doubled but was not filed at the kill";
        }
    }
    EXPECT_LE(doubled, threads);
}

TEST_F(QueueResilienceTest, EntriesHeldByReceivingProcessesAtStart) {
    // 300: held by a living session (this test process).  301 and 302:
    // held by sessions that died (a pid that is gone; this pid with another
    // start time, as after pid reuse), with the staged file of an
    // unfinished queue file beside them.
    const std::string live = "Being received by process " + std::to_string(getpid()) + " (" + StartTime(getpid()) + ")";
    QueueEntries(300, 3);
    Exec("UPDATE vq60_krv_queue SET active=1, last_status_info=CASE id "
         "WHEN 300 THEN '" + live + "' WHEN 301 THEN 'Being received by process 999999999 (1)' "
         "ELSE 'Being received by process " + std::to_string(getpid()) + " (1)' END");
    for (int id : {301, 302}) env_->base.WriteFile("queue/" + Hex8(id).substr(7) + "/." + Hex8(id) + ".Ab3dEf9h", "partial");

    Daemon daemon({"--msgqueue"}, env_->base.path(), daemonEnv_);
    ASSERT_TRUE(WaitFor([&] { return Scalar("SELECT COUNT(*) FROM vq60_krv_queue WHERE id IN (301,302)") == "0"; }));
    EXPECT_EQ(Capture("find '" + queue_ + "' -name '*0000012D*' -o -name '*0000012E*'"), "");
    usleep(1500000);  // a few scans
    EXPECT_EQ(Scalar("SELECT CONCAT(active,'|',attempts,'|',last_status_info) FROM vq60_krv_queue WHERE id=300"),
              "1|0|" + live);
    EXPECT_TRUE(Stored().empty());
    EXPECT_NE(Log().find("Dropped queue message 0000012D held by a receiving process"), std::string::npos);
}

TEST_F(QueueResilienceTest, JournalDecidesWhatAKilledRunLeftActive) {
    // Left active by a run that was killed: 310 was filed (journal says
    // delivered), 311 was being delivered (started), 312 only waited, and
    // 313 was being delivered when a run was killed for the second time in
    // a row.
    Exec("UPDATE vq60_krv_prefs SET queue_retry=3600");
    QueueEntries(310, 4);
    Exec("UPDATE vq60_krv_queue SET active=1; UPDATE vq60_krv_queue SET attempts=1, "
         "last_attempt=UNIX_TIMESTAMP()-4000, last_status=1 WHERE id=313");
    const std::string date = Scalar("SELECT date FROM vq60_krv_queue WHERE id=310");
    env_->base.WriteFile("queue/inflight/" + Hex8(310),
                         "delivered\n" + date + "\nuser@example.test\nlocal user\nDelivered to Velquist pipe.\n");
    for (int id : {311, 313})
        env_->base.WriteFile("queue/inflight/" + Hex8(id), "started\n" + date + "\nuser@example.test\n");

    Daemon daemon({"--msgqueue"}, env_->base.path(), daemonEnv_);
    // The interrupted delivery goes out again at once, as does the one
    // that only waited.
    ASSERT_TRUE(WaitFor([&] { return Stored()["m311"] == 1 && Stored()["m312"] == 1; })) << Log();
    // The file of 312 is written before the daemon records its result.
    const auto rows = [&] {
        return Scalar("SELECT GROUP_CONCAT(CONCAT(id,'|',active,'|',attempts,'|',last_status,'|',last_status_info)) "
                      "FROM vq60_krv_queue");
    };
    // Interrupted again: this time the attempt counts, and the entry waits.
    const std::string expected = "313|0|2|1|Deferred after unexpected termination.";
    WaitFor([&] { return rows() == expected; });
    EXPECT_EQ(rows(), expected);
    EXPECT_EQ(Stored().count("m310"), 0u);  // not filed a second time
    EXPECT_EQ(Stored().count("m313"), 0u);
    EXPECT_NE(Log().find("Queue message 00000136 (310; type: 0) processed successfuly: Delivered to Velquist pipe."),
              std::string::npos);
    WaitFor([&] { return Capture("ls '" + queue_ + "/inflight'").empty(); });
    EXPECT_EQ(Capture("ls '" + queue_ + "/inflight'"), "");
}

// A MariaDB server of this test's own, which it may stop and start.
class PrivateDatabaseServer {
public:
    PrivateDatabaseServer() {
        char dir[] = "/tmp/krvdb.XXXXXX";
        dir_ = mkdtemp(dir);
        port_ = std::to_string(FreePort());
        setenv("KRV_TESTDB_DIR", dir_.c_str(), 1);
        setenv("KRV_TESTDB_PORT", port_.c_str(), 1);
    }
    ~PrivateDatabaseServer() {
        Stop();
        Shell("rm -rf '" + dir_ + "'");
    }
    void Stop() { Shell(Script() + " stop >/dev/null 2>&1"); }
    void Start() { ASSERT_EQ(Shell(Script() + " start >/dev/null 2>&1"), 0); }

private:
    std::string Script() const {
        return "KRV_TESTDB_DIR='" + dir_ + "' KRV_TESTDB_PORT=" + port_ + " '" KRV_SOURCE_DIR "/scripts/testdb.sh'";
    }
    std::string dir_, port_;
};

class DatabaseOutageTest : public QueueResilienceTest {
protected:
    void SetUp() override {
        server_ = std::make_unique<PrivateDatabaseServer>();
        Configure();
    }
    void TearDown() override {
        env_.reset();
        server_.reset();
    }
    std::unique_ptr<PrivateDatabaseServer> server_;
};

TEST_F(DatabaseOutageTest, RestartUnderLoadDeliversEveryMessageOnceWithoutWaitingForARetry) {
    // Deliveries whose script fails while the database is away are no
    // attempts of their entries: they go again once it is back, long
    // before queue_retry.
    Exec("UPDATE vq60_krv_prefs SET queue_retry=3600");
    QueueEntries(2000, 300);
    Daemon daemon({"--msgqueue"}, env_->base.path(), daemonEnv_);
    ASSERT_TRUE(WaitFor([&] { return std::stoi(Scalar("SELECT COUNT(*) FROM vq60_mails")) >= 30; }, 60000));
    server_->Stop();
    sleep(5);
    server_->Start();
    ASSERT_TRUE(WaitFor([&] { return Scalar("SELECT COUNT(*) FROM vq60_krv_queue") == "0"; }, 120000))
        << Log();
    EXPECT_EQ(kill(daemon.pid(), 0), 0) << "the daemon ended";
    std::map<std::string, int> stored = Stored();
    EXPECT_EQ(stored.size(), 300u);
    for (const auto &[subject, copies] : stored) EXPECT_EQ(copies, 1) << subject;
    const std::string log = Log();
    EXPECT_NE(log.find("Database unavailable ("), std::string::npos) << log;
    EXPECT_NE(log.find("Database available again after "), std::string::npos) << log;
    EXPECT_NE(log.find("failed while the database was unavailable (Inbound pipe: Got error exit code from Velquist "
                       "pipe.); trying again without counting the attempt"),
              std::string::npos)
        << "no delivery met the outage";
    EXPECT_EQ(daemon.Stop(), 0);
}

TEST_F(DatabaseOutageTest, IdleDaemonOutlivesALongOutageAndStopsPromptlyDuringOne) {
    auto count = [&](const std::string &text) {
        const std::string log = Log();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    Daemon daemon({"--msgqueue"}, env_->base.path(), daemonEnv_);
    usleep(500000);
    // Longer than the daemon's longest idle wait, so that it meets the outage.
    server_->Stop();
    ASSERT_TRUE(WaitFor([&] { return count("Database unavailable (") == 1; }, 20000)) << Log();
    sleep(3);
    server_->Start();
    ASSERT_TRUE(WaitFor([&] { return count("Database available again after ") == 1; }, 40000)) << Log();
    QueueEntries(3000, 1);
    ASSERT_TRUE(WaitFor([&] { return Stored()["m3000"] == 1; }, 30000)) << Log();
    EXPECT_EQ(kill(daemon.pid(), 0), 0);

    server_->Stop();
    ASSERT_TRUE(WaitFor([&] { return count("Database unavailable (") == 2; }, 20000)) << Log();
    EXPECT_EQ(daemon.Stop(5000), 0) << "no prompt end on SIGTERM during an outage";
}

}  // namespace

// The one-time build of the IMAP UID index with two korvane processes
// starting at once on the same database: the index is built exactly once,
// whether the processes meet at the table lock or not.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/mysql_db.h"
#include "harness.h"
#include "server_env.h"

using namespace krvtest;

namespace {

// Log rows ending in `text`.  The query gives up on a table lock quickly
// rather than queue behind one.
int Count(const TestDatabase &db, const std::string &text) {
    return std::stoi(db.Scalar("SET SESSION lock_wait_timeout = 1; SELECT COUNT(*) "
                               "FROM vq60_krv_logs WHERE szEntry LIKE '%- " + text + "'"));
}

const char *const kAcquiring = "Acquiring lock for first time initialization of IMAP UID index";

// Waits until both processes asked for the table lock (at most 10 s).
void AwaitBothAtTheLock(const TestDatabase &db) {
    for (int i = 0; i < 100; ++i) {
        try {
            if (Count(db, kAcquiring) >= 2) break;
        } catch (const std::exception &) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // on into LOCK TABLES
}

}  // namespace

TEST(IMAPUIDIndex, TwoProcessesStartingTogetherBuildItOnce) {
    ServerEnv env("imapuid");
    env.db.Exec("UPDATE vq60_krv_prefs SET loglevel = 15;"
                "INSERT INTO vq60_mails (id, userid) VALUES "
                "(3, 1), (5, 1), (8, 1), (13, 1), (21, 1)");

    // meetAtLock: both processes are held before the table lock until
    // both asked for it, so that the second must find the work done.
    for (bool meetAtLock : {true, false}) {
        SCOPED_TRACE(meetAtLock ? "meeting at the lock" : "free start");
        env.db.Exec("UPDATE vq60_krv_prefs SET imap_uids_initialized = 0;"
                    "DELETE FROM vq60_krv_logs; DELETE FROM vq60_krv_imapuid;"
                    "INSERT INTO vq60_krv_imapuid (imapuid, mailid) VALUES (99, 99)");

        // LOCK TABLES queues for its tables in name order and keeps those
        // it got, so holding the first of them (vq60_krv_imapuid) stops
        // the first process there without blocking the other's start-up.
        std::unique_ptr<Core::MySQL_DB> holder;
        if (meetAtLock) {
            holder = std::make_unique<Core::MySQL_DB>("localhost", env.db.user.c_str(),
                                                      env.db.password.c_str(), env.db.name.c_str(),
                                                      env.db.socket.c_str(), true);
            holder->Query("LOCK TABLES vq60_krv_imapuid READ");
        }
        RunResult first, second;
        std::thread a([&] { first = RunKorvane({"--dump-config"}, env.base.path()); });
        std::thread b([&] { second = RunKorvane({"--dump-config"}, env.base.path()); });
        if (holder) {
            AwaitBothAtTheLock(env.db);
            holder->Query("UNLOCK TABLES");
        }
        a.join();
        b.join();
        EXPECT_EQ(first.status, 0) << first.out << first.err;
        EXPECT_EQ(second.status, 0) << second.out << second.err;

        const int acquiring = Count(env.db, kAcquiring);
        const int already = Count(env.db, "IMAP UID index already initialized");
        EXPECT_EQ(Count(env.db, "Starting first time initialization of IMAP UID index"), 1);
        EXPECT_EQ(Count(env.db, "IMAP UID index has been initialized"), 1);
        EXPECT_LE(already, 1);
        EXPECT_EQ(acquiring, 1 + already);  // a process that saw 0 either builds or finds it built
        if (meetAtLock) {
            EXPECT_EQ(already, 1);
        }
        EXPECT_EQ(env.db.Scalar("SELECT GROUP_CONCAT(CONCAT(imapuid, '=', mailid) "
                                "ORDER BY imapuid) FROM vq60_krv_imapuid"),
                  "3=3,5=5,8=8,13=13,21=21");
        EXPECT_EQ(env.db.Scalar("SELECT imap_uids_initialized FROM vq60_krv_prefs"), "1");
    }

    // Once built, a start does not even ask for the lock.
    env.db.Exec("DELETE FROM vq60_krv_logs");
    EXPECT_EQ(RunKorvane({"--dump-config"}, env.base.path()).status, 0);
    EXPECT_EQ(env.db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE '%IMAP UID%'"),
              "0");
}

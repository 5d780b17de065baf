// Database connections of secondary threads: a thread talks to the
// database only through its own ThreadConnection, never through the main
// thread's connection, and the queue daemon's workers hold one each.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/exception.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/thread_connection.h"
#include "core/utils.h"
#include "queue/thread_pool.h"
#include "testdb.h"

using namespace krvtest;

namespace {

// Fixture that opens a direct connection to the per-test database and installs it as the main
// thread's connection: `db` points at it, and `utils` hands it out through `GetMySQLConnection()`.
// `cfg` points at a config whose `mysql_*` keys name the same server, user, database and socket.
class ThreadConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        main_ = std::make_unique<Core::MySQL_DB>("localhost", tdb_.user.c_str(), tdb_.password.c_str(),
                                                 tdb_.name.c_str(), tdb_.socket.c_str());
        config_.reset(Core::MakeEmptyConfig());
        for (auto [key, value] : {std::pair<const char *, std::string>{"mysql_host", "localhost"},
                                  {"mysql_user", tdb_.user},
                                  {"mysql_pass", tdb_.password},
                                  {"mysql_db", tdb_.name},
                                  {"mysql_sock", tdb_.socket}})
            config_->Add(key, value);
        // These globals point into this fixture's own members, which are destroyed after
        // `TearDown()`.
        cfg = config_.get();
        utils = &u_;
        u_.SetMySQLConnection(main_.get());
        db = main_.get();
    }
    // Clearing the globals keeps later code from reaching `main_`, `config_` or `u_` after the
    // fixture has destroyed them.
    void TearDown() override {
        db = nullptr;
        utils = nullptr;
        cfg = nullptr;
    }

    // The server gives each connection its own id, so two handles return the same value only when
    // they share one connection.
    static std::string ConnectionId(Core::MySQL_DB &connection) {
        Core::ResultPtr res(connection.Query("SELECT CONNECTION_ID()"));
        return res->FetchRow()[0];
    }

    // Declared first, so it is constructed before `SetUp()` reads its fields and destroyed after
    // `main_` has closed.
    TestDatabase tdb_{"threadconn"};
    std::unique_ptr<Core::MySQL_DB> main_;
    std::unique_ptr<Core::Config> config_;
    Core::Utils u_;
};

}  // namespace

// The expected "MySQL" is exactly the exception title. A set `db` or a returned main connection
// would add text and break the match.
TEST_F(ThreadConnectionTest, AThreadUsesOnlyItsOwnConnection) {
    const std::string mainId = ConnectionId(*main_);
    std::string withoutScope, ownId, afterScope;
    std::thread([&] {
        // No scope: no `db`, and the main thread's connection is refused.
        withoutScope = db ? "db set" : "";
        try {
            u_.GetMySQLConnection();
            withoutScope += " borrowed the main connection";
        } catch (const Core::Exception &e) {
            withoutScope += e.Title();
        }
        {
            Core::ThreadConnection scope;
            // Inside the scope, `db` must be the scope's own connection, and that connection must
            // report an id different from the main one.
            ownId = db == &scope.connection() ? ConnectionId(*db) : "db not set";
        }
        afterScope = db ? "db still set" : "";
    }).join();
    EXPECT_EQ(withoutScope, "MySQL");
    EXPECT_NE(ownId, mainId);
    EXPECT_NE(ownId, "db not set");
    EXPECT_EQ(afterScope, "");
    EXPECT_EQ(u_.GetMySQLConnection(), main_.get());  // the main thread keeps its own
}

TEST_F(ThreadConnectionTest, QueueWorkersEachHoldTheirOwnConnection) {
    std::mutex lock;
    std::set<std::string> ids;
    std::atomic<int> done{0};
    // Three threads at most and at least. Each job records the connection id its worker sees
    // through `db`, "none" when `db` is unset, or the exception text when the query fails.
    MSGQueue_ThreadPool pool(3, 3, [&](void *) {
        std::string id;
        try {
            id = db ? ConnectionId(*db) : "none";
        } catch (const Core::Exception &e) {
            id = e.Text();
        }
        std::lock_guard<std::mutex> guard(lock);
        ids.insert(id);
        ++done;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // keep the others busy
    });
    pool.start();
    int jobs[3];
    // The job function ignores its argument; the array only supplies three distinct pointers.
    for (int &job : jobs) pool.addToQueue(&job);
    while (done < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pool.stop();
    // Three distinct ids mean three separate connections. On failure, the first id is printed,
    // which shows "none" or the error text.
    EXPECT_EQ(ids.size(), 3u) << *ids.begin();
    EXPECT_EQ(ids.count("none"), 0u);
    EXPECT_EQ(ids.count(ConnectionId(*main_)), 0u);
}

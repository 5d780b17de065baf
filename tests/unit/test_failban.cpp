// Failban on a real database: the window, the ban and its end, IPv4 and
// IPv6 rows, type bits, the loopback exemption, failures of many
// connections at the same moment, and the peer address failban decides on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/session.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/ipaddress.h"
#include "core/mysql_db.h"
#include "core/peer.h"
#include "core/utils.h"
#include "peer_on_stdin.h"
#include "testdb.h"

using namespace krvtest;
using Core::IPAddress;

namespace {

// Each test gets its own failban database, a connection to it, a config with failban limits and a
// Utils bound to that connection. The global cfg points at this config, which is where the failban
// calls read their limits.
class FailbanTest : public ::testing::Test {
protected:
    // These values drive every expectation below: a 600 s window, a ban at the third failure, and
    // bans lasting 1800 s. Types 15 covers the bits used here: POP3 rows have type 1, IMAP 2, SMTP
    // auth 4 and SMTP recipient 8.
    void SetUp() override {
        conn_ = Connect();
        config_.reset(Core::MakeEmptyConfig());
        for (auto [key, value] : {std::pair{"failban_types", "15"}, {"failban_time", "600"},
                                  {"failban_attempts", "3"}, {"failban_bantime", "1800"}})
            config_->Add(key, value);
        cfg = config_.get();
        u_.SetMySQLConnection(conn_.get());
    }
    // config_ is destroyed with the fixture, so the global must not keep pointing at it.
    void TearDown() override { cfg = nullptr; }

    // Each call opens a separate connection, so the threads of the concurrency test each have
    // their own.
    std::unique_ptr<Core::MySQL_DB> Connect() {
        return std::make_unique<Core::MySQL_DB>("localhost", tdb_.user.c_str(),
                                                tdb_.password.c_str(), tdb_.name.c_str(),
                                                tdb_.socket.c_str(), true);
    }
    // The row's attempts, "" without one.
    std::string Attempts(const IPAddress &a, int type) {
        // There is one row per address and type, so the type narrows the query to a single row.
        return tdb_.Scalar("SELECT attempts FROM vq60_krv_failban WHERE " + Where(a) +
                           " AND type = " + std::to_string(type));
    }
    // IPv4 rows keep the address in ip with ip6 empty; IPv6 rows keep ip = 0 and put the address
    // text in ip6.
    static std::string Where(const IPAddress &a) {
        return a.isIPv6 ? "ip = 0 AND ip6 = '" + a.dbString() + "'"
                        : "ip = " + a.dbString() + " AND ip6 = ''";
    }

    TestDatabase tdb_{"failban"};
    std::unique_ptr<Core::MySQL_DB> conn_;
    std::unique_ptr<Core::Config> config_;
    Core::Utils u_;
};

}  // namespace

// The query prints attempts/ban/window. For example, "3/1800/kept" means three attempts,
// banned_until within 5 s of now + 1800, and entry_date still the marker, so no new window was
// opened.
TEST_F(FailbanTest, ThirdFailureInWindowBansAndLaterFailureStartsNewWindow) {
    // Before a step the last failure is moved `ago` seconds back and the
    // window start set to a marker, so that the row tells whether the
    // window went on ("kept") or started anew ("new").
    const std::string row =
        "SELECT CONCAT(attempts, '/', CASE WHEN banned_until = 0 THEN '0' "
        "WHEN banned_until = 2000000000 THEN 'kept' "
        "WHEN ABS(banned_until - UNIX_TIMESTAMP() - 1800) < 5 THEN '1800' "
        "ELSE banned_until END, '/', "
        "CASE WHEN entry_date = 12345 THEN 'kept' "
        "WHEN ABS(entry_date - UNIX_TIMESTAMP()) < 5 AND last_update = entry_date THEN 'new' "
        "ELSE entry_date END) FROM vq60_krv_failban";
    // When ago is -1 the UPDATE is skipped, because the first failure has no row yet to move back.
    struct {
        int ago;            // -1: no row yet
        const char *extra;  // more assignments before the step
        bool banned;
        const char *want;
    } steps[] = {
        {-1, "", false, "1/0/new"},
        {10, "", false, "2/0/kept"},
        {10, "", true, "3/1800/kept"},
        // While banned, failures count on and the ban end stays.
        {10, ", banned_until = 2000000000", true, "4/kept/kept"},
        // Eleven minutes later a new window starts; the ban is over.
        {660, ", banned_until = UNIX_TIMESTAMP() - 1", false, "1/0/new"},
        {599, "", false, "2/0/kept"},
        {10, "", true, "3/1800/kept"},
    };
    // The same sequence runs for one IPv4 and one IPv6 address. Deleting the rows afterwards lets
    // the second address start with no row.
    for (const char *text : {"10.0.0.200", "2001:db8::1"}) {
        const IPAddress a{std::string(text)};
        int step = 0;
        for (const auto &s : steps) {
            // The UPDATE has no WHERE clause; that works only because a single row exists at a
            // time. With ago 660 the last failure is past the 600 s window, so attempts restart at
            // 1. With ago 599 the failure is still inside the window.
            if (s.ago >= 0)
                tdb_.Exec("UPDATE vq60_krv_failban SET last_update = UNIX_TIMESTAMP() - " +
                          std::to_string(s.ago) + ", entry_date = 12345" + s.extra);
            // The call returns true when this failure leaves the address banned. The first such
            // step is the third failure, which reaches failban_attempts 3.
            EXPECT_EQ(u_.Failban_LoginFailed(a, Core::kFailbanPOP3), s.banned)
                << text << " step " << step;
            // Type 1 is the POP3 row that these failures write.
            EXPECT_EQ(tdb_.Scalar(row + " WHERE " + Where(a) + " AND type = 1"), s.want)
                << text << " step " << step;
            ++step;
        }
        tdb_.Exec("DELETE FROM vq60_krv_failban");
    }
}

TEST_F(FailbanTest, BansMatchTypeBitsAndAddress) {
    const IPAddress v4{std::string("192.0.2.7")}, v6{std::string("2001:db8::7")};
    // Three SMTP recipient failures reach the limit for each address.
    for (const IPAddress &a : {v4, v6})
        for (int i = 0; i < 3; ++i) u_.Failban_LoginFailed(a, Core::kFailbanSMTPRecipient);

    // One row per family is written: the IPv6 one holds a 32-character ip6 and ip = 0.
    EXPECT_EQ(tdb_.Scalar("SELECT COUNT(*) FROM vq60_krv_failban WHERE ip != 0 AND ip6 = ''"), "1");
    EXPECT_EQ(
        tdb_.Scalar("SELECT COUNT(*) FROM vq60_krv_failban WHERE ip = 0 AND LENGTH(ip6) = 32"),
        "1");
    // A ban matches only when the asked types include the banned bit 8 and the address is exact.
    // The neighbours .8 and ::8 are free even when asked with every bit (15).
    struct {
        IPAddress address;
        char types;
        bool want;
    } cases[] = {
        {v4, Core::kFailbanSMTPAuth | Core::kFailbanSMTPRecipient, true},
        {v6, Core::kFailbanSMTPAuth | Core::kFailbanSMTPRecipient, true},
        {v4, Core::kFailbanSMTPAuth, false},
        {v4, Core::kFailbanPOP3 | Core::kFailbanIMAP, false},
        {IPAddress(std::string("192.0.2.8")), 15, false},
        {IPAddress(std::string("2001:db8::8")), 15, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(u_.Failban_IsBanned(c.address, c.types), c.want)
            << c.address.toString() << " types " << int(c.types);

    // Types switched off are neither counted nor asked about.
    config_.reset(Core::MakeEmptyConfig());
    // With types 7, bit 8 is switched off while its row is still banned.
    for (auto [key, value] : {std::pair{"failban_types", "7"}, {"failban_time", "600"},
                              {"failban_attempts", "3"}, {"failban_bantime", "1800"}})
        config_->Add(key, value);
    cfg = config_.get();
    EXPECT_FALSE(u_.Failban_IsBanned(v4, Core::kFailbanSMTPRecipient));
    EXPECT_FALSE(u_.Failban_LoginFailed(v4, Core::kFailbanSMTPRecipient));
    // The attempts stay at 3: the extra failure was not written.
    EXPECT_EQ(Attempts(v4, 8), "3");
}

TEST_F(FailbanTest, OnlyExactLoopbackAddressesAreExempt) {
    struct {
        const char *address;
        bool exempt;
    } cases[] = {{"127.0.0.1", true}, {"::1", true}, {"127.0.0.2", false}, {"::2", false}};
    for (const auto &c : cases) {
        const IPAddress a{std::string(c.address)};
        bool banned = false;
        // Exempt addresses never report a ban and get no row, so Attempts returns "".
        for (int i = 0; i < 3; ++i) banned = u_.Failban_LoginFailed(a, Core::kFailbanIMAP);
        EXPECT_EQ(banned, !c.exempt) << c.address;
        EXPECT_EQ(Attempts(a, 2), c.exempt ? "" : "3") << c.address;
        // Even a ban written by someone else does not lock loopback out.
        tdb_.Exec("REPLACE INTO vq60_krv_failban (ip, ip6, type, banned_until) VALUES (" +
                  (a.isIPv6 ? "0, '" + a.dbString() + "'" : a.dbString() + ", ''") +
                  ", 2, UNIX_TIMESTAMP() + 60)");
        // The hand-written ban has type 2 (IMAP) and lasts 60 s, so it is still in force when the
        // check runs.
        EXPECT_EQ(u_.Failban_IsBanned(a, Core::kFailbanIMAP), !c.exempt) << c.address;
    }
}

// Twelve connections fail for one address at once. One row with exactly twelve attempts shows that
// no increment was lost and no duplicate row was made, even without a unique index.
TEST_F(FailbanTest, SimultaneousFailuresAreAllCountedOnTheWebmailTable) {
    // The webmail's table: nothing keeps two rows for one address apart.
    ASSERT_EQ(tdb_.Scalar("SELECT COUNT(*) FROM information_schema.statistics WHERE "
                          "table_schema = DATABASE() AND table_name = 'vq60_krv_failban' "
                          "AND index_name <> 'PRIMARY'"),
              "0");
    constexpr int kConnections = 12;
    // Each round uses its own address, so rounds never share a row.
    for (int round = 0; round < 3; ++round) {
        const IPAddress a{"198.51.100." + std::to_string(round + 1)};
        std::atomic<int> ready{0}, bans{0}, errors{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kConnections; ++i)
            threads.emplace_back([&] {
                try {
                    std::unique_ptr<Core::MySQL_DB> conn = Connect();
                    Core::Utils u;
                    u.SetMySQLConnection(conn.get());
                    // Each thread connects first and then spins until all twelve are ready, so the
                    // failures start as close together as possible.
                    ++ready;
                    while (ready < kConnections) std::this_thread::yield();
                    if (u.Failban_LoginFailed(a, Core::kFailbanSMTPAuth)) ++bans;
                } catch (...) {
                    ++errors;
                }
            });
        for (auto &t : threads) t.join();
        EXPECT_EQ(errors, 0);
        EXPECT_EQ(tdb_.Scalar("SELECT COUNT(*) FROM vq60_krv_failban WHERE " + Where(a)), "1");
        EXPECT_EQ(Attempts(a, 4), std::to_string(kConnections));
        // Every failure saw its own count: all but the first two reached the limit.
        EXPECT_EQ(bans, kConnections - 2);
        EXPECT_TRUE(u_.Failban_IsBanned(a, Core::kFailbanSMTPAuth));
    }
}

// With the IP log disabled, the address the logs see differs from the one failban receives from
// GetPeerIPAddress.
TEST_F(FailbanTest, DecidesOnTheRealPeerAddressWhateverIPLogSays) {
    config_->Add("disable_iplog", "1");
    struct {
        const char *client, *listenOn, *want;
    } cases[] = {
        {"127.0.0.2", "127.0.0.1", "127.0.0.2"},
        {"127.0.0.3", "::ffff:127.0.0.1", "127.0.0.3"},  // mapped peer, IPv4 row
        {"::1", "::1", "::1"},
    };
    for (const auto &c : cases) {
        // Each case builds a connection from c.client to c.listenOn, and the peer lookups below
        // read it from stdin.
        krvtest::PeerOnStdin peer(c.client, c.listenOn);
        // The logs see no address (loopback excepted), failban the real one.
        EXPECT_EQ(u_.GetPeerAddress(false) == nullptr, strcmp(c.want, "::1") != 0) << c.client;
        IPAddress address;
        ASSERT_TRUE(Core::GetPeerIPAddress(address)) << c.client;
        EXPECT_EQ(address.toString(), c.want);
        u_.Failban_LoginFailed(address, Core::kFailbanPOP3);
        EXPECT_EQ(Attempts(IPAddress(std::string(c.want)), 1), address.isLocalhost() ? "" : "1")
            << c.client;
    }

    // Stdin is replaced with the read end of a pipe, which is not a socket.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int saved = dup(0);
    dup2(fds[0], 0);
    {
        Core::Session session;
        IPAddress none;
        EXPECT_FALSE(Core::GetPeerIPAddress(none));  // no socket, no address
    }
    // The saved descriptor puts the original stdin back, and all three spare descriptors are
    // closed.
    dup2(saved, 0);
    close(saved);
    close(fds[0]);
    close(fds[1]);
}

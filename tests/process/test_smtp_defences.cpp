// The SMTP server's defences at connect and MAIL against a real resolver:
// DNS blocklists and subnet rules classify peers, reverse DNS names feed
// the reverse DNS and HELO checks, and greylisting defers new peers.  The
// private unbound of tests/support/dns_server.sh serves the blocklists
// dnsbl.test and the names of the peers 127.0.9.x; every session runs in
// a mount namespace whose /etc/resolv.conf points at it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/ipaddress.h"
#include "dialog.h"
#include "harness.h"
#include "mount_namespace.h"
#include "private_resolver.h"
#include "server_env.h"

using namespace krvtest;

namespace {

class SMTPDefencesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { resolver_ = new PrivateResolver("127.0.9.", 100, 150); }
    static void TearDownTestSuite() {
        delete resolver_;
        resolver_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(resolver_->Started()) << resolver_->StartLog();
        env_ = std::make_unique<ServerEnv>("defences");
        const std::string queue = env_->base.File("queue");
        Shell("mkdir -p '" + queue + "' && cd '" + queue + "' && mkdir 0 1 2 3 4 5 6 7 8 9 A B C D E F");
        env_->WriteConfig({"queue_dir=" + queue});
        env_->db.Exec("UPDATE vq60_krv_prefs SET smtp_error_delay=0, smtp_greeting_delay=0, smtp_reversedns=0, "
                      "grey_enabled=0, spf_enable=0, loglevel=15");
    }

    // Runs `body` in the resolver's namespace.
    std::string Resolved(const std::function<std::string()> &body) {
        return RunInMountNamespace({{resolver_->ResolvConf(), "/etc/resolv.conf"}}, body);
    }

    // A session from `peer`: the greeting, then for each line its reply.
    std::string Session(const std::string &peer, const std::vector<std::string> &lines) {
        return Resolved([&] {
            Dialog d({"--smtp"}, env_->base.path(), peer);
            std::string all = d.Reply();
            for (const std::string &line : lines) {
                d.Send(line + "\r\n");
                all += d.Reply();
            }
            d.Send("QUIT\r\n");
            d.Rest();
            d.Wait();  // its log lines are written as it ends
            return all;
        });
    }

    // The reply to MAIL after a HELO with `helo`, or the greeting when the
    // peer is refused at connect.
    std::string MailReply(const std::string &peer, const std::string &helo = "client.example.test") {
        return Resolved([&] {
            Dialog d({"--smtp"}, env_->base.path(), peer);
            std::string reply = d.Reply();
            if (reply.compare(0, 4, "220 ") == 0) {
                d.Cmd("HELO " + helo);
                reply = d.Cmd("MAIL FROM:<someone@remote.test>");
                d.Send("QUIT\r\n");
            }
            d.Rest();
            d.Wait();  // its log lines are written as it ends
            return reply;
        });
    }

    std::string LogCount(const std::string &pattern) {
        return env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE '%" + pattern + "'");
    }

    static PrivateResolver *resolver_;
    std::unique_ptr<ServerEnv> env_;
};

PrivateResolver *SMTPDefencesTest::resolver_ = nullptr;

// The greylist's form of an IPv4 address.
std::string Db(const char *address) { return Core::IPAddress(std::string(address)).dbString(); }

const char *const kRejected = "554 5.7.1 Connection rejected\r\n";
const char *const kAccepted = "250 2.1.0 Return path OK\r\n";
const char *const kGreylisted = "451 4.7.0 Greylisted, please try again later\r\n";

// Subnet rules come before the blocklists, a matching rule of 0 ends the
// rule search without deciding, and the lists are asked in `pos` order,
// each for its own address family.
TEST_F(SMTPDefencesTest, SubnetRulesThenBlocklistsClassifyThePeer) {
    env_->db.Exec(
        "INSERT INTO vq60_krv_dnsbl(host,classification,type,pos) VALUES "
        "  ('list1.dnsbl.test',4,'ipv4',1), ('list2.dnsbl.test.',3,'both',2), ('v6.dnsbl.test',4,'ipv6',1);"
        "INSERT INTO vq60_krv_subnets(ip,mask,classification) VALUES "
        "  ('127.0.9.52','255.255.255.255',0), ('127.0.9.53','255.255.255.255',1), "
        "  ('127.0.9.56','255.255.255.255',2), ('::1','128',0)");
    const std::string dialUp = "554 5.7.1 Transaction failed\r\n";
    const struct {
        const char *peer;
        std::string expect;
    } cases[] = {
        {"127.0.9.50", kRejected},  // list1
        {"127.0.9.51", dialUp},     // list2, named with its final dot
        {"127.0.9.52", kRejected},  // rule 0, then list1
        {"127.0.9.53", kAccepted},  // rule 1: list2 is not asked
        {"127.0.9.54", kAccepted},  // on no list
        {"::1", kRejected},         // the IPv6 list
    };
    env_->db.Exec("UPDATE vq60_krv_prefs SET smtp_auth_enabled=0");
    for (const auto &c : cases) EXPECT_EQ(MailReply(c.peer), c.expect) << c.peer;

    // A trusted peer sees the version tag.
    EXPECT_NE(Session("127.0.9.56", {}).find("[KRV-"), std::string::npos);
    EXPECT_EQ(LogCount("[127.0.9.50] Peer classified as 4 by IPv4 dnsbl server list1.dnsbl.test"), "1");
    EXPECT_EQ(LogCount("[127.0.9.51] Peer classified as 3 by IPv4 dnsbl server list2.dnsbl.test."), "1");
    EXPECT_EQ(LogCount("[::1] Peer classified as 4 by IPv6 dnsbl server v6.dnsbl.test"), "1");
    EXPECT_EQ(LogCount("[127.0.9.53] Peer classified as 1 by subnet rule"), "1");
}

// With reverse DNS on, MAIL refuses a peer without a name, and checks the
// HELO name against it: equal ignoring case (1) or within its domain (2).
TEST_F(SMTPDefencesTest, ReverseDNSAndHELOChecks) {
    env_->db.Exec("UPDATE vq60_krv_prefs SET smtp_reversedns=1, smtp_reject_noreversedns=1");
    const std::string noName = "550 5.7.1 Your reverse DNS is misconfigured\r\n";
    const std::string forged = "550 5.7.1 Forged HELO hostname detected\r\n";
    const struct {
        int check;
        const char *peer, *helo;
        std::string expect;
    } cases[] = {
        {0, "127.0.9.62", "anything.test", noName},
        {0, "127.0.9.60", "anything.test", kAccepted},
        {1, "127.0.9.60", "GOOD.peers.test", kAccepted},
        {1, "127.0.9.60", "other.peers.test", forged},
        {2, "127.0.9.61", "relay.peers.test", kAccepted},
        {2, "127.0.9.61", "mail.elsewhere.test", forged},
    };
    for (const auto &c : cases) {
        env_->db.Exec("UPDATE vq60_krv_prefs SET smtp_check_helo=" + std::to_string(c.check));
        EXPECT_EQ(MailReply(c.peer, c.helo), c.expect) << c.peer << " " << c.helo << " " << c.check;
    }
}

// The windows of greylisting, driven by moving the row's time back: a
// first attempt and an early retry are deferred, a retry inside the window
// passes and confirms, a confirmation or a round that is too old starts
// over.  Whitelisted and trusted peers pass at once.
TEST_F(SMTPDefencesTest, GreylistingWindows) {
    env_->db.Exec(
        "UPDATE vq60_krv_prefs SET grey_enabled=1, grey_interval=300, grey_wait_time=86400, grey_good_time=864000;"
        "INSERT INTO vq60_krv_subnets(ip,mask,classification) VALUES ('127.0.9.72','255.255.255.255',2);"
        // what the queue daemon writes for a server it delivered to
        "INSERT INTO vq60_krv_greylist(ip,ip6,time,confirmed) VALUES (" + Db("127.0.9.71") + ",'',UNIX_TIMESTAMP(),1)");
    const std::string row = "SELECT CONCAT(confirmed,'/',UNIX_TIMESTAMP()-time) FROM vq60_krv_greylist "
                            "WHERE ip=" + Db("127.0.9.70");
    auto age = [&](int seconds, int confirmed) {
        env_->db.Exec("UPDATE vq60_krv_greylist SET time=UNIX_TIMESTAMP()-" + std::to_string(seconds) +
                      ", confirmed=" + std::to_string(confirmed) + " WHERE ip=" + Db("127.0.9.70"));
    };

    EXPECT_EQ(MailReply("127.0.9.70"), kGreylisted);
    EXPECT_EQ(env_->db.Scalar(row).substr(0, 2), "0/");
    age(100, 0);
    EXPECT_EQ(MailReply("127.0.9.70"), kGreylisted);  // too early: the row stays
    EXPECT_EQ(env_->db.Scalar(row).substr(0, 4), "0/10");
    age(400, 0);
    EXPECT_EQ(MailReply("127.0.9.70"), kAccepted);
    EXPECT_EQ(env_->db.Scalar(row).substr(0, 4), "1/40");
    age(2 * 86400, 0);
    EXPECT_EQ(MailReply("127.0.9.70"), kGreylisted);  // came back too late: a new round
    EXPECT_EQ(env_->db.Scalar(row).substr(0, 2), "0/");
    age(864001, 1);
    EXPECT_EQ(MailReply("127.0.9.70"), kGreylisted);  // the confirmation ran out
    EXPECT_EQ(env_->db.Scalar(row).substr(0, 2), "0/");

    EXPECT_EQ(MailReply("127.0.9.71"), kAccepted);
    EXPECT_EQ(MailReply("127.0.9.72"), kAccepted);
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_greylist WHERE ip=" + Db("127.0.9.72")), "0");
    EXPECT_EQ(LogCount("[127.0.9.70] Peer tried to re-connect before greylisting wait time elapsed"), "1");
}

// Parallel first attempts of one address make one row, and the row holds
// the real address even when the log may not show it.
TEST_F(SMTPDefencesTest, ParallelFirstAttemptsMakeOneRowOfTheRealAddress) {
    env_->WriteConfig({"queue_dir=" + env_->base.File("queue"), "disable_iplog=1"});
    env_->db.Exec("UPDATE vq60_krv_prefs SET grey_enabled=1, grey_interval=300, grey_wait_time=86400");
    const std::string replies = Resolved([&] {
        std::vector<std::unique_ptr<Dialog>> sessions;
        for (int i = 0; i < 8; ++i)
            sessions.push_back(std::make_unique<Dialog>(std::vector<std::string>{"--smtp"}, env_->base.path(),
                                                        "127.0.9.74"));
        std::string all;
        for (auto &d : sessions) {
            d->Reply();
            d->Cmd("HELO client.example.test");
            all += d->Cmd("MAIL FROM:<someone@remote.test>");
        }
        return all;
    });
    std::string expected;
    for (int i = 0; i < 8; ++i) expected += kGreylisted;
    EXPECT_EQ(replies, expected);
    EXPECT_EQ(env_->db.Scalar("SELECT CONCAT(COUNT(*),'/',MIN(ip)=" + Db("127.0.9.74") + ") FROM vq60_krv_greylist"),
              "1/1");
}

}  // namespace

// Direct delivery to the mail exchangers, through the queue daemon, against
// a private validating resolver (tests/support/dns_server.sh) and scripted
// SMTP servers (tests/support/smtp_peer.py) on port 25 of 127.0.4.x, with
// STARTTLS and DANE asked for.  The daemon runs in a mount namespace whose
// /etc/resolv.conf points at that resolver.  One daemon attempts every
// entry once (queue_retry is an hour), then the rows, the log and the
// servers tell what happened.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "server_env.h"
#include "smtp_peer.h"

using namespace krvtest;

namespace {

const std::string kDNSServer = KRV_SOURCE_DIR "/tests/support/dns_server.sh";
const std::string kResolver = "127.0.4.53";

std::string Hex8(int id) {
    char text[16];
    snprintf(text, sizeof text, "%08X", static_cast<unsigned>(id));
    return text;
}

class OutboundMX : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<ServerEnv>("outboundmx");
        ASSERT_EQ(Shell(kDNSServer + " start '" + env_->base.File("dns") + "' " + kResolver + " >'" +
                        env_->base.File("dns.log") + "' 2>&1"),
                  0)
            << Capture("cat '" + env_->base.File("dns.log") + "'");
        dnsStarted_ = true;
        queue_ = env_->base.File("queue");
        Shell("mkdir -p '" + queue_ + "' && cd '" + queue_ + "' && mkdir 0 1 2 3 4 5 6 7 8 9 A B C D E F");
        log_ = env_->base.File("korvane.log");
        env_->WriteConfig({"queue_dir=" + queue_, "logfile=" + log_});
        env_->db.Exec(
            "UPDATE vq60_krv_prefs SET outbound_target=2, outbound_smtp_usetls=1, outbound_smtp_usedane=1, "
            "  outbound_smtp_usednssec=0, queue_interval=1, queue_retry=3600, queue_timeout=10, "
            "  queue_threads=2, queue_maxthreads=4, loglevel=15, grey_enabled=0");
    }
    void TearDown() override {
        if (dnsStarted_) Shell(kDNSServer + " stop '" + env_->base.File("dns") + "'");
    }

    // A scripted server on port 25 of `address`, offering STARTTLS with a
    // self-signed certificate when `tls` is set.
    std::unique_ptr<ScriptedSMTPPeer> Peer(const std::string &address, const std::string &script, bool tls = false) {
        const std::string record = env_->base.File("peer-" + address);
        mkdir(record.c_str(), 0755);
        if (tls) env_->base.MakeTLSFiles();
        return std::make_unique<ScriptedSMTPPeer>(address + ":25", record, script,
                                                  tls ? env_->base.File("tls/server.cert") : "",
                                                  tls ? env_->base.File("tls/server.key") : "");
    }

    // An outbound entry to `to` with an empty sender (no bounce follows).
    void QueueEntry(int id, const std::string &to, const std::string &message) {
        const std::string hex = Hex8(id);
        env_->base.WriteFile("queue/" + hex.substr(7) + "/" + hex, message);
        env_->db.Exec("INSERT INTO vq60_krv_queue(id,active,type,date,size,`from`,`to`,to_domain) VALUES (" +
                      std::to_string(id) + ",0,1,UNIX_TIMESTAMP()," + std::to_string(message.size()) + ",'','" + to +
                      "','" + to.substr(to.find('@') + 1) + "')");
    }

    // The daemon, resolving through the private resolver.
    std::unique_ptr<Daemon> StartDaemon() {
        return std::make_unique<Daemon>(
            std::vector<std::string>{"--mount", "sh", "-c",
                                     "mount --bind '" + env_->base.File("dns/resolv.conf") +
                                         "' /etc/resolv.conf && exec '" KRV_EXE "' --msgqueue"},
            env_->base.path(), std::map<std::string, std::string>{}, "/usr/bin/unshare");
    }

    std::string Scalar(const std::string &sql) { return env_->db.Scalar(sql); }
    std::string Log() {
        std::ifstream in(log_);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // "<last_status>|<last_status_code>|<last_status_info>" of a row still queued.
    std::string Row(int id) {
        return Scalar("SELECT CONCAT_WS('|',last_status,last_status_code,last_status_info) FROM vq60_krv_queue "
                      "WHERE id=" + std::to_string(id));
    }

    std::unique_ptr<ServerEnv> env_;
    bool dnsStarted_ = false;
    std::string queue_, log_;
};

TEST_F(OutboundMX, ExchangersInOrderFallbackAndDNSFailures) {
    // 127.0.4.10 (refuse.insecure.test) has no server: connections are refused.
    auto accept = Peer("127.0.4.11", "{}", true);
    auto temp1 = Peer("127.0.4.12", R"({"greeting": "421 first busy"})");
    auto temp2 = Peer("127.0.4.13", R"({"greeting": "421 second busy"})");
    auto perm1 = Peer("127.0.4.14", R"({"greeting": "554 go away"})");
    auto unused = Peer("127.0.4.15", "{}");
    auto aRecord = Peer("127.0.4.16", "{}");

    const std::string message = "Subject: outbound\r\n\r\n.leading dot\r\nbody\r\n";
    QueueEntry(1, "rcpt@route-two.insecure.test", message);
    QueueEntry(2, "rcpt@route-temp.insecure.test", message);
    QueueEntry(3, "rcpt@route-perm.insecure.test", message);
    QueueEntry(4, "rcpt@route-null.insecure.test", message);
    QueueEntry(5, "rcpt@route-none.insecure.test", message);
    QueueEntry(6, "rcpt@route-servfail.dnstest.test", message);
    {
        auto daemon = StartDaemon();
        ASSERT_TRUE(WaitFor([&] { return Scalar("SELECT COUNT(*) FROM vq60_krv_queue WHERE attempts=0") == "0"; },
                            30000))
            << Log() << Capture("cat '" + daemon->errFile() + "'");
        EXPECT_EQ(daemon->Stop(), 0);
    }
    const std::string log = Log();

    // The first exchanger refuses the connection; the second takes the
    // message over TLS (DANE wanted, but an unsigned zone has no TLSA).
    EXPECT_NE(log.find("processed successfuly: Delivered to accept.insecure.test (using TLS; not DANE validated, "
                       "usable TLSA records: 0)."),
              std::string::npos)
        << log;
    EXPECT_NE(accept->Received().find("RCPT TO:<rcpt@route-two.insecure.test>\r\nDATA\r\n"
                                      "Subject: outbound\r\n\r\n..leading dot\r\nbody\r\n"),
              std::string::npos)
        << accept->Received();

    // Every exchanger temporarily refusing: the last one's reply, retried later.
    EXPECT_EQ(temp1->Connections(), 1);
    EXPECT_EQ(Row(2), "2|4.0.0|temp2.insecure.test: Temporary server error (init).\r\n"
                      "Server answered: \"421 second busy\"");

    // A permanent refusal by the first exchanger ends the attempt there.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vq60_krv_queue WHERE id=3"), "0");
    EXPECT_NE(log.find("perm1.insecure.test: Fatal server error (init)."), std::string::npos) << log;
    EXPECT_EQ(unused->Connections(), 0);

    // A null MX and a domain that does not exist fail for good.
    for (const char *domain : {"route-null.insecure.test", "route-none.insecure.test"})
        EXPECT_NE(log.find(std::string(domain) + ": No MX server found for domain.; deleted"), std::string::npos)
            << domain << "\n" << log;
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vq60_krv_queue WHERE id IN (4,5)"), "0");

    // A failed MX lookup is retried, and the domain's A record is never tried.
    EXPECT_EQ(Row(6),
              "2|4.4.3|route-servfail.dnstest.test: Temporary DNS failure while looking up MX servers for domain.");
    EXPECT_EQ(aRecord->Connections(), 0);
}

}  // namespace

// Outbound delivery by the queue daemon to real peers: a private Postfix as
// the recipient domains' mail server behind a validating resolver with
// signed MX and TLSA records (DANE), a second Korvane installation as an
// SMTP relay that wants AUTH over STARTTLS with a certificate of a test CA,
// and a stand-in sendmail program.  The daemon and the relay run in a mount
// namespace whose /etc/resolv.conf names the private resolver.
//
// The peers listen on fixed addresses (127.0.5.x, the mail server on port
// 25 as MX delivery needs), so the tests of this file never run at the same
// time (a ctest resource lock).
#include <gtest/gtest.h>

#include <dirent.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "server_env.h"

using namespace krvtest;

namespace {

const std::string kSupport = KRV_SOURCE_DIR "/tests/support";
const std::string kResolver = "127.0.5.2";
const std::string kMXAddress = "127.0.5.10";
const std::string kRelayAddress = "127.0.5.20";
const int kRelayPort = 587;

std::string Hex8(int id) {
    char text[16];
    snprintf(text, sizeof text, "%08X", static_cast<unsigned>(id));
    return text;
}

std::string WithoutCR(std::string text) {
    std::string out;
    for (char c : text)
        if (c != '\r') out += c;
    return out;
}

// A message with what a careless transfer breaks: lines starting with a
// dot (one only a dot), trailing blanks, and a line of 1200 characters.
std::string Message(const std::string &subject, const std::string &to) {
    std::string longLine;
    while (longLine.size() < 1200) longLine += "0123456789abcdefghijklmnopqrstuvwxyz"[longLine.size() % 36];
    return "From: Sender <user@example.test>\r\nTo: <" + to + ">\r\nSubject: " + subject +
           "\r\nMessage-ID: <" + subject + "@example.test>\r\n\r\n"
           "First line.\r\n.leading dot\r\n.\r\n..two dots\r\ntrailing blanks  \t \r\n" +
           longLine + "\r\n\r\nlast line\r\n";
}

// The private resolver, started once per process for the suites that need it.
struct Resolver {
    BaseDir dir;
    bool started = false;
    std::string log;
    Resolver() {
        started = Shell(kSupport + "/dns_server.sh start '" + dir.File("dns") + "' " + kResolver + " >'" +
                        dir.File("start.log") + "' 2>&1") == 0;
        log = FileText(dir.File("start.log"));
    }
    ~Resolver() { Shell(kSupport + "/dns_server.sh stop '" + dir.File("dns") + "'"); }
    std::string ResolvConf() const { return dir.File("dns/resolv.conf"); }
    // Key and certificate of mx.outbound.test, which its TLSA record names.
    std::string MXChain() const { return dir.File("dns/mx-chain.pem"); }
};

// `exe args` in a mount namespace with `resolvConf` over /etc/resolv.conf,
// as arguments of unshare.
std::vector<std::string> InNamespace(const std::string &resolvConf, const std::vector<std::string> &args,
                                     const std::string &exe = KRV_EXE) {
    std::vector<std::string> out = {"--mount", "sh", "-c",
                                    "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", resolvConf, exe};
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

// A Korvane installation whose queue daemon delivers outbound entries.
class OutboundTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<ServerEnv>("outbound");
        queue_ = env_->base.File("queue");
        Shell("mkdir -p '" + queue_ + "' && cd '" + queue_ + "' && mkdir 0 1 2 3 4 5 6 7 8 9 A B C D E F");
        env_->WriteConfig({"queue_dir=" + queue_});
        Exec("UPDATE vq60_krv_prefs SET queue_interval=1, queue_retry=3600, queue_timeout=20, queue_threads=2, "
             "queue_maxthreads=4, loglevel=7");
    }
    void TearDown() override {
        if (HasFailure() && daemon_) std::cerr << "daemon output:\n" << FileText(daemon_->errFile());
    }

    std::string Scalar(const std::string &sql) { return env_->db.Scalar(sql); }
    void Exec(const std::string &sql) { env_->db.Exec(sql); }

    // A ready outbound entry (type 1) with `content` as its queue file.
    void Enqueue(int id, const std::string &from, const std::string &to, const std::string &content) {
        const std::string hex = Hex8(id);
        env_->base.WriteFile("queue/" + hex.substr(7) + "/" + hex, content);
        const std::string domain = to.substr(to.find('@') + 1);
        std::ostringstream sql;
        sql << "INSERT INTO vq60_krv_queue(id,active,type,date,size,`from`,`to`,to_domain) VALUES (" << id
            << ",0,1,UNIX_TIMESTAMP()," << content.size() << ",'" << Escaped(from) << "','" << Escaped(to)
            << "','" << Escaped(domain) << "')";
        Exec(sql.str());
    }
    static std::string Escaped(const std::string &text) {
        std::string out;
        for (char c : text) {
            if (c == '\'' || c == '\\') out += '\\';
            out += c;
        }
        return out;
    }

    // Starts the daemon (in the resolver's namespace when one is given).
    void StartDaemon(const std::string &resolvConf = "", const std::map<std::string, std::string> &environment = {}) {
        daemon_.reset();
        if (resolvConf.empty())
            daemon_ = std::make_unique<Daemon>(std::vector<std::string>{"--msgqueue"}, env_->base.path(), environment);
        else
            daemon_ = std::make_unique<Daemon>(InNamespace(resolvConf, {"--msgqueue"}), env_->base.path(),
                                               environment, "/usr/bin/unshare");
    }

    // The success line the daemon logged for entry `id`, "" while there is none.
    std::string DeliveredStatus(int id) {
        const std::string marker = "(" + std::to_string(id) + "; type: 1) processed successfuly: ";
        const std::string entry = Scalar("SELECT szEntry FROM vq60_krv_logs WHERE szEntry LIKE '%" + marker +
                                         "%' ORDER BY id LIMIT 1");
        const size_t at = entry.find(marker);
        return at == std::string::npos ? "" : entry.substr(at + marker.size());
    }
    // "active|last_status|last_status_info|last_status_code" once the entry
    // has had an attempt, "" before.
    std::string FailedStatus(int id) {
        return Scalar("SELECT CONCAT(active,'|',last_status,'|',last_status_info,'|',last_status_code) FROM "
                      "vq60_krv_queue WHERE attempts>=1 AND id=" + std::to_string(id));
    }
    bool Settled(const std::vector<int> &ids) {
        for (int id : ids)
            if (DeliveredStatus(id).empty() && FailedStatus(id).empty()) return false;
        return true;
    }
    std::string Queue() {
        return Scalar("SELECT GROUP_CONCAT(CONCAT(id,': ',attempts,' ',last_status_info) SEPARATOR '\\n') FROM "
                      "vq60_krv_queue");
    }

    std::unique_ptr<ServerEnv> env_;
    std::string queue_;
    std::unique_ptr<Daemon> daemon_;
};

// ---------------------------------------------------------------------
// Direct delivery to the MX hosts, with DANE.

class MXDeliveryTest : public OutboundTest {
protected:
    static void SetUpTestSuite() {
        resolver_ = new Resolver();
        postfix_ = new BaseDir();
        if (resolver_->started)
            postfixStarted_ = Shell(kSupport + "/postfix_peer.sh start '" + postfix_->File("pf") + "' " + kMXAddress +
                                    ":25 --tls '" + resolver_->MXChain() + "' >'" + postfix_->File("start.log") +
                                    "' 2>&1") == 0;
    }
    static void TearDownTestSuite() {
        Shell(kSupport + "/postfix_peer.sh stop '" + postfix_->File("pf") + "'");
        delete postfix_;
        delete resolver_;
        postfix_ = nullptr;
        resolver_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(resolver_->started) << resolver_->log;
        ASSERT_TRUE(postfixStarted_) << FileText(postfix_->File("start.log"));
        OutboundTest::SetUp();
        Exec("UPDATE vq60_krv_prefs SET outbound_target=2, outbound_smtp_usetls=1, outbound_smtp_usedane=1, "
             "outbound_smtp_usednssec=1");
    }

    // The message with `subject` as Postfix stored it, "" if none arrived.
    static std::string Arrived(const std::string &subject) {
        const std::string dir = postfix_->File("pf/mail/new");
        std::string found;
        if (DIR *d = opendir(dir.c_str())) {
            while (dirent *e = readdir(d)) {
                if (e->d_name[0] == '.') continue;
                const std::string text = FileText(dir + "/" + e->d_name);
                if (text.find("\nSubject: " + subject + "\n") != std::string::npos) found = text;
            }
            closedir(d);
        }
        return found;
    }
    // Splits a stored message at the end of Postfix's own Received header.
    static void SplitAtReceived(const std::string &stored, std::string &received, std::string &rest) {
        size_t at = stored.find("Received: ");
        if (at == std::string::npos) return;
        size_t end = stored.find('\n', at);
        while (end != std::string::npos && end + 1 < stored.size() &&
               (stored[end + 1] == ' ' || stored[end + 1] == '\t'))
            end = stored.find('\n', end + 1);
        if (end == std::string::npos) return;
        received = stored.substr(at, end + 1 - at);
        rest = stored.substr(end + 1);
    }
    static std::string PostfixLog() { return FileText(postfix_->File("pf/postfix.log")); }

    static Resolver *resolver_;
    static BaseDir *postfix_;
    static bool postfixStarted_;
};

Resolver *MXDeliveryTest::resolver_ = nullptr;
BaseDir *MXDeliveryTest::postfix_ = nullptr;
bool MXDeliveryTest::postfixStarted_ = false;

TEST_F(MXDeliveryTest, DANEValidatedDeliveryArrivesByteForByteAndAMismatchStaysQueued) {
    const std::string daneValidated = " (using TLS; DANE validated: 0, 3, 1, 1).";
    struct Case {
        int id;
        const char *to;
        const char *delivered;  // the status text; null: stays queued
    };
    const Case cases[] = {
        {101, "rcpt@dane.outbound.test", "mx.outbound.test"},
        // No server at the first MX, a TLSA record that does not match at
        // the second: the third takes it.
        {102, "rcpt@fallback.outbound.test", "mx.outbound.test"},
        {103, "rcpt@badtlsa.outbound.test", nullptr},
    };
    std::vector<int> ids;
    for (const Case &c : cases) {
        Enqueue(c.id, "user@example.test", c.to, Message("m" + std::to_string(c.id), c.to));
        ids.push_back(c.id);
    }
    // Without TLSA records: TLS all the same, unverified.
    Enqueue(104, "user@example.test", "rcpt@nodane.outbound.test", Message("m104", "rcpt@nodane.outbound.test"));
    ids.push_back(104);

    StartDaemon(resolver_->ResolvConf());
    ASSERT_TRUE(WaitFor([&] { return Settled(ids); }, 30000)) << Queue();

    for (const Case &c : cases) {
        SCOPED_TRACE(c.to);
        const std::string subject = "m" + std::to_string(c.id);
        if (!c.delivered) {
            EXPECT_EQ(DeliveredStatus(c.id), "");
            const std::string failed = FailedStatus(c.id);
            EXPECT_EQ(failed.rfind("0|2|badmx.outbound.test: TLS initiation failed: ", 0), 0u) << failed;
            EXPECT_NE(failed.find("DANE verification failed"), std::string::npos) << failed;
            EXPECT_EQ(Arrived(subject), "") << "delivered despite a TLSA record that does not match";
            continue;
        }
        EXPECT_EQ(DeliveredStatus(c.id), "Delivered to " + std::string(c.delivered) + daneValidated) << Queue();
        // Postfix files what it accepted a moment later.
        std::string stored;
        ASSERT_TRUE(WaitFor([&] { return !(stored = Arrived(subject)).empty(); })) << PostfixLog();
        std::string received, rest;
        SplitAtReceived(stored, received, rest);
        EXPECT_NE(received.find("by mx.outbound.test (Postfix) with ESMTPS"), std::string::npos) << received;
        EXPECT_NE(received.find("(using TLS"), std::string::npos) << received;
        // Postfix stores LF line ends; everything else arrives unchanged.
        EXPECT_EQ(rest, WithoutCR(Message(subject, c.to)));
    }
    EXPECT_EQ(DeliveredStatus(104), "Delivered to plainmx.outbound.test (using TLS; not DANE validated, usable "
                                    "TLSA records: 0).")
        << Queue();
    EXPECT_TRUE(WaitFor([&] { return !Arrived("m104").empty(); })) << PostfixLog();
    EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(id) FROM vq60_krv_queue"), "103");
    EXPECT_EQ(daemon_->Stop(), 0);
}

// ---------------------------------------------------------------------
// Through a relay that wants AUTH: a second Korvane installation serving
// submission with STARTTLS, its certificate signed by a test CA.

class RelayDeliveryTest : public OutboundTest {
protected:
    static void SetUpTestSuite() {
        resolver_ = new Resolver();
        certs_ = new BaseDir();
        // The relay's CA and certificate (for relay.outbound.test only), and
        // a CA that signed nothing the relay presents.
        const std::string d = "cd '" + certs_->path() + "' && ";
        certsMade_ =
            Shell("(" + d + "for ca in ca other-ca; do openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                      "-nodes -days 7 -subj /CN=$ca.test -keyout $ca.key -out $ca.crt || exit 1; done && "
                      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
                      "/CN=relay.outbound.test -keyout relay.key -out relay.csr && "
                      "printf 'subjectAltName=DNS:relay.outbound.test\\n' > relay.ext && "
                      "openssl x509 -req -in relay.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 7 "
                      "-extfile relay.ext -out relay.crt) >/dev/null 2>&1") == 0;
    }
    static void TearDownTestSuite() {
        delete certs_;
        delete resolver_;
        certs_ = nullptr;
        resolver_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(resolver_->started) << resolver_->log;
        ASSERT_TRUE(certsMade_);
        OutboundTest::SetUp();

        relay_ = std::make_unique<ServerEnv>("relay");
        relayQueue_ = relay_->base.File("queue");
        Shell("mkdir -p '" + relayQueue_ + "' '" + relay_->base.File("tls") + "' && cd '" + relayQueue_ +
              "' && mkdir 0 1 2 3 4 5 6 7 8 9 A B C D E F && cp '" + certs_->File("relay.key") + "' '" +
              relay_->base.File("tls/server.key") + "' && cp '" + certs_->File("relay.crt") + "' '" +
              relay_->base.File("tls/server.cert") + "'");
        relay_->WriteConfig({"queue_dir=" + relayQueue_});
        relay_->db.Exec("UPDATE vq60_prefs SET vqmta_host='relay.outbound.test'; "
                        "UPDATE vq60_krv_prefs SET smtp_auth_enabled=1, smtp_error_delay=0, loglevel=7");
        relayServer_ = std::make_unique<Daemon>(
            InNamespace(resolver_->ResolvConf(),
                        {"--listen", "submission=" + kRelayAddress + ":" + std::to_string(kRelayPort)}),
            relay_->base.path(), std::map<std::string, std::string>{}, "/usr/bin/unshare");
        ASSERT_TRUE(WaitFor([&] {
            return Capture("ss -Hltn 'src " + kRelayAddress + ":" + std::to_string(kRelayPort) + "'")
                       .find("LISTEN") != std::string::npos;
        })) << FileText(relayServer_->errFile());

        Exec("UPDATE vq60_krv_prefs SET outbound_target=1, outbound_smtp_relay_host='relay.outbound.test', "
             "outbound_smtp_relay_port=" + std::to_string(kRelayPort) + ", outbound_smtp_relay_auth=1, "
             "outbound_smtp_relay_user='user@example.test', outbound_smtp_relay_pass='secret', "
             "outbound_smtp_usetls=1");
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "relay log:\n" << RelayLog();
        OutboundTest::TearDown();
    }

    std::string RelayLog() {
        return relay_->db.Scalar("SELECT GROUP_CONCAT(szEntry ORDER BY id SEPARATOR '\\n') FROM vq60_krv_logs");
    }
    std::string RelayLogCount(const std::string &like) {
        return relay_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE '" + like + "'");
    }

    std::unique_ptr<ServerEnv> relay_;
    std::string relayQueue_;
    std::unique_ptr<Daemon> relayServer_;

    static Resolver *resolver_;
    static BaseDir *certs_;
    static bool certsMade_;
};

Resolver *RelayDeliveryTest::resolver_ = nullptr;
BaseDir *RelayDeliveryTest::certs_ = nullptr;
bool RelayDeliveryTest::certsMade_ = false;

TEST_F(RelayDeliveryTest, CredentialsGoOnlyToAVerifiedRelay) {
    // Each way the relay cannot be verified: the entry stays queued with a
    // temporary failure, and the relay never sees AUTH.
    struct Case {
        const char *what;
        std::string caFile;  // empty: none configured (system trust store)
        const char *host;
        bool relayTLS;  // the relay offers STARTTLS
    };
    const Case refused[] = {
        {"no CA file", "", "relay.outbound.test", true},
        {"a CA that did not sign it", certs_->File("other-ca.crt"), "relay.outbound.test", true},
        {"a name the certificate does not carry", certs_->File("ca.crt"), "relay-alias.outbound.test", true},
        {"no STARTTLS at the relay", certs_->File("ca.crt"), "relay.outbound.test", false},
    };
    const std::string relayCert = relay_->base.File("tls/server.cert");
    int id = 200, handshakes = 0;
    for (const Case &c : refused) {
        SCOPED_TRACE(c.what);
        ++id;
        std::vector<std::string> config = {"queue_dir=" + queue_};
        if (!c.caFile.empty()) config.push_back("outbound_smtp_relay_ca_file=" + c.caFile);
        env_->WriteConfig(config);
        Exec("UPDATE vq60_krv_prefs SET outbound_smtp_relay_host='" + std::string(c.host) + "'");
        // Without its certificate file the relay's sessions offer no STARTTLS.
        if (!c.relayTLS) Shell("mv '" + relayCert + "' '" + relayCert + ".off'");
        Enqueue(id, "user@example.test", "rcpt@far.test", Message("m" + std::to_string(id), "rcpt@far.test"));
        StartDaemon(resolver_->ResolvConf());
        ASSERT_TRUE(WaitFor([&] { return Settled({id}); }, 20000)) << Queue();
        EXPECT_EQ(daemon_->Stop(), 0);
        if (!c.relayTLS) Shell("mv '" + relayCert + ".off' '" + relayCert + "'");

        const std::string failed = FailedStatus(id);
        EXPECT_EQ(failed.substr(0, 4), "0|2|") << failed;
        // It got as far as the relay, and no further than its handshake.
        EXPECT_EQ(RelayLogCount("%] Connected"), std::to_string(id - 200)) << RelayLog();
        if (c.relayTLS) ++handshakes;
        EXPECT_EQ(RelayLogCount("%] STARTTLS"), std::to_string(handshakes)) << RelayLog();
        EXPECT_EQ(RelayLogCount("%AUTH%"), "0") << RelayLog();
        EXPECT_EQ(relay_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_queue"), "0");
        Exec("DELETE FROM vq60_krv_queue");
    }
    EXPECT_EQ(relay_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_failban"), "0");

    // Verified with the test CA: delivered with AUTH into the relay's queue.
    env_->WriteConfig({"queue_dir=" + queue_, "outbound_smtp_relay_ca_file=" + certs_->File("ca.crt")});
    Exec("UPDATE vq60_krv_prefs SET outbound_smtp_relay_host='relay.outbound.test'");
    const std::string message = Message("m210", "rcpt@far.test");
    Enqueue(210, "user@example.test", "rcpt@far.test", message);
    StartDaemon(resolver_->ResolvConf());
    ASSERT_TRUE(WaitFor([&] { return Settled({210}); }, 20000)) << Queue();
    EXPECT_EQ(DeliveredStatus(210), "Delivered to relay server relay.outbound.test (using TLS).") << Queue();
    EXPECT_EQ(RelayLogCount("%Logged in as user@example.test%"), "1") << RelayLog();

    const std::string relayed = relay_->db.Scalar(
        "SELECT CONCAT(id,'|',type,'|',`from`,'|',`to`) FROM vq60_krv_queue WHERE `to`='rcpt@far.test'");
    ASSERT_NE(relayed, "") << RelayLog();
    const int relayedId = std::stoi(relayed.substr(0, relayed.find('|')));
    EXPECT_EQ(relayed.substr(relayed.find('|')), "|1|user@example.test|rcpt@far.test");
    // The relay's queue file: its own Received header, then the message.
    const std::string hex = Hex8(relayedId);
    const std::string stored = FileText(relayQueue_ + "/" + hex.substr(7) + "/" + hex);
    ASSERT_GE(stored.size(), message.size());
    EXPECT_EQ(stored.substr(stored.size() - message.size()), message);
    EXPECT_EQ(stored.rfind("Received: ", 0), 0u) << stored.substr(0, 200);
    EXPECT_EQ(daemon_->Stop(), 0);
}

// ---------------------------------------------------------------------
// Through a sendmail-compatible program.


class SendmailDeliveryTest : public OutboundTest {};

TEST_F(SendmailDeliveryTest, ArgumentsAndMessageReachTheProgramUnchanged) {
    const std::string record = env_->base.File("sendmail");
    Shell("mkdir -p '" + record + "'");
    Exec("UPDATE vq60_krv_prefs SET outbound_target=0, outbound_sendmail_path='" + kSupport +
         "/sendmail_standin.py'");
    // A sender a shell would take apart; a recipient the program refuses
    // (for now: exit status 75).
    const std::string sender = "o'neil $(touch x) \"q\"+$HOME@sender.test";
    const std::string message = Message("m301", "rcpt@far.test");
    Enqueue(301, sender, "rcpt@far.test", message);
    Enqueue(302, "user@example.test", "rcpt@tempfail.test", Message("m302", "rcpt@tempfail.test"));

    StartDaemon("", {{"KRV_SENDMAIL_DIR", record}});
    ASSERT_TRUE(WaitFor([&] { return Settled({301, 302}); }, 20000)) << Queue();
    EXPECT_EQ(daemon_->Stop(), 0);

    EXPECT_EQ(DeliveredStatus(301), "Delivered to sendmail.");
    EXPECT_EQ(FailedStatus(302), "0|2|DeliverOutboundToSendmail: Got error exit code from sendmail.|4.3.0");
    // Which call was which: by the recipient, the last argument.
    std::map<std::string, std::string> inputByArgs;
    for (int n = 1; n <= 2; ++n)
        inputByArgs[FileText(record + "/" + std::to_string(n) + ".args")] =
            FileText(record + "/" + std::to_string(n) + ".input");
    const std::string args = std::string("-f\0", 3) + sender + std::string("\0--\0rcpt@far.test\0", 18);
    ASSERT_EQ(inputByArgs.count(args), 1u) << "arguments seen: " << inputByArgs.begin()->first;
    // LF line ends, nothing else changed (no dot-stuffing).
    EXPECT_EQ(inputByArgs[args], WithoutCR(message));
}

}  // namespace

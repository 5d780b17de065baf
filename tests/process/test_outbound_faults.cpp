// The queue daemon's outbound delivery against receiving servers that
// misbehave: temporary and permanent refusals at each step, a connection
// dropped after the message was sent, a server that stops answering, one
// that answers the end of data late; the
// bounces that permanent failures send back (read by POP3 from the local
// sender's mailbox), and the reuse of one connection for several messages
// to a domain.
//
// Every receiving server is tests/support/fault_mx.py on port 25 of an
// address of its own (127.0.6.N is the only MX of dN.faults.test in the
// private resolver of tests/support/dns_server.sh).  Each test uses its own
// domains and its own resolver address, so the tests may run side by side.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "server_env.h"

using namespace krvtest;

namespace {

const std::string kSupport = KRV_SOURCE_DIR "/tests/support";

std::string Hex8(int id) {
    char text[16];
    snprintf(text, sizeof text, "%08X", static_cast<unsigned>(id));
    return text;
}

std::string Domain(int n) { return "d" + std::to_string(n) + ".faults.test"; }
std::string MXHost(int n) { return "mx" + std::to_string(n) + ".faults.test"; }

int CountOf(const std::string &text, const std::string &part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// A scripted receiving server for domain dN (fault_mx.py) in a directory of
// its own; killed when the object goes.
class FaultMX {
public:
    explicit FaultMX(int n, const std::string &rules = "{}") {
        SetRules(rules);
        peer_ = std::make_unique<Daemon>(
            std::vector<std::string>{kSupport + "/fault_mx.py", "127.0.6." + std::to_string(n), dir_.path()},
            dir_.path(), std::map<std::string, std::string>{}, "/usr/bin/python3");
        started_ = WaitFor([&] { return !FileText(dir_.File("ready")).empty(); }, 5000);
    }
    bool started() const { return started_; }
    std::string output() const { return FileText(peer_->errFile()); }

    // Replaces the rules at once (rename over the old file).
    void SetRules(const std::string &json) {
        dir_.WriteFile("rules.new", json);
        Shell("mv '" + dir_.File("rules.new") + "' '" + dir_.File("rules.json") + "'");
    }
    std::string Events() const { return FileText(dir_.File("events.log")); }
    // Events whose text (after the connection number) starts with `what`.
    int Count(const std::string &what) const { return CountOf("\n" + Events(), " " + what); }
    // The accepted messages whose text contains `part`.
    std::vector<std::string> Messages(const std::string &part = "") const {
        std::vector<std::string> found;
        for (int i = 1;; ++i) {
            const std::string file = dir_.File("message-" + std::to_string(i) + ".eml");
            if (access(file.c_str(), F_OK) != 0) break;
            std::string text = FileText(file);
            if (text.find(part) != std::string::npos) found.push_back(text);
        }
        return found;
    }

private:
    BaseDir dir_;
    std::unique_ptr<Daemon> peer_;
    bool started_ = false;
};

// A Korvane installation whose queue daemon delivers by MX with a private
// resolver at 127.0.6.<resolverHost>.
class OutboundFaultTest : public ::testing::Test {
protected:
    void StartResolver(int resolverHost) {
        resolverStarted_ = Shell(kSupport + "/dns_server.sh start '" + dns_.File("dns") + "' 127.0.6." +
                                 std::to_string(resolverHost) + " >'" + dns_.File("start.log") + "' 2>&1") == 0;
        ASSERT_TRUE(resolverStarted_) << FileText(dns_.File("start.log"));
    }
    void SetUp() override {
        env_ = std::make_unique<ServerEnv>("outfaults");
        queue_ = env_->base.File("queue");
        Shell("mkdir -p '" + queue_ + "' '" + env_->base.File("data") + "' && cd '" + queue_ +
              "' && mkdir 0 1 2 3 4 5 6 7 8 9 A B C D E F");
        env_->WriteConfig({"queue_dir=" + queue_});
        Exec("DROP TABLE vq60_blobstate; "
             "UPDATE vq60_prefs SET selffolder='" KRV_SOURCE_DIR "/webmail-standin/', datafolder='" +
             env_->base.File("data/") +
             "'; "
             "UPDATE vq60_krv_prefs SET smtp_error_delay=0, php_path='/usr/bin/php', queue_interval=1, "
             "  queue_retry=3600, queue_timeout=2, queue_threads=2, queue_maxthreads=4, loglevel=15, "
             "  outbound_target=2, outbound_smtp_usetls=0, outbound_smtp_usedane=0, outbound_smtp_usednssec=0");
        env_->base.WriteFile("pipe.ini", "db_host = localhost\ndb_socket = \"" + env_->db.socket +
                                             "\"\ndb_user = " + env_->db.user + "\ndb_password = \"" +
                                             env_->db.password + "\"\ndb_name = " + env_->db.name + "\n");
    }
    void TearDown() override {
        if (HasFailure() && daemon_) std::cerr << "daemon output:\n" << FileText(daemon_->errFile());
        daemon_.reset();
        if (resolverStarted_) Shell(kSupport + "/dns_server.sh stop '" + dns_.File("dns") + "'");
    }

    std::string Scalar(const std::string &sql) { return env_->db.Scalar(sql); }
    void Exec(const std::string &sql) { env_->db.Exec(sql); }

    // The queue daemon in a mount namespace whose /etc/resolv.conf names the
    // private resolver.
    void StartDaemon() {
        daemon_ = std::make_unique<Daemon>(
            std::vector<std::string>{"--mount", "sh", "-c", "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                                     dns_.File("dns/resolv.conf"), KRV_EXE, "--msgqueue"},
            env_->base.path(), std::map<std::string, std::string>{{"KRV_PIPE_CONFIG", env_->base.File("pipe.ini")}},
            "/usr/bin/unshare");
    }

    // A ready outbound entry whose queue file is a small message with
    // `subject`.
    void Enqueue(int id, const std::string &from, const std::string &to, const std::string &subject) {
        const std::string content = "From: <" + from + ">\r\nTo: <" + to + ">\r\nSubject: " + subject +
                                    "\r\n\r\nBody of " + subject + ".\r\n.a line with a leading dot\r\n";
        const std::string hex = Hex8(id);
        env_->base.WriteFile("queue/" + hex.substr(7) + "/" + hex, content);
        Exec("INSERT INTO vq60_krv_queue(id,active,type,date,size,`from`,`to`,to_domain) VALUES (" +
             std::to_string(id) + ",0,1,UNIX_TIMESTAMP()," + std::to_string(content.size()) + ",'" + from + "','" +
             to + "','" + to.substr(to.find('@') + 1) + "')");
    }
    // Wakes the daemon as the SMTP server does after enqueueing.
    void Wake() { Shell("touch '" + queue_ + "/state'"); }
    int QueueSize() { return std::stoi(Scalar("SELECT COUNT(*) FROM vq60_krv_queue")); }
    std::string Queue() {
        return Scalar("SELECT GROUP_CONCAT(CONCAT(id,' `',`from`,'` ',attempts,' ',last_status_info) "
                      "SEPARATOR '\\n') FROM vq60_krv_queue");
    }
    std::string Logged(const std::string &like) {
        return Scalar("SELECT szEntry FROM vq60_krv_logs WHERE szEntry LIKE '" + like + "' ORDER BY id LIMIT 1");
    }

    BaseDir dns_;
    bool resolverStarted_ = false;
    std::unique_ptr<ServerEnv> env_;
    std::string queue_;
    std::unique_ptr<Daemon> daemon_;
};

// One entry per fault, each for a domain (dN) of its own.
struct Fault {
    const char *name;
    int domain;
    const char *rules;
    int status;              // 2 temporary (stays queued), 3 permanent (bounced)
    const char *text;        // after "<mx host>: "
    const char *code;
    const char *diagnostic;  // the remote reply, "" when there was none
};

const Fault kFaults[] = {
    {"greeting 421", 1, R"({"greeting": "421 4.3.2 Service not available"})", 2,
     "Temporary server error (init).\r\nServer answered: \"421 4.3.2 Service not available\"", "4.0.0",
     "smtp; 421 4.3.2 Service not available\r\n"},
    {"greeting 554", 2, R"({"greeting": "554 5.3.2 No service for you"})", 3,
     "Fatal server error (init).\r\nServer answered: \"554 5.3.2 No service for you\"", "5.0.0",
     "smtp; 554 5.3.2 No service for you\r\n"},
    {"MAIL 451", 3, R"({"mail": "451 4.3.0 Sender check failed, try later"})", 2,
     "Server temporarily rejected return path.\r\nServer answered: \"451 4.3.0 Sender check failed, try later\"",
     "4.0.0", "smtp; 451 4.3.0 Sender check failed, try later\r\n"},
    // A reply of two lines is read whole.
    {"RCPT 450", 4, R"({"rcpt": "450-4.2.1 Mailbox busy\n450 4.2.1 Come back later"})", 2,
     "Server temporarily rejected recipient.\r\nServer answered: \"450-4.2.1 Mailbox busy\r\n450 4.2.1 Come back "
     "later\"",
     "4.0.0", "smtp; 450-4.2.1 Mailbox busy\r\n450 4.2.1 Come back later\r\n"},
    {"RCPT 550", 5, R"({"rcpt": {"r5@d5.faults.test": "550 5.1.1 No such user"}})", 3,
     "Server rejected recipient.\r\nServer answered: \"550 5.1.1 No such user\"", "5.0.0",
     "smtp; 550 5.1.1 No such user\r\n"},
    {"end of data 451", 6, R"({"eod": "451 4.3.0 Queue full"})", 2,
     "Server temporarily rejected message.\r\nServer answered: \"451 4.3.0 Queue full\"", "4.0.0",
     "smtp; 451 4.3.0 Queue full\r\n"},
    {"end of data 554", 7, R"({"eod": "554 5.7.1 Message refused"})", 3,
     "Server rejected message.\r\nServer answered: \"554 5.7.1 Message refused\"", "5.0.0",
     "smtp; 554 5.7.1 Message refused\r\n"},
    // The receiver may have the message: marked so that it is tried again
    // before it is ever bounced.
    {"dropped after DATA", 8, R"({"eod": "drop"})", 2, "Failed to read SMTP response.", "4.4.2",
     "X-Korvane; no reply to the end of data: Failed to read SMTP response."},
    {"no answer to RCPT", 9, R"({"rcpt": "stall"})", 2, "Failed to read SMTP response: Socket read timeout",
     "4.4.2", ""},
};

}  // namespace

TEST_F(OutboundFaultTest, EachFaultGivesItsStatusTextAndCode) {
    StartResolver(201);
    std::vector<std::unique_ptr<FaultMX>> peers;
    for (const Fault &f : kFaults) {
        peers.push_back(std::make_unique<FaultMX>(f.domain, f.rules));
        ASSERT_TRUE(peers.back()->started()) << f.name << "\n" << peers.back()->output();
        const std::string n = std::to_string(f.domain);
        // Bounces go to d10, where nothing listens: they stay queued.
        Enqueue(100 + f.domain, "s" + n + "@" + Domain(10), "r" + n + "@" + Domain(f.domain), "fault " + n);
    }
    StartDaemon();
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const Fault &f : kFaults) {
                const std::string id = std::to_string(100 + f.domain);
                if (Scalar("SELECT COUNT(*) FROM vq60_krv_queue WHERE id=" + id + " AND attempts=0") != "0")
                    return false;
            }
            return true;
        },
        30000))
        << Queue();

    for (const Fault &f : kFaults) {
        SCOPED_TRACE(f.name);
        const std::string id = std::to_string(100 + f.domain);
        const std::string n = std::to_string(f.domain);
        const std::string info = MXHost(f.domain) + ": " + f.text;
        if (f.status == 2) {
            EXPECT_EQ(Scalar("SELECT CONCAT_WS('|',active,attempts,last_status,last_status_info,last_status_code,"
                             "last_diagnostic_code) FROM vq60_krv_queue WHERE id=" + id),
                      std::string("0|1|2|") + info + "|" + f.code + "|" + f.diagnostic);
            EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vq60_krv_queue WHERE `from`='' AND `to`='s" + n + "@" +
                             Domain(10) + "'"),
                      "0");
            continue;
        }
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vq60_krv_queue WHERE id=" + id), "0");
        EXPECT_NE(Logged("%Fatal error while processing queue message " + Hex8(100 + f.domain) + " (" + id +
                         "; type: 1; status: 3)%; bounced"),
                  "");
        // One bounce to the sender, telling the recipient, the code and the reply.
        const std::string bounces = Scalar("SELECT GROUP_CONCAT(id) FROM vq60_krv_queue WHERE `from`='' AND `to`='s" +
                                           n + "@" + Domain(10) + "'");
        ASSERT_NE(bounces, "NULL");
        ASSERT_EQ(bounces.find(','), std::string::npos) << "more than one bounce";
        const std::string bounce = FileText(env_->base.File("queue/" + Hex8(std::stoi(bounces)).substr(7) + "/" +
                                                            Hex8(std::stoi(bounces))));
        EXPECT_NE(bounce.find("Final-Recipient: rfc822; r" + n + "@" + Domain(f.domain) + "\r\n"), std::string::npos)
            << bounce;
        EXPECT_NE(bounce.find(std::string("Status: ") + f.code + "\r\n"), std::string::npos) << bounce;
        EXPECT_NE(bounce.find(std::string("Diagnostic-Code: ") + f.diagnostic), std::string::npos) << bounce;
        EXPECT_NE(bounce.find("Subject: fault " + n + "\r\n"), std::string::npos) << "original not attached";
    }
    // Nothing reached a mailbox of the faulty servers.
    for (const auto &peer : peers) EXPECT_EQ(peer->Count("message "), 0) << peer->Events();
}

TEST_F(OutboundFaultTest, ConnectionDroppedAfterDataIsRetriedAndDeliveredOnce) {
    StartResolver(202);
    Exec("UPDATE vq60_krv_prefs SET queue_retry=1");
    FaultMX mx(11, R"({"eod": "drop"})");
    ASSERT_TRUE(mx.started()) << mx.output();
    for (int i = 1; i <= 3; ++i)
        Enqueue(200 + i, "sender@example.test", "r" + std::to_string(i) + "@" + Domain(11), "dropped " + std::to_string(i));
    StartDaemon();
    // Every message was sent whole and the connection dropped before the reply.
    ASSERT_TRUE(WaitFor([&] { return Scalar("SELECT COUNT(*) FROM vq60_krv_queue WHERE attempts>0") == "3"; }))
        << Queue();
    EXPECT_GE(mx.Count("eod drop"), 3);
    EXPECT_EQ(mx.Count("message "), 0);
    for (int i = 1; i <= 3; ++i)
        EXPECT_NE(Logged("%(Temporarily) failed to deliver queue message " + Hex8(200 + i) + " (" +
                         std::to_string(200 + i) + "; type: 1; status: 2; " + MXHost(11) +
                         ": Failed to read SMTP response.)%"),
                  "")
            << i;

    mx.SetRules("{}");
    ASSERT_TRUE(WaitFor([&] { return QueueSize() == 0; }, 60000)) << Queue();
    // Each message exactly once, as it was queued.
    EXPECT_EQ(mx.Count("message "), 3) << mx.Events();
    for (int i = 1; i <= 3; ++i) {
        const std::string subject = "dropped " + std::to_string(i);
        const auto copies = mx.Messages("Subject: " + subject + "\r\n");
        ASSERT_EQ(copies.size(), 1u) << subject;
        EXPECT_EQ(copies[0], "From: <sender@example.test>\r\nTo: <r" + std::to_string(i) + "@" + Domain(11) +
                                 ">\r\nSubject: " + subject + "\r\n\r\nBody of " + subject +
                                 ".\r\n.a line with a leading dot\r\n");
        EXPECT_NE(Logged("%(" + std::to_string(200 + i) + "; type: 1) processed successfuly: Delivered to " +
                         MXHost(11) + ".%"),
                  "");
    }
    EXPECT_EQ(Capture("find '" + queue_ + "' -type f ! -name state | wc -l"), "0\n");
}

TEST_F(OutboundFaultTest, RefusedRecipientBouncesOnceToTheLocalSendersMailbox) {
    StartResolver(203);
    const std::string bad = "bad@" + Domain(21), good = "good@" + Domain(21);
    const std::string refusal = "550 5.1.1 <" + bad + ">: Recipient address rejected: User unknown";
    FaultMX mx(21, R"({"rcpt": {")" + bad + R"(": ")" + refusal + R"("}})");
    ASSERT_TRUE(mx.started()) << mx.output();
    Launcher smtp({"--smtp"}, env_->base.path());
    Launcher pop3({"--pop3"}, env_->base.path());
    StartDaemon();

    // user@example.test submits one message for two remote recipients.
    EXPECT_EQ(Capture("python3 -c 'import smtplib; s=smtplib.SMTP(\"127.0.0.1\"," + std::to_string(smtp.port()) +
                      ",local_hostname=\"client.example.test\",timeout=20); s.login(\"user@example.test\",\"secret\"); "
                      "print(s.sendmail(\"user@example.test\",[\"" + good + "\",\"" + bad +
                      "\"],b\"From: user@example.test\\r\\nSubject: quarterly report\\r\\n\\r\\nThe figures.\\r\\n\")); "
                      "s.quit()' 2>&1"),
              "{}\n");
    ASSERT_TRUE(WaitFor([&] {
        return QueueSize() == 0 && Scalar("SELECT COUNT(*) FROM vq60_mails WHERE userid=1") != "0";
    }, 45000)) << Queue();
    usleep(1500000);  // nothing else is on its way

    // The good recipient got the message once; the bad one nothing.
    EXPECT_EQ(mx.Count("message user@example.test " + good + " "), 1) << mx.Events();
    EXPECT_EQ(mx.Count("message "), 1);
    // The sender's mailbox holds exactly one bounce, naming the refused
    // recipient and the remote reply, with the original attached.
    const std::string mailbox = Capture(
        "python3 -c 'import poplib,sys; p=poplib.POP3(\"127.0.0.1\"," + std::to_string(pop3.port()) +
        ",timeout=20); p.user(\"user@example.test\"); p.pass_(\"secret\"); n=p.stat()[0]; print(n); "
        "[sys.stdout.write(b\"\".join(l+b\"\\r\\n\" for l in p.retr(i)[1]).decode(\"latin-1\")) for i in range(1,n+1)]; "
        "p.quit()' 2>&1");
    ASSERT_EQ(mailbox.substr(0, 2), "1\n") << mailbox;
    for (const std::string &part :
         {std::string("Subject: Returned mail: see error report for details\r\n"),
          "   ----- The message was not delivered to the following addresses -----\r\n<" + bad + ">\r\n",
          "Final-Recipient: rfc822; " + bad + "\r\n", std::string("Status: 5.0.0\r\n"),
          "Diagnostic-Code: smtp; " + refusal + "\r\n", "Server answered: \"" + refusal + "\"",
          std::string("Subject: quarterly report\r\n")})
        EXPECT_NE(mailbox.find(part), std::string::npos) << part << "\n" << mailbox;
    EXPECT_EQ(mailbox.find("Final-Recipient: rfc822; " + good), std::string::npos);
}

TEST_F(OutboundFaultTest, BounceThatFailsIsNeverBounced) {
    StartResolver(204);
    // The recipient's server refuses the recipient; the remote sender's
    // server refuses everything, the bounce too.
    FaultMX recipientMX(23, R"({"rcpt": "550 5.1.1 No such user"})");
    FaultMX senderMX(24, R"({"rcpt": "550 5.7.1 Nothing accepted here"})");
    ASSERT_TRUE(recipientMX.started() && senderMX.started());
    Enqueue(300, "someone@" + Domain(24), "nobody@" + Domain(23), "twice refused");
    StartDaemon();
    ASSERT_TRUE(WaitFor([&] { return QueueSize() == 0 && senderMX.Count("rcpt ") > 0; }, 45000)) << Queue();
    sleep(3);  // time for anything that would follow

    EXPECT_EQ(QueueSize(), 0) << Queue();
    EXPECT_EQ(recipientMX.Count("rcpt nobody@" + Domain(23) + " 550"), 1) << recipientMX.Events();
    // The bounce came with the empty sender, was refused, and went no further.
    EXPECT_EQ(senderMX.Count("mail \n"), 1) << senderMX.Events();
    EXPECT_EQ(senderMX.Count("mail "), 1) << senderMX.Events();
    EXPECT_EQ(senderMX.Count("rcpt someone@" + Domain(24) + " 550"), 1);
    const std::string bounced = Logged("%Bounced message 300, bounce queue id: %");
    ASSERT_NE(bounced, "");
    const int bounceId = std::stoi(bounced.substr(bounced.rfind(' ') + 1));
    EXPECT_NE(Logged("%Fatal error while processing queue message " + Hex8(bounceId) + " (" +
                     std::to_string(bounceId) + "; type: 1; status: 3)%; deleted"),
              "");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE '%Bounced message%'"), "1");
}

TEST_F(OutboundFaultTest, MessagesForOneDomainShareOneConnectionUntilItIdles) {
    StartResolver(205);
    // One worker: the messages go one after the other, as one pass hands them out.
    Exec("UPDATE vq60_krv_prefs SET queue_threads=1, queue_maxthreads=1");
    FaultMX a(31), b(32);
    ASSERT_TRUE(a.started() && b.started());
    // The domains take turns, so each message finds the other domain's
    // session idle in the pool beside its own.
    for (int i = 1; i <= 5; ++i)
        Enqueue(400 + i, "sender@example.test", "r" + std::to_string(i) + "@" + Domain(i % 2 ? 31 : 32),
                "batch " + std::to_string(i));
    StartDaemon();
    ASSERT_TRUE(WaitFor([&] { return QueueSize() == 0; }, 30000)) << Queue();
    EXPECT_EQ(a.Count("open "), 1) << a.Events();
    EXPECT_EQ(a.Count("message "), 3);
    EXPECT_EQ(a.Count("rset"), 2);
    EXPECT_EQ(b.Count("open "), 1) << b.Events();
    EXPECT_EQ(b.Count("message "), 2);
    EXPECT_EQ(b.Count("rset"), 1);

    // A later pass within the idle time still uses the open connection.
    Enqueue(406, "sender@example.test", "r6@" + Domain(31), "later");
    Wake();
    ASSERT_TRUE(WaitFor([&] { return QueueSize() == 0; }, 10000)) << Queue();
    const time_t lastUse = time(nullptr);
    EXPECT_EQ(a.Count("open "), 1) << a.Events();
    EXPECT_EQ(a.Count("message "), 4);
    EXPECT_EQ(a.Count("quit"), 0);

    // After 10 idle seconds the daemon says QUIT (at its next pass, which
    // comes within another 10 s); the next message opens a new connection.
    ASSERT_TRUE(WaitFor([&] { return a.Count("quit") == 1; }, 25000)) << a.Events();
    EXPECT_GE(time(nullptr) - lastUse, 9);
    // The peer notes the close just after it answered QUIT.
    EXPECT_TRUE(WaitFor([&] { return a.Count("closed") == 1; }, 5000)) << a.Events();
    Enqueue(407, "sender@example.test", "r7@" + Domain(31), "after idle");
    Wake();
    ASSERT_TRUE(WaitFor([&] { return QueueSize() == 0; }, 10000)) << Queue();
    EXPECT_EQ(a.Count("open "), 2) << a.Events();
    EXPECT_EQ(a.Count("message "), 5);
}

TEST_F(OutboundFaultTest, ReplyArrivingAfterTheTimeoutIsNotTakenForTheNextCommands) {
    StartResolver(206);
    Exec("UPDATE vq60_krv_prefs SET queue_threads=1, queue_maxthreads=1");
    // The reply to the first RCPT comes after the daemon has given up on
    // it; the next message for the domain has its recipient refused.
    FaultMX mx(41, R"({"rcpt": {"slow@d41.faults.test": "late:4:250 2.1.5 Recipient ok",
                                 "refused@d41.faults.test": "550 5.1.1 No such user"}})");
    ASSERT_TRUE(mx.started()) << mx.output();
    Enqueue(501, "sender@" + Domain(10), "slow@" + Domain(41), "slow");
    Enqueue(502, "sender@" + Domain(10), "refused@" + Domain(41), "refused");
    StartDaemon();
    ASSERT_TRUE(WaitFor([&] { return Scalar("SELECT COUNT(*) FROM vq60_krv_queue WHERE id=501 AND attempts>0") == "1" &&
                                     Scalar("SELECT COUNT(*) FROM vq60_krv_queue WHERE id=502") == "0"; },
                        30000))
        << Queue();
    EXPECT_EQ(Scalar("SELECT last_status_info FROM vq60_krv_queue WHERE id=501"),
              MXHost(41) + ": Failed to read SMTP response: Socket read timeout");
    // The refusal is reported as what it was.
    EXPECT_NE(Logged("%(502; type: 1; status: 3): " + MXHost(41) +
                     ": Server rejected recipient.%Server answered: \"550 5.1.1 No such user\"; bounced"),
              "")
        << Scalar("SELECT GROUP_CONCAT(szEntry SEPARATOR '\\n') FROM vq60_krv_logs WHERE szEntry LIKE '%(502;%'") << "\n"
        << mx.Events();
}

// The reply to the end of data has its own limit (600 s unless
// queue_data_timeout says otherwise), well beyond queue_timeout (2 s here):
// a receiver that scans the message for a while gets it once.  The next
// message on that connection has queue_timeout again.
TEST_F(OutboundFaultTest, LateReplyToTheEndOfDataIsAwaited) {
    StartResolver(207);
    Exec("UPDATE vq60_krv_prefs SET queue_threads=1, queue_maxthreads=1");
    FaultMX mx(51, R"({"eod": "late:5:250 2.0.0 Scanned and accepted",
                       "rcpt": {"r2@d51.faults.test": "stall"}})");
    ASSERT_TRUE(mx.started()) << mx.output();
    Enqueue(601, "sender@" + Domain(10), "r1@" + Domain(51), "scanned");
    Enqueue(602, "sender@" + Domain(10), "r2@" + Domain(51), "second");
    StartDaemon();
    ASSERT_TRUE(WaitFor([&] { return Scalar("SELECT GROUP_CONCAT(id,':',attempts) FROM vq60_krv_queue") == "602:1"; },
                        30000))
        << Queue();
    EXPECT_EQ(mx.Count("message "), 1) << mx.Events();
    EXPECT_EQ(mx.Messages("Subject: scanned\r\n").size(), 1u);
    EXPECT_NE(Logged("%(601; type: 1) processed successfuly: Delivered to " + MXHost(51) + ".%"), "");
    EXPECT_EQ(Logged("%Bounced message%"), "");
    EXPECT_EQ(mx.Count("open "), 1) << mx.Events();
    EXPECT_EQ(Scalar("SELECT last_status_info FROM vq60_krv_queue WHERE id=602"),
              MXHost(51) + ": Failed to read SMTP response: Socket read timeout");
}

// Without a reply to the end of data the receiver may have the message: an
// entry past its lifetime is tried once more instead of being bounced, and
// bounced only when that try ends the same way.
TEST_F(OutboundFaultTest, EndOfDataWithoutReplyIsTriedAgainBeforeAnyBounce) {
    StartResolver(208);
    env_->WriteConfig({"queue_dir=" + queue_, "queue_data_timeout=2"});
    Exec("UPDATE vq60_krv_prefs SET queue_retry=3, queue_lifetime=86400");
    const std::string again = "again@" + Domain(52), never = "never@" + Domain(52);
    FaultMX mx(52, R"({"eod": "late:4:250 2.0.0 Accepted at last"})");
    ASSERT_TRUE(mx.started()) << mx.output();
    Enqueue(701, "s1@" + Domain(10), again, "answered on retry");
    Enqueue(702, "s2@" + Domain(10), never, "never answered");
    Exec("UPDATE vq60_krv_queue SET date=UNIX_TIMESTAMP()-7*86400");  // both long expired
    StartDaemon();
    ASSERT_TRUE(WaitFor([&] { return Scalar("SELECT COUNT(*) FROM vq60_krv_queue WHERE attempts=1") == "2"; }, 30000))
        << Queue();
    // Their first end of data went unanswered: kept, not bounced.
    mx.SetRules(R"({"eod": {")" + never + R"(": "late:4:250 2.0.0 Accepted at last"}})");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vq60_krv_queue WHERE `from`=''"), "0") << Queue();
    EXPECT_EQ(Scalar("SELECT CONCAT_WS('|',last_status,last_status_info,last_status_code,last_diagnostic_code) "
                     "FROM vq60_krv_queue WHERE id=701"),
              "2|" + MXHost(52) + ": Failed to read SMTP response: Socket read timeout|4.4.2|X-Korvane; no reply to "
              "the end of data: Failed to read SMTP response: Socket read timeout");

    // The retry of the one is answered; the other's is not, and now it is
    // reported, once, saying that it may have arrived.
    ASSERT_TRUE(WaitFor([&] { return Scalar("SELECT COUNT(*) FROM vq60_krv_queue WHERE id IN (701,702)") == "0"; },
                        30000))
        << Queue();
    EXPECT_NE(Logged("%(701; type: 1) processed successfuly: Delivered to " + MXHost(52) + ".%"), "");
    EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(`to`) FROM vq60_krv_queue WHERE `from`=''"), "s2@" + Domain(10));
    EXPECT_NE(Logged("%Queue message 000002BE (702; type: 1; status: 2; %) not processed after >= 1 day(s) and 2 "
                     "attempt(s); bounced"),
              "");
    const std::string bounce = FileText(queue_ + "/" + [&] {
        const int id = std::stoi(Scalar("SELECT id FROM vq60_krv_queue WHERE `from`=''"));
        return Hex8(id).substr(7) + "/" + Hex8(id);
    }());
    EXPECT_NE(bounce.find("Diagnostic-Code: X-Korvane; no reply to the end of data: Failed to read SMTP response: "
                          "Socket read timeout\r\n"),
              std::string::npos)
        << bounce;
    // The receiver got the answered one twice: late the first time, then on
    // the retry.  A duplicate, never a false bounce.
    EXPECT_EQ(mx.Messages("Subject: answered on retry\r\n").size(), 2u) << mx.Events();
}

// Push notifications through a real queue daemon: APNS_NOTIFY on the
// control port, the dispatcher's TLS connection with a client certificate
// to a stand-in push service (which checks every frame), the payload's
// JSON escaping, a rejected notification dropped while those sent after it
// go out again on a new connection, and a device token that is not hex
// dropped without disturbing the others; a service that takes the
// connection but never shakes hands is given up after the timeout.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "control/apns.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/unique_fd.h"
#include "core/utils.h"
#include "dialog.h"
#include "harness.h"
#include "net/socket.h"
#include "server_env.h"

using namespace krvtest;

namespace {

// Subscriptions 1 to 4 and 7 carry these tokens; kTokenB mixes digits and letters, and kTokenD is
// shared by subscriptions 4 and 7, so the service's log must tell them apart by notification
// number.
const std::string kTokenA(64, 'a');
const std::string kTokenB = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kTokenC(64, 'c');
const std::string kTokenD(64, 'd');

class PushTest : public ::testing::Test {
protected:
    void SetUp() override {
        // SetUp runs before every test, so each test gets its own environment, certificates,
        // subscriptions and daemons.
        env_ = std::make_unique<ServerEnv>("push");
        certs_ = env_->base.File("certs");
        // A private CA, the service's certificate for "localhost" and the
        // daemon's client certificate, whose UID is the push topic.
        ASSERT_EQ(Shell("(mkdir -p '" + certs_ + "' && cd '" + certs_ +
                        "' && printf 'subjectAltName=DNS:localhost\\n' > san.ext && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key "
                        "-out ca.pem && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key "
                        "-out server.csr && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
                        "-CAcreateserial -days 2 -extfile san.ext -out server.pem "
                        "&& openssl req -newkey rsa:2048 -nodes -subj '/UID=com.example.mail.test/CN=push' "
                        "-keyout client.key -out client.csr && openssl x509 -req -in client.csr -CA ca.pem -CAkey "
                        "ca.key -CAcreateserial -days 2 -out client.pem) >/dev/null 2>&1"),
                  0);
        env_->WriteConfig({"queue_dir=" + env_->base.File("queue")});
        Shell("mkdir -p '" + env_->base.File("queue") + "'");
        // control_port starts at 0 so Start can tell when the daemon has published the port it
        // listens on; subscriptions 5 and 6 have tokens that are too short or not hex, and 7 has a
        // different account id to test the payload.
        env_->db.Exec("UPDATE vq60_krv_prefs SET loglevel=15, control_port=0, apns_enable=1,"
                      " apns_host='localhost', apns_certificate='" + FileText(certs_ + "/client.pem") +
                      "', apns_privatekey='" + FileText(certs_ + "/client.key") + "';"
                      "INSERT INTO vq60_krv_apns_subscription(subscriptionid,userid,account_id,device_token,"
                      "subtopic) VALUES (1,1,'acc\"1','" + kTokenA + "','com.apple.mobilemail'),"
                      "(2,1,'acc\"1','" + kTokenB + "','com.apple.mobilemail'),"
                      "(3,1,'acc\"1','" + kTokenC + "','com.apple.mobilemail'),"
                      "(4,1,'acc\"1','" + kTokenD + "','com.apple.mobilemail'),"
                      "(5,1,'x','abc','com.apple.mobilemail'),(6,1,'x','zz" + kTokenA.substr(2) +
                      "','com.apple.mobilemail'),(7,1,'ok','" + kTokenD + "','com.apple.mobilemail')");
    }
    // The service (rejecting `reject`, 0 for none; "drop:N" drops the
    // connection after N), then the daemon.
    void Start(int reject, const std::string &mode = "") {
        // The service appends one line per frame it accepts; the tests compare these lines
        // exactly.
        log_ = env_->base.File("push.log");
        const std::string portFile = env_->base.File("push.port");
        std::vector<std::string> args{KRV_SOURCE_DIR "/tests/support/push_service.py", certs_, portFile, log_};
        // The reject number and the mode are added only when given, so the service sees no extra
        // arguments in the plain case.
        if (reject) args.push_back(std::to_string(reject));
        if (!mode.empty()) args.push_back(mode);
        service_ = std::make_unique<Daemon>(args, env_->base.path(), std::map<std::string, std::string>{},
                                            "/usr/bin/python3");
        // The service writes its chosen port to portFile; the port must be in the prefs before the
        // daemon is started, so this wait comes first.
        ASSERT_TRUE(WaitFor([&] { return !FileText(portFile).empty(); }));
        env_->db.Exec("UPDATE vq60_krv_prefs SET apns_port=" + FileText(portFile));
        // SSL_CERT_FILE points OpenSSL at the private CA, so the daemon can verify the service's
        // certificate for "localhost".
        daemon_ = std::make_unique<Daemon>(std::vector<std::string>{"--msgqueue"}, env_->base.path(),
                                           std::map<std::string, std::string>{{"SSL_CERT_FILE", certs_ + "/ca.pem"}});
        ASSERT_TRUE(WaitFor([&] { return env_->db.Scalar("SELECT control_port FROM vq60_krv_prefs") != "0"; }));
    }
    // APNS_NOTIFY for each subscription on one connection; the replies.
    std::string Notify(const std::vector<int> &subscriptions) {
        // Connects to the control port the daemon wrote into the prefs.
        Core::Socket s("127.0.0.1", std::stoi(env_->db.Scalar("SELECT control_port FROM vq60_krv_prefs")), 10,
                       false);
        char line[512];
        s.Write(("AUTH " + env_->db.Scalar("SELECT control_secret FROM vq60_krv_prefs") + "\r\n").c_str());
        s.ReadLine(line, sizeof(line));
        std::string replies;
        for (int subscription : subscriptions) {
            s.Write(("APNS_NOTIFY " + std::to_string(subscription) + "\r\n").c_str());
            // A failed read appends nothing, so a missing reply shortens the string and the
            // caller's comparison fails.
            replies += s.ReadLine(line, sizeof(line)) ? line : "";
        }
        return replies;
    }
    // `like` is placed inside a LIKE pattern, so callers may embed % wildcards; the count comes
    // back as a string.
    std::string Logged(const std::string &like) {
        return env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE '%" + like + "%'");
    }

    std::unique_ptr<ServerEnv> env_;
    std::string certs_, log_;
    std::unique_ptr<Daemon> service_, daemon_;
};

}  // namespace

TEST_F(PushTest, NotificationsReachTheServiceAndInvalidTokensAreDropped) {
    // No rejection and no dropped connection.
    Start(0);
    // All three replies are +OK, even for the two invalid tokens; those are dropped later by the
    // dispatcher.
    EXPECT_EQ(Notify({5, 6, 7}), "+OK\r\n+OK\r\n+OK\r\n");
    // Waiting for subscription 7's frame before sending the rest makes it notification 1, so the
    // log order below is fixed.
    EXPECT_TRUE(WaitFor([&] { return TextLines(FileText(log_)).size() >= 1; }));
    EXPECT_EQ(Notify({1, 2, 3, 4}), "+OK\r\n+OK\r\n+OK\r\n+OK\r\n");
    ASSERT_TRUE(WaitFor([&] { return TextLines(FileText(log_)).size() >= 5; })) << FileText(log_);
    // The account id acc"1 must appear with its quote escaped as \" in the JSON.
    const std::string payload = "{\"aps\":{\"account-id\":\"acc\\\"1\"}}";
    // Only subscription 7 and subscriptions 1 to 4 appear, numbered 1 to 5 on one connection; 5
    // and 6 produce no frame.
    EXPECT_EQ(FileText(log_), "1 1 0 " + kTokenD + " {\"aps\":{\"account-id\":\"ok\"}}\n"
                              "1 2 0 " + kTokenA + " " + payload + "\n"
                              "1 3 0 " + kTokenB + " " + payload + "\n"
                              "1 4 0 " + kTokenC + " " + payload + "\n"
                              "1 5 0 " + kTokenD + " " + payload + "\n");
    EXPECT_EQ(daemon_->Stop(), 0);
    // The log table is checked only after Stop, once the daemon has exited with status 0.
    EXPECT_EQ(Logged("Dropping push notification for invalid device token <abc>"), "1");
    EXPECT_EQ(Logged("Dropping push notification for invalid device token <zz%"), "1");
    EXPECT_EQ(Logged("Sent push notification #5 to device <" + kTokenD + ">%"), "1");
}

TEST_F(PushTest, ARejectedNotificationIsDroppedAndLaterOnesAreSentAgain) {
    // The service rejects notification 2.
    Start(2);
    EXPECT_EQ(Notify({1, 2, 3, 4}), "+OK\r\n+OK\r\n+OK\r\n+OK\r\n");
    // 1 and 2 on the first connection; 3 and 4 reach the service on a later
    // one (whether or not they went out before the rejection was read).
    ASSERT_TRUE(WaitFor(
        [&] {
            std::set<std::string> later;
            for (const std::string &line : TextLines(FileText(log_)))
                if (line.rfind("1 ", 0) != 0) later.insert(line.substr(line.find(' ') + 1, 1));
            return later == std::set<std::string>{"3", "4"};
        },
        15000))
        << FileText(log_);
    const std::vector<std::string> lines = TextLines(FileText(log_));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0].substr(0, 6), "1 1 0 ");
    EXPECT_EQ(lines[1].substr(0, 6), "1 2 0 ");
    // The rejected notification 2 must never be sent again on a later connection.
    for (size_t i = 2; i < lines.size(); ++i) EXPECT_EQ(lines[i].find(" 2 0 "), std::string::npos) << lines[i];
    EXPECT_EQ(daemon_->Stop(), 0);
    EXPECT_EQ(Logged("APNS service rejected push notification #2 with status 8, re-enqueueing and re-connecting"),
              "1");
}

TEST_F(PushTest, ADroppedConnectionIsOpenedAgainForLaterNotifications) {
    // The service drops its connection after the first frame.
    Start(0, "drop:1");
    EXPECT_EQ(Notify({1}), "+OK\r\n");
    ASSERT_TRUE(WaitFor([&] { return !FileText(log_).empty(); }));
    // Waiting for the logged re-connect makes notification 2 go out on a new connection, which the
    // service logs with a first field of 2.
    EXPECT_TRUE(WaitFor([&] { return Logged("APNS connection error 255, re-connecting") == "1"; }));
    EXPECT_EQ(Notify({2}), "+OK\r\n");
    ASSERT_TRUE(WaitFor([&] { return TextLines(FileText(log_)).size() >= 2; }, 15000)) << FileText(log_);
    EXPECT_EQ(FileText(log_), "1 1 0 " + kTokenA + " {\"aps\":{\"account-id\":\"acc\\\"1\"}}\n"
                              "2 2 0 " + kTokenB + " {\"aps\":{\"account-id\":\"acc\\\"1\"}}\n");
    EXPECT_EQ(daemon_->Stop(), 0);
}

// The whole path: a phone registers over IMAP, a message comes in by SMTP,
// the queue daemon delivers it through the delivery script, which asks the
// control port to notify the device registered for the inbox; the
// dispatcher sends it.
TEST_F(PushTest, NewMailForARegisteredUserReachesTheDevice) {
    const std::string queue = env_->base.File("queue");
    // The queue directory gets sixteen subdirectories named 0 to F.
    Shell("mkdir -p '" + env_->base.File("data") + "' && cd '" + queue + "' && mkdir 0 1 2 3 4 5 6 7 8 9 A B C D E F");
    env_->base.WriteFile("pipe.ini", "db_host = localhost\ndb_socket = \"" + env_->db.socket + "\"\ndb_user = " +
                                         env_->db.user + "\ndb_password = \"" + env_->db.password +
                                         "\"\ndb_name = " + env_->db.name + "\n");
    // The delivery script finds its database settings through this variable; it is unset only
    // after delivery has been seen.
    setenv("KRV_PIPE_CONFIG", env_->base.File("pipe.ini").c_str(), 1);
    // The folder row ties subscription 3 to folder 5; since the expected log holds only the
    // phone's token, it must not produce a notification for this mail.
    env_->db.Exec("DROP TABLE vq60_blobstate; UPDATE vq60_prefs SET selffolder='" KRV_SOURCE_DIR
                  "/webmail-standin/', datafolder='" + env_->base.File("data/") +
                  "'; UPDATE vq60_krv_prefs SET php_path='/usr/bin/php', queue_interval=1, inbound_reuse_process=0;"
                  "INSERT INTO vq60_krv_apns_subscription_folder(folderid,subscriptionid) VALUES (5,3)");
    Start(0);
    {
        // The phone registers for the inbox.
        Dialog imap({"--imap"}, env_->base.path());
        imap.Line();
        EXPECT_EQ(imap.Cmd("a LOGIN user@example.test secret"), "a OK LOGIN completed\r\n");
        // The reply's topic is the UID from the daemon's client certificate,
        // com.example.mail.test.
        EXPECT_EQ(imap.Cmd("b XAPPLEPUSHSERVICE aps-version 2 aps-account-id phone aps-device-token " + kTokenB +
                           " aps-subtopic com.apple.mobilemail"),
                  "* XAPPLEPUSHSERVICE aps-version \"2\" aps-topic \"com.example.mail.test\"\r\n");
        EXPECT_EQ(imap.Line(), "b OK XAPPLEPUSHSERVICE completed.\r\n");
        imap.Cmd("c LOGOUT");
        imap.Wait();
    }
    {
        Dialog smtp({"--smtp"}, env_->base.path());
        smtp.Line();
        smtp.Send("EHLO client.test\r\n");
        smtp.Reply();
        EXPECT_EQ(smtp.Cmd("MAIL FROM:<a@remote.test>").substr(0, 3), "250");
        EXPECT_EQ(smtp.Cmd("RCPT TO:<user@example.test>").substr(0, 3), "250");
        EXPECT_EQ(smtp.Cmd("DATA").substr(0, 3), "354");
        // The message body followed by the lone dot that ends DATA; a 250 means it was queued.
        EXPECT_EQ(smtp.Cmd("Subject: ping\r\n\r\nnew mail\r\n.").substr(0, 3), "250");
        smtp.Cmd("QUIT");
        smtp.Wait();
    }
    // Only the phone's registration covers the inbox.
    ASSERT_TRUE(WaitFor([&] { return !FileText(log_).empty(); }, 30000));
    unsetenv("KRV_PIPE_CONFIG");
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_mails WHERE userid=1 AND betreff='ping'"), "1");
    EXPECT_EQ(daemon_->Stop(), 0);
    // A fresh daemon: first connection and first notification, with the account id the phone
    // registered.
    EXPECT_EQ(FileText(log_), "1 1 0 " + kTokenB + " {\"aps\":{\"account-id\":\"phone\"}}\n");
}

// A service whose listening socket takes the connection (the kernel does)
// but that never answers the handshake: connect() gives up after the
// timeout, and a later write is bounded as well.
TEST_F(PushTest, AServiceThatNeverAnswersIsGivenUpAfterTheTimeout) {
    // This test drives APNSConnection in-process, so it sets up its own database connection,
    // configuration and utilities.
    Core::MySQL_DB connection("localhost", env_->db.user.c_str(), env_->db.password.c_str(), env_->db.name.c_str(),
                              env_->db.socket.c_str(), true);
    std::unique_ptr<Core::Config> config(Core::MakeEmptyConfig());
    config->Add("loglevel", "15");
    Core::Utils u;
    u.SetMySQLConnection(&connection);
    // The global cfg, db and utils are set here for the code under test; the log entry checked at
    // the end is written through them.
    cfg = config.get();
    db = &connection;
    utils = &u;

    // Bound to loopback with port 0, so the kernel chooses a free port, which getsockname then
    // reads back.
    Core::UniqueFd silent(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname(silent.get(), reinterpret_cast<sockaddr *>(&address), &length), 0);
    // listen without accept: the kernel completes the TCP connect into the backlog, but nothing
    // ever answers the TLS handshake.
    ASSERT_EQ(listen(silent.get(), 5), 0);
    {
        APNSConnection apns(db, "localhost", ntohs(address.sin_port), FileText(certs_ + "/client.pem"),
                            FileText(certs_ + "/client.key"));
        // With a timeout of 1, connect must fail well within the 5-second bound checked below.
        apns.setTimeout(1);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(apns.connect());
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5);
        // A failed connect must leave the connection marked as not connected.
        EXPECT_FALSE(apns.connected());
    }
    // The globals are cleared after apns is destroyed at the end of its block, before the
    // connection, config and utilities they point to go out of scope.
    cfg = nullptr;
    db = nullptr;
    utils = nullptr;
    // The timeout value appears in the logged message.
    EXPECT_EQ(Logged("Timeout while connecting to APNS service (1)"), "1");
}

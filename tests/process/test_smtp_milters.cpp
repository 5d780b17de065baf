// Content filters behind the real SMTP server: a filter's verdict becomes
// the reply of the end of data, its changes reach the queued message, and
// filters run in their configured order, each seeing what the one before
// left.  Debian's opendkim, run privately as two filters, signs a message
// on its way in and verifies the signature of the message as queued.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "dialog.h"
#include "harness.h"
#include "milter_peer.h"
#include "server_env.h"

using namespace krvtest;

namespace {

class SMTPMilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<ServerEnv>("smtp_milters");
        queue_ = env_->base.File("queue");
        Shell("mkdir -p '" + queue_ + "' && cd '" + queue_ + "' && mkdir 0 1 2 3 4 5 6 7 8 9 A B C D E F");
        env_->WriteConfig({"queue_dir=" + queue_});
        env_->db.Exec(
            "UPDATE vq60_krv_prefs SET smtp_error_delay=0, smtp_greeting_delay=0, smtp_reversedns=0; "
            "INSERT INTO vq60_users(id,email,passwort,gruppe,locked,gesperrt) VALUES "
            "  (2,'demo@example.test','x',1,'no','no'), (3,'second@example.test','x',1,'no','no')");
    }
    // Replaces the configured filters; `flags` as in the table (1 Unix
    // socket, 2 unauthenticated sessions, 4 authenticated ones).
    void SetFilters(const std::vector<std::tuple<std::string, int, int, int>> &filters) {
        std::string sql = "DELETE FROM vq60_krv_milters;";
        int pos = 0;
        for (const auto &[host, port, flags, defaultAction] : filters)
            sql += "INSERT INTO vq60_krv_milters(title,hostname,port,flags,default_action,pos) VALUES ('f','" + host +
                   "'," + std::to_string(port) + "," + std::to_string(flags) + "," + std::to_string(defaultAction) +
                   "," + std::to_string(++pos) + ");";
        env_->db.Exec(sql);
    }
    // One message from 127.0.0.1; returns the reply to its end.
    std::string Send(const std::string &message, const std::vector<std::string> &rcpts = {"demo@example.test"}) {
        Dialog d({"--smtp"}, env_->base.path(), "127.0.0.1");
        EXPECT_EQ(d.Line().substr(0, 4), "220 ");
        d.Cmd("HELO client.example.test");
        EXPECT_EQ(d.Cmd("MAIL FROM:<sender@example.test>"), "250 2.1.0 Return path OK\r\n");
        for (const std::string &r : rcpts) EXPECT_EQ(d.Cmd("RCPT TO:<" + r + ">"), "250 2.1.5 Recipient OK\r\n");
        EXPECT_EQ(d.Cmd("DATA").substr(0, 4), "354 ");
        d.Send(message + ".\r\n");
        std::string reply = d.Line(120000);
        d.Cmd("QUIT");
        d.Wait();  // the session's log lines are written as it ends
        return reply;
    }
    std::string QueueRows() {
        return env_->db.Scalar("SELECT GROUP_CONCAT(CONCAT(`from`,'>',`to`) ORDER BY id SEPARATOR ' ') "
                               "FROM vq60_krv_queue");
    }
    // The queue file of the newest entry.
    std::string LastQueueFile() {
        const int id = std::stoi(env_->db.Scalar("SELECT IFNULL(MAX(id),0) FROM vq60_krv_queue"));
        char hex[16];
        snprintf(hex, sizeof(hex), "%08X", id);
        std::ifstream f(queue_ + "/" + hex[7] + "/" + hex, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    std::unique_ptr<ServerEnv> env_;
    std::string queue_;
    BaseDir records_;
};

const char *const kMessage = "From: <sender@example.test>\r\nTo: <demo@example.test>\r\nSubject: Hello\r\n"
                             "Date: Wed, 16 Dec 2026 12:00:00 +0000\r\n\r\nBody line\r\n";

}  // namespace

TEST_F(SMTPMilterTest, VerdictsBecomeReplies) {
    struct {
        std::string script;
        std::string reply;
    } cases[] = {
        {"on E r", "554 5.7.1 Mail rejected by content filter\r\n"},
        // Discarded: taken, as far as the client can tell, and dropped.
        {"on E d", "250 2.0.0 Message enqueued for delivery\r\n"},
        {"on R t", "451 4.7.0 Please try again later\r\n"},
        {"on E 4", "421 Shutting down connection\r\n"},
        {R"(on E y 550 5.7.1 Not with this content\0)", "550 5.7.1 Not with this content\r\n"},
    };
    int n = 0;
    for (const auto &c : cases) {
        BaseDir records;
        ScriptedMilter filter("127.0.17.2", records.path(), c.script);
        SetFilters({{"127.0.17.2", filter.port(), 2, 'a'}});
        EXPECT_EQ(Send(kMessage), c.reply) << c.script;
        EXPECT_EQ(QueueRows(), "NULL") << c.script;
        if (n++ == 0) {
            // What the filter heard of the session.
            std::vector<std::string> p = filter.Packets();
            ASSERT_GE(p.size(), 3u);
            EXPECT_EQ(p[1].substr(0, 21), R"(C 25 [127.0.0.1]\x004)") << p[1];
            EXPECT_EQ(p[1].substr(p[1].size() - 13), R"(127.0.0.1\x00)") << p[1];
            EXPECT_EQ(p[2], R"(H 20 client.example.test\x00)");
        }
    }

    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE '%Mail discarded by milter%'"),
              "1");

    // An unreachable filter: its default action.
    SetFilters({{"127.0.17.2", FreePort(), 2, 116}});
    EXPECT_EQ(Send(kMessage), "451 4.7.0 Please try again later\r\n");
    SetFilters({{"127.0.17.2", FreePort(), 2, 'a'}});
    EXPECT_EQ(Send(kMessage), "250 2.0.0 Message enqueued for delivery\r\n");
    // A filter only for authenticated sessions is not asked.
    SetFilters({{"127.0.17.2", FreePort(), 4, 116}});
    EXPECT_EQ(Send(kMessage), "250 2.0.0 Message enqueued for delivery\r\n");
}

TEST_F(SMTPMilterTest, ChangesReachTheQueuedMessage) {
    ScriptedMilter first("unix:" + records_.File("first.sock"), records_.path() + "", 
                         "on E m \\0\\0\\0\\1subject\\0Filtered\\0\n"
                         "on E i \\0\\0\\0\\0X-Filter\\0first\\0\n"
                         "on E b Replaced body\\r\\n\n"
                         "on E - <demo@example.test>\\0\n"
                         "on E + <second@example.test>\\0\n"
                         "on E + <outside@remote.test>\\0\n"
                         "on E e <bounces@example.test>\\0\n"
                         "on E a");
    BaseDir secondRecords;
    ScriptedMilter second("127.0.17.2", secondRecords.path(), "on E c");
    SetFilters({{records_.File("first.sock"), 0, 3, 't'}, {"127.0.17.2", second.port(), 2, 't'}});
    EXPECT_EQ(Send(kMessage), "250 2.0.0 Message enqueued for delivery\r\n");
    EXPECT_EQ(QueueRows(), "bounces@example.test>second@example.test bounces@example.test>outside@remote.test");
    const std::string file = LastQueueFile();
    EXPECT_NE(file.find("X-Filter: first\r\nFrom: <sender@example.test>\r\nTo: <demo@example.test>\r\n"
                        "Subject: Filtered\r\nDate: Wed, 16 Dec 2026 12:00:00 +0000\r\n"),
              std::string::npos)
        << file;
    EXPECT_EQ(file.substr(file.size() - 19), "\r\n\r\nReplaced body\r\n") << file;
    // The second filter saw what the first one left.
    const std::vector<std::string> p = second.Packets();
    EXPECT_EQ(second.Commands(), "OCHDMRRLLLLLNBE");
    EXPECT_EQ(p[4], R"(M 21 bounces@example.test\x00)");
    EXPECT_EQ(p[7], R"(L 15 X-Filter\x00first\x00)");
    EXPECT_EQ(p[13], R"(B 15 Replaced body\r\n)");
}

// Two private opendkim instances: one signs on a Unix socket, the other
// verifies over TCP with the public key from a file instead of DNS.
TEST_F(SMTPMilterTest, OpenDKIMSignsAndItsVerifierAccepts) {
    const std::string dir = records_.path();
    ASSERT_EQ(Shell("opendkim-genkey -D '" + dir + "' -d example.test -s krv -b 1024 2>&1"), 0);
    // The TXT record's strings joined give the key record.
    ASSERT_EQ(Shell("cd '" + dir + "' && printf 'krv._domainkey.example.test %s\\n' \"$(tr -d '\\n' < krv.txt | "
                    "sed 's/^[^(]*(//; s/).*$//' | grep -o '\"[^\"]*\"' | tr -d '\"' | tr -d '\\n\\t ')\" > keys"),
              0);
    const int verifyPort = FreePort();
    env_->base.WriteFile("sign.conf", "Mode s\nDomain example.test\nSelector krv\nKeyFile " + dir +
                                          "/krv.private\nSocket local:" + dir + "/sign.sock\nPidFile " + dir +
                                          "/sign.pid\nCanonicalization relaxed/relaxed\nSyslog no\n"
                                          "RequireSafeKeys no\nUMask 000\n");
    env_->base.WriteFile("verify.conf", "Mode v\nSocket inet:" + std::to_string(verifyPort) +
                                            "@127.0.17.3\nPidFile " + dir + "/verify.pid\nTestPublicKeys " + dir +
                                            "/keys\nAuthservID krv-verify\nInternalHosts 192.0.2.1\nSyslog no\n");
    Daemon sign({"-f", "-x", env_->base.File("sign.conf")}, env_->base.path(), {}, "/usr/sbin/opendkim");
    Daemon verify({"-f", "-x", env_->base.File("verify.conf")}, env_->base.path(), {}, "/usr/sbin/opendkim");
    ASSERT_TRUE(WaitFor([&] { return access((dir + "/sign.sock").c_str(), F_OK) == 0; }))
        << Capture("cat " + sign.errFile());
    ASSERT_TRUE(WaitFor([&] { return Shell("bash -c \"exec 3<>/dev/tcp/127.0.17.3/" + std::to_string(verifyPort) + "\" 2>/dev/null") == 0; }))
        << Capture("cat " + verify.errFile());

    SetFilters({{dir + "/sign.sock", 0, 3, 't'}});
    EXPECT_EQ(Send(kMessage), "250 2.0.0 Message enqueued for delivery\r\n");
    const std::string signedFile = LastQueueFile();
    EXPECT_NE(signedFile.find("\r\nDKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.test;"),
              std::string::npos)
        << signedFile;
    EXPECT_NE(signedFile.find(" s=krv;"), std::string::npos) << signedFile;
    for (size_t lf = signedFile.find('\n'); lf != std::string::npos; lf = signedFile.find('\n', lf + 1))
        ASSERT_TRUE(lf > 0 && signedFile[lf - 1] == '\r') << "bare LF at " << lf << " in\n" << signedFile;

    // The queued message, as it is, through the verifier.
    SetFilters({{"127.0.17.3", verifyPort, 2, 't'}});
    const size_t headerEnd = signedFile.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos);
    EXPECT_EQ(Send(signedFile), "250 2.0.0 Message enqueued for delivery\r\n");
    const std::string verified = LastQueueFile();
    EXPECT_NE(verified.find("Authentication-Results: krv-verify;"), std::string::npos) << verified;
    EXPECT_NE(verified.find("dkim=pass"), std::string::npos) << verified;

    // A changed body fails.
    std::string tampered = signedFile;
    tampered.replace(tampered.find("Body line"), 9, "Body LINE");
    EXPECT_EQ(Send(tampered), "250 2.0.0 Message enqueued for delivery\r\n");
    EXPECT_NE(LastQueueFile().find("dkim=fail"), std::string::npos) << LastQueueFile();
}

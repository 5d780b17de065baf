// Real SMTP clients against the server behind an inetd-style launcher:
// swaks and Python's smtplib deliver to a local user, an alias and a
// workgroup, and are refused for relaying; the queue then holds exactly one
// row and one file per accepted recipient, each file the received message
// with the server's headers in front.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "harness.h"
#include "server_env.h"

using namespace krvtest;

namespace {

// Each test gets its own server environment, a queue folder with 16 subfolders named 0 to F, and
// database rows for a user, an alias of that user and a workgroup; the launcher then starts the
// server in SMTP mode on a port.
class SMTPClientsTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<ServerEnv>("smtp_clients");
        queue_ = env_->base.File("queue");
        Shell("mkdir -p '" + queue_ + "' && cd '" + queue_ + "' && mkdir 0 1 2 3 4 5 6 7 8 9 A B C D E F");
        env_->WriteConfig({"queue_dir=" + queue_});
        // smtp_error_delay=0 stops the server from delaying its error replies, so refused
        // recipients do not slow the tests down.
        env_->db.Exec("UPDATE vq60_krv_prefs SET smtp_error_delay=0; "
                      "INSERT INTO vq60_users(id,email,passwort,gruppe,locked,gesperrt) VALUES "
                      "  (2,'demo@example.test','x',1,'no','no'); "
                      "INSERT INTO vq60_aliase(`user`,email,type) VALUES (2,'postmaster@example.test',2); "
                      "INSERT INTO vq60_workgroups(id,email) VALUES (7,'team@example.test')");
        launcher_ = std::make_unique<Launcher>(std::vector<std::string>{"--smtp"}, env_->base.path());
    }
    // stderr is merged into the capture so the whole swaks transcript can be searched, including
    // its reply markers.
    std::string Swaks(const std::string &to) {
        return Capture("swaks --server 127.0.0.1:" + std::to_string(launcher_->port()) +
                       " --from sender@remote.test --to '" + to +
                       "' --helo client.example.test --header 'Subject: via swaks' --body 'Hello from swaks.' "
                       "--timeout 20 2>&1");
    }
    // id, type, to of every queue row, and whether its file holds `needle`
    // after the server's headers.
    std::string Queue(const std::string &needle) {
        // The server's own rows are joined by newlines, one per queue entry, in id order.
        std::string rows = env_->db.Scalar(
            "SELECT GROUP_CONCAT(CONCAT(id,' ',`type`,' ',`active`,' ',`to`,' ',size) ORDER BY id SEPARATOR '\\n') "
            "FROM vq60_krv_queue");
        std::istringstream in(rows);
        std::string out;
        for (std::string line; std::getline(in, line);) {
            std::istringstream f(line);
            int id, type, active;
            std::string to, size;
            // Reading by whitespace relies on addresses that hold no spaces.
            f >> id >> type >> active >> to >> size;
            char hex[16];
            // The file name is the id as 8 uppercase hex digits: id 1 becomes "00000001" and lives
            // in folder "1".
            snprintf(hex, sizeof(hex), "%08X", id);
            std::ifstream file(queue_ + "/" + hex[7] + "/" + hex, std::ios::binary);
            std::stringstream content;
            content << file.rdbuf();
            std::string c = content.str();
            // Each file must start with the server's Return-Path and Received headers, naming its
            // queue id and recipient, then contain the needle, and be exactly the size the row
            // records.
            std::string head = "Return-Path: <sender@remote.test>\r\nReceived: from client.example.test "
                               "(127.0.0.1 [127.0.0.1])\r\n\tby mail.example.test (Korvane) with ESMTP id " +
                               std::string(hex) + "\r\n\tfor <" + to + ">; ";
            bool ok = c.rfind(head, 0) == 0 && c.find(needle) != std::string::npos &&
                      std::to_string(c.size()) == size;
            out += std::to_string(type) + std::to_string(active) + " " + to + (ok ? " ok" : " BAD:\n" + c) + "\n";
        }
        // Every file except ones named state is counted, so stray files show up as a count
        // mismatch.
        std::string files = Capture("find '" + queue_ + "' -type f ! -name state | wc -l");
        return out + "files " + files;
    }
    std::unique_ptr<ServerEnv> env_;
    std::string queue_;
    std::unique_ptr<Launcher> launcher_;
};

}  // namespace

// The three local recipients are enqueued as type 0, and the remote one is refused without a queue
// row or file.
TEST_F(SMTPClientsTest, SwaksDeliversToUserAliasAndWorkgroupAndIsRefusedForRelaying) {
    for (const char *to : {"user@example.test", "postmaster@example.test", "team@example.test"}) {
        std::string out = Swaks(to);
        EXPECT_NE(out.find("<-  250 2.0.0 Message enqueued for delivery"), std::string::npos) << out;
    }
    std::string out = Swaks("someone@remote.test");
    EXPECT_NE(out.find("<** 550 5.7.1 No such local user, unauthenticated relaying denied"), std::string::npos) << out;
    EXPECT_EQ(Queue("Subject: via swaks\r\n"),
              "00 user@example.test ok\n00 postmaster@example.test ok\n00 team@example.test ok\nfiles 3\n");
}

// After STARTTLS and AUTH PLAIN, a recipient matching the blocked pattern is still refused, while
// another remote recipient is accepted and queued as type 1, the only row.
TEST_F(SMTPClientsTest, SwaksWithStartTLSAndAuthIsRefusedForABlockedRecipient) {
    env_->base.MakeTLSFiles();
    env_->db.Exec("UPDATE vq60_prefs SET blocked='*@blocked.test'");
    std::string common = "swaks --server 127.0.0.1:" + std::to_string(launcher_->port()) +
                         " --tls --auth PLAIN --auth-user user@example.test --auth-password secret"
                         " --from user@example.test --helo client.example.test --timeout 20 ";
    std::string out = Capture(common + "--to someone@blocked.test 2>&1");
    EXPECT_NE(out.find("<~  235 2.7.0 Authentication successful"), std::string::npos) << out;
    EXPECT_NE(out.find("<~* 550 5.7.1 Relaying to this recipient is blocked"), std::string::npos) << out;
    out = Capture(common + "--to friend@remote.test 2>&1");
    EXPECT_NE(out.find("<~  250 2.0.0 Message enqueued for delivery"), std::string::npos) << out;
    EXPECT_EQ(env_->db.Scalar("SELECT GROUP_CONCAT(CONCAT(`type`,' ',`to`)) FROM vq60_krv_queue"), "1 friend@remote.test");
}

// A pipelining client sends MAIL, every RCPT and DATA in one go, in plain
// text and after STARTTLS; each reply comes back in its place.
TEST_F(SMTPClientsTest, PipeliningSwaksGetsEveryReplyInItsPlace) {
    env_->base.MakeTLSFiles();
    // Runs once in plain text and once after STARTTLS, so the queue ends up with two rows from
    // each run.
    for (const std::string tls : {"", " --tls"}) {
        SCOPED_TRACE(tls);
        std::string out = Capture("swaks --pipeline" + tls + " --server 127.0.0.1:" + std::to_string(launcher_->port()) +
                                  " --from sender@remote.test --to user@example.test,nobody@remote.test,team@example.test"
                                  " --helo client.example.test --header 'Subject: pipelined' --timeout 20 2>&1");
        // The replies after the (last) EHLO reply.
        std::istringstream in(out.substr(out.rfind("250 8BITMIME\n") + 13));
        std::string replies;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("<", 0) == 0) replies += line.substr(4) + "\n";
        EXPECT_EQ(replies, "250 2.1.0 Return path OK\n250 2.1.5 Recipient OK\n"
                           "550 5.7.1 No such local user, unauthenticated relaying denied\n250 2.1.5 Recipient OK\n"
                           "354 Send data (max 26214400 bytes), end with \\r\\n.\\r\\n\n"
                           "250 2.0.0 Message enqueued for delivery\n221 2.0.0 mail.example.test Closing connection\n")
            << out;
    }
    // The refused remote recipient adds no row, so each run adds only the two local ones.
    EXPECT_EQ(env_->db.Scalar("SELECT GROUP_CONCAT(`to` ORDER BY id) FROM vq60_krv_queue"),
              "user@example.test,team@example.test,user@example.test,team@example.test");
}

TEST_F(SMTPClientsTest, SmtplibDeliversOneEntryPerAcceptedRecipient) {
    // The helper sends to four recipients and prints the ones the server refused.
    std::string out = Capture("python3 " KRV_SOURCE_DIR "/tests/support/smtp_client.py " +
                              std::to_string(launcher_->port()) +
                              " sender@remote.test user@example.test,postmaster@example.test,team@example.test,"
                              "x@remote.test 'via smtplib' 2>&1");
    EXPECT_EQ(out, "OK ['x@remote.test']\n")
        << out;
    // The message holds a line that starts with a dot; its queue file must hold that line with a
    // single dot.
    EXPECT_EQ(Queue("\r\n.a line with a leading dot\r\n"),
              "00 user@example.test ok\n00 postmaster@example.test ok\n00 team@example.test ok\nfiles 3\n");
    out = Capture("python3 " KRV_SOURCE_DIR "/tests/support/smtp_client.py " + std::to_string(launcher_->port()) +
                  " sender@remote.test a@remote.test 'relay' 2>&1");
    // When every recipient is refused, the helper reports each address with its reply code.
    EXPECT_EQ(out, "REFUSED [('a@remote.test', 550)]\n");
}

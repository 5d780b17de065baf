// A session's log lines are held and written at its waits for the client;
// whatever way the session ends, none is lost: after a fatal error (the
// process ends through the error path) and after a timeout every line is
// in the table, in order.
#include <gtest/gtest.h>

#include "dialog.h"
#include "server_env.h"

using namespace krvtest;

namespace {

class SessionLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<ServerEnv>("session_log");
        env_->db.Exec("UPDATE vq60_krv_prefs SET loglevel=5, imap_uids_initialized=1; DROP TABLE vq60_blobstate; "
                      "INSERT INTO vq60_mails(id,userid,folder,body,size) VALUES (10,1,0,'Subject: x\\r\\n\\r\\ny\\r\\n',19)");
    }
    // The texts of the process's lines, without the pid and peer, in order.
    std::string Lines(pid_t pid) {
        return env_->db.Scalar("SELECT GROUP_CONCAT(SUBSTRING_INDEX(szEntry,'] ',-1) ORDER BY id SEPARATOR '|') "
                               "FROM vq60_krv_logs WHERE szEntry LIKE '#" + std::to_string(pid) + " - %'");
    }
    std::unique_ptr<ServerEnv> env_;
};

}  // namespace

TEST_F(SessionLogTest, LinesSurviveAFatalError) {
    Dialog d({"--pop3"}, env_->base.path());
    const pid_t pid = d.child().pid;
    d.Line();
    EXPECT_EQ(d.Cmd("USER user@example.test"), "+OK Password required\r\n");
    EXPECT_EQ(d.Cmd("PASS secret"), "+OK Logged in, you have 1 messages (19 octets)\r\n");
    // The message table goes away under the session: RETR fails fatally.
    env_->db.Exec("RENAME TABLE vq60_mails TO vq60_mails_gone");
    d.Send("RETR 1\r\n");
    d.Rest();
    EXPECT_EQ(d.Wait(), 1);
    EXPECT_EQ(Lines(pid),
              "Connected|USER|Username user@example.test (local user #1)|PASS|Logged in as user@example.test|"
              "RETR|Disconnected (deleted: 0 / fetched: 0 / partialy fetched: 0)");
}

TEST_F(SessionLogTest, LinesSurviveATimeout) {
    env_->db.Exec("UPDATE vq60_krv_prefs SET pop3_timeout=1");
    Dialog d({"--pop3"}, env_->base.path());
    const pid_t pid = d.child().pid;
    d.Line();
    EXPECT_EQ(d.Cmd("USER user@example.test"), "+OK Password required\r\n");
    EXPECT_EQ(d.Line(), "-ERR Timeout (1s)\r\n");
    EXPECT_EQ(d.Wait(), 0);
    EXPECT_EQ(Lines(pid),
              "Connected|USER|Username user@example.test (local user #1)|Closing connection due to timeout|"
              "Disconnected (deleted: 0 / fetched: 0 / partialy fetched: 0)");
}

// Users on a storage node (the stand-in, storage_node.py) served by real
// clients exactly as users in the database: poplib and imaplib see the
// same listings, bytes and flags, and their deletes, copies and appends
// land on the node.  Mail reaches both through the webmail's delivery
// script.  A node that refuses the user's database, sends a bad length or
// drops the connection costs the session, never a message: the client
// tries again once the node is well and finds everything.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "harness.h"
#include "server_env.h"
#include "storage_node.h"

using namespace krvtest;

namespace {

const char *const kMessages[] = {
    "From: a@remote.test\r\nSubject: first\r\n\r\nHello.\r\n",
    "Subject: dots\r\n\r\n.\r\n..\r\n.x\r\n",
    "Subject: =?ISO-8859-1?Q?Gr=FC=DFe?=\r\n\r\n8-bit \xe4\xf6\xfc and a long line xxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\n",
    "Subject: last\r\nCc: c@remote.test\r\n\r\nbye\r\n",
};

class StorageNodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<ServerEnv>("storage_node");
        node_ = std::make_unique<StorageNode>("127.0.16.3", "tok-" + std::to_string(FreePort()));
        env_->db.Exec("DROP TABLE vq60_blobstate; " + node_->Registration(4) +
                      "; INSERT INTO vq60_users(id,email,passwort,passwort_salt,locked,gesperrt,gruppe,storage_node) "
                      "SELECT 2,'node@example.test',passwort,passwort_salt,locked,gesperrt,gruppe,4 "
                      "FROM vq60_users WHERE id=1");
        env_->base.WriteFile("pipe.ini", "db_socket = \"" + env_->db.socket + "\"\ndb_user = " + env_->db.user +
                                             "\ndb_password = \"" + env_->db.password + "\"\ndb_name = " +
                                             env_->db.name + "\n");
        for (const char *m : kMessages)
            for (const char *to : {"user@example.test", "node@example.test"}) ASSERT_EQ(Deliver(to, m), 0) << to;
        pop3_ = std::make_unique<Launcher>(std::vector<std::string>{"--pop3"}, env_->base.path());
        imap_ = std::make_unique<Launcher>(std::vector<std::string>{"--imap"}, env_->base.path());
    }

    int Deliver(const std::string &to, const std::string &message) {
        env_->base.WriteFile("message", message);
        return Shell("KRV_PIPE_CONFIG='" + env_->base.File("pipe.ini") + "' php " KRV_SOURCE_DIR
                     "/webmail-standin/interface/pipe.php --timeout=30 sender@remote.test -- " + to + " < '" +
                     env_->base.File("message") + "'");
    }
    std::string Pop3(const std::string &user, const std::string &extra = "") {
        return Capture("python3 " KRV_SOURCE_DIR "/tests/support/pop3_client.py plain " +
                       std::to_string(pop3_->port()) + " " + user + " secret " + extra + " 2>&1");
    }
    std::string Imap(const std::string &user, const std::string &mode) {
        return Capture("python3 " KRV_SOURCE_DIR "/tests/support/imap_node_client.py " +
                       std::to_string(imap_->port()) + " " + user + " secret " + mode + " 2>&1");
    }

    std::unique_ptr<ServerEnv> env_;
    std::unique_ptr<StorageNode> node_;
    std::unique_ptr<Launcher> pop3_, imap_;
};

}  // namespace

TEST_F(StorageNodeTest, DeliveredMailLandsOnTheNode) {
    EXPECT_EQ(node_->Scalar(2, "SELECT COUNT(*), SUM(flags), MIN(folder), MAX(folder) FROM [mailindex]"), "4|4|0|0");
    // (The stand-in keeps texts as UTF-8; they travel as the bytes they came as.)
    EXPECT_EQ(node_->Scalar(2, "SELECT hex(betreff) FROM [mailindex] WHERE id=3"), "4772C3BCC39F65");
    EXPECT_EQ(node_->Scalar(2, "SELECT COUNT(*) FROM [maildata] d JOIN [mailindex] i ON i.id=d.mailid "
                               "AND i.size=LENGTH(d.data)"),
              "4");
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_mails WHERE userid=2"), "0");
    EXPECT_EQ(env_->db.Scalar("SELECT CONCAT(mailbox_generation,'/',mailspace_used) FROM vq60_users WHERE id=2"),
              env_->db.Scalar("SELECT CONCAT(mailbox_generation,'/',mailspace_used) FROM vq60_users WHERE id=1"));
}

TEST_F(StorageNodeTest, Pop3ListsRetrievesAndDeletesAsInTheDatabase) {
    const std::string inDatabase = Pop3("user@example.test", "dele");
    EXPECT_EQ(inDatabase.substr(0, 2), "4\n") << inDatabase;
    EXPECT_EQ(Pop3("node@example.test", "dele"), inDatabase);
    EXPECT_EQ(Pop3("user@example.test"), "0\n");
    EXPECT_EQ(Pop3("node@example.test"), "0\n");
    EXPECT_EQ(node_->Scalar(2, "SELECT (SELECT COUNT(*) FROM [mailindex]) || '/' || (SELECT COUNT(*) FROM [maildata])"),
              "0/0");
}

TEST_F(StorageNodeTest, ImapFetchStoreCopyAppendExpungeAsInTheDatabase) {
    const std::string inDatabase = Imap("user@example.test", "session");
    EXPECT_NE(inDatabase.find("expunge ('OK', [b'3'])"), std::string::npos) << inDatabase;
    EXPECT_NE(inDatabase.find("Kept"), std::string::npos) << inDatabase;
    EXPECT_EQ(Imap("node@example.test", "session"), inDatabase);
    // Inbox: 4 delivered - 1 expunged + 1 appended; the folder's two
    // copies went with the folder.
    EXPECT_EQ(node_->Scalar(2, "SELECT COUNT(*), SUM(folder<>0) FROM [mailindex]"), "4|0");
    EXPECT_EQ(node_->Scalar(2, "SELECT COUNT(*) FROM [maildata]"), "4");
}

TEST_F(StorageNodeTest, NodeFaultsCostTheSessionNotTheMail) {
    const std::string healthy = Pop3("node@example.test");
    ASSERT_EQ(healthy.substr(0, 2), "4\n") << healthy;
    const std::string imapHealthy = Imap("node@example.test", "login");
    ASSERT_EQ(imapHealthy.substr(0, 8), "login OK") << imapHealthy;

    struct {
        const char *fault, *pop3, *imap;  // what each client sees
    } cases[] = {
        {"refuse-open", "-ERR Mailbox temporary inavailable, please try again later", "[UNAVAILABLE]"},
        {"bad-length", "error_proto", "login OK"},
        {"drop", "error_proto", "login OK"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        node_->SetFault(c.fault);
        const std::string pop3 = Pop3("node@example.test", "dele");
        EXPECT_NE(pop3.find(c.pop3), std::string::npos) << pop3;
        EXPECT_NE(pop3.substr(0, 2), "4\n") << pop3;
        const std::string imap = Imap("node@example.test", "login");
        EXPECT_NE(imap.find(c.imap), std::string::npos) << imap;
        node_->SetFault("");
        // Retried once the node is well: everything is still there.
        EXPECT_EQ(Pop3("node@example.test"), healthy);
        EXPECT_EQ(Imap("node@example.test", "login"), imapHealthy);
    }
}

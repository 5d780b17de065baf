// Users on a storage node (the stand-in, storage_node.py) served by real
// clients exactly as users in the database: poplib and imaplib see the
// same listings, bytes and flags, and their deletes, copies and appends
// land on the node.  Mail reaches both through the webmail's delivery
// script.  A node that refuses the user's database, sends a bad length or
// drops the connection costs the session, never a message: the client
// tries again once the node is well and finds everything.  mbsync keeps a
// Maildir and the node in step as it does with the database.  A large
// APPEND reaches the node at the cost of one copy of the message.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dialog.h"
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

// A large APPEND to the node costs the session about one copy of the
// message (the source goes to the node from the copy the literal was read
// into), and the node holds it whole.
TEST_F(StorageNodeTest, LargeAppendCostsOneCopyOfTheMessage) {
    std::string message = "Subject: large\r\n\r\n";
    while (message.size() < 15 * 1000 * 1000)
        message += std::string(76, static_cast<char>('a' + message.size() % 26)) + "\r\n";
    Dialog d({"--imap"}, env_->base.path());
    EXPECT_EQ(d.Line(), "* OK Korvane IMAP server ready\r\n");
    EXPECT_EQ(d.Cmd("a LOGIN node@example.test secret"), "a OK LOGIN completed\r\n");
    const std::string status = "/proc/" + std::to_string(d.child().pid) + "/status";
    const auto peak = [&] {
        const std::string text = FileText(status);
        const size_t at = text.find("VmHWM:");
        return at == std::string::npos ? 0 : strtoull(text.c_str() + at + 6, nullptr, 10) * 1024;
    };
    const unsigned long long before = peak();
    ASSERT_GT(before, 0u);
    d.Send("b APPEND INBOX {" + std::to_string(message.size()) + "}\r\n");
    EXPECT_EQ(d.Line(), "+ Ok, reading " + std::to_string(message.size()) + " bytes\r\n");
    d.Send(message + "\r\n");
    // On the node the UID is the index row's id (read once the reply is
    // in: the node's database is busy while the message is written).
    const std::string reply = d.Line(60000);
    EXPECT_EQ(reply, "b OK [APPENDUID 1 " + node_->Scalar(2, "SELECT MAX(id) FROM [mailindex]") +
                         "] APPEND completed\r\n");
    const unsigned long long grown = peak() - before;
    EXPECT_LT(grown, message.size() * 3 / 2) << "the peak grew by " << grown << " bytes";
    EXPECT_EQ(d.Cmd("c LOGOUT"), "* BYE Have a nice day\r\n");
    // The last message of the node: its length and its two ends.
    const auto hex = [](const std::string &bytes) {
        std::string out;
        for (const unsigned char c : bytes) out += "0123456789ABCDEF"[c >> 4], out += "0123456789ABCDEF"[c & 15];
        return out;
    };
    EXPECT_EQ(node_->Scalar(2, "SELECT length(data), hex(substr(data,1,16)), hex(substr(data,-16)) FROM [maildata] "
                               "WHERE mailid=(SELECT MAX(mailid) FROM [maildata])"),
              std::to_string(message.size()) + "|" + hex(message.substr(0, 16)) + "|" +
                  hex(message.substr(message.size() - 16)));
}

// Two sessions changing flags from lists of different ages keep each
// other's bits on the node as in the database.
TEST_F(StorageNodeTest, TwoSessionsChangingFlagsKeepEachOthersBits) {
    const std::string script =
        "import imaplib, sys\n"
        "a, b = (imaplib.IMAP4('127.0.0.1', int(sys.argv[1])) for _ in range(2))\n"
        "for s in (a, b):\n"
        "    s.login(sys.argv[2], 'secret'); s.select('INBOX')\n"
        "a.store('1', '+FLAGS', '(\\\\Seen)')\n"
        "print(b.store('1', '+FLAGS', '(\\\\Flagged)')[1][0].decode())\n";
    env_->base.WriteFile("two_sessions.py", script);
    for (const char *user : {"user@example.test", "node@example.test"})
        EXPECT_EQ(Capture("python3 '" + env_->base.File("two_sessions.py") + "' " + std::to_string(imap_->port()) +
                          " " + user + " 2>&1"),
                  "1 (FLAGS (\\Seen \\Flagged))\n")
            << user;
    EXPECT_EQ(node_->Scalar(2, "SELECT flags FROM [mailindex] ORDER BY id LIMIT 1"), "48");
    EXPECT_EQ(env_->db.Scalar("SELECT flags FROM vq60_mails WHERE userid=1 ORDER BY id LIMIT 1"), "48");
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

namespace {

// "flags|text" of every message of a Maildir's INBOX, sorted; the text as
// the server sent it (mbsync's X-TUID line dropped).
std::string MaildirInbox(const std::string &root) {
    std::vector<std::string> entries;
    for (const char *sub : {"cur", "new"}) {
        const std::filesystem::path dir = root + "/INBOX/" + sub;
        if (!std::filesystem::exists(dir)) continue;
        for (const auto &e : std::filesystem::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            const size_t info = name.find(":2,");
            std::ifstream f(e.path(), std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            const size_t tuid = text.find("X-TUID: ");
            if (tuid != std::string::npos) text.erase(tuid, text.find('\n', tuid) + 1 - tuid);
            entries.push_back((info == std::string::npos ? "" : name.substr(info + 3)) + "|" + text);
        }
    }
    std::sort(entries.begin(), entries.end());
    std::string out;
    for (const std::string &e : entries) out += e + "\n";
    return out;
}

}  // namespace

// mbsync sees the node user's mailbox exactly as a database user's; what
// it changes locally (a new message, flags) reaches the node, and a
// further run finds nothing to do.
TEST_F(StorageNodeTest, MbsyncKeepsAMaildirAndTheNodeInStep) {
    BaseDir home;
    auto sync = [&](const std::string &user) {
        const std::string near = home.File(user);
        Shell("mkdir -p '" + near + "'");
        home.WriteFile(user + ".rc", "IMAPAccount a\nHost 127.0.0.1\nPort " + std::to_string(imap_->port()) +
                                         "\nUser " + user + "\nPass secret\nSSLType None\nAuthMechs LOGIN\n"
                                         "Timeout 30\n\nIMAPStore server\nAccount a\n\nMaildirStore local\nPath " +
                                         near + "/\nInbox " + near + "/INBOX\n\nChannel sync\nFar :server:\n"
                                         "Near :local:\nPatterns INBOX\nCreate Both\nExpunge Both\nSyncState *\n");
        return Capture("cd '" + home.path() + "' && HOME='" + home.path() + "' timeout 120 mbsync -c '" + user +
                       ".rc' -a 2>&1; echo \"<exit $?>\"");
    };
    const std::string first = sync("node@example.test");
    EXPECT_NE(first.find("<exit 0>"), std::string::npos) << first;
    sync("user@example.test");
    const std::string nodeInbox = MaildirInbox(home.File("node@example.test"));
    EXPECT_EQ(std::count(nodeInbox.begin(), nodeInbox.end(), '|'), 4) << nodeInbox;
    EXPECT_EQ(nodeInbox, MaildirInbox(home.File("user@example.test")));

    // Locally: one message read and flagged, one new message.
    const std::string inbox = home.File("node@example.test/INBOX");
    std::filesystem::path some;
    for (const char *sub : {"new", "cur"})
        for (const auto &e : std::filesystem::directory_iterator(inbox + "/" + sub)) some = e.path();
    ASSERT_FALSE(some.empty());
    const std::string base = some.filename().string().substr(0, some.filename().string().find(":2,"));
    std::filesystem::rename(some, inbox + "/cur/" + base + ":2,FS");
    home.WriteFile("node@example.test/INBOX/new/1700000000.local.host", "Subject: local\n\nfrom the maildir\n");
    // The upload learns its UID from APPENDUID and pairs up in this run.
    const std::string upload = sync("node@example.test");
    EXPECT_NE(upload.find("<exit 0>"), std::string::npos) << upload;
    const std::string settled = MaildirInbox(home.File("node@example.test"));
    const std::string last = sync("node@example.test");
    EXPECT_NE(last.find("<exit 0>"), std::string::npos) << last;
    EXPECT_EQ(MaildirInbox(home.File("node@example.test")), settled);
    EXPECT_EQ(node_->Scalar(2, "SELECT COUNT(*) FROM [mailindex]"), "5");
    EXPECT_EQ(node_->Scalar(2, "SELECT COUNT(*) FROM [mailindex] WHERE flags&16=16 AND flags&1=0"), "1");
    EXPECT_EQ(node_->Scalar(2, "SELECT COUNT(*) FROM [maildata] d JOIN [mailindex] i ON i.id=d.mailid "
                               "WHERE i.betreff='local' AND d.data LIKE '%from the maildir%'"),
              "1");
}

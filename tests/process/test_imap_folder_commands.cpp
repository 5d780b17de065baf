// The IMAP folder commands through real sessions: LIST and LSUB (order,
// attributes, "%", the empty pattern, a reference taken literally, names
// with "/", "&" and 8-bit bytes), SUBSCRIBE, CREATE, RENAME and DELETE
// with their refusals, STATUS, SELECT and EXAMINE, the quota commands, and
// Python's imaplib through a non-ASCII round trip.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dialog.h"
#include "harness.h"
#include "server_env.h"

using namespace krvtest;

namespace {

// User 1: Work (1, subscribed) > Projects (2) > Old (3); "a/b" (4) below
// Work; "Grän" (5); "R&D" (6); an intelligent folder Smart (7) over the
// flagged messages; Empty (8).  Inbox: messages 1 (read), 2 (unread), 3
// (unread, flagged), all listed by IMAP before; message 10 lies in Old.
// User 2 owns a folder of the same name as one of user 1's.
const char *const kFolders = R"SQL(
DROP TABLE vq60_blobstate;
INSERT INTO vq60_folders(id,userid,titel,parent,subscribed,intelligent,intelligent_link) VALUES
  (1,1,'Work',-1,1,0,1),(2,1,'Projects',1,0,0,1),(3,1,'Old',2,0,0,1),(4,1,'a/b',1,0,0,1),
  (5,1,CONCAT('Gr',CHAR(228),'n'),-1,0,0,1),(6,1,'R&D',-1,0,0,1),(7,1,'Smart',-1,0,1,1),
  (8,1,'Empty',-1,0,0,1),(9,2,'Work',-1,1,0,1);
INSERT INTO vq60_folder_conditions(folder,field,op,val) VALUES (7,11,1,'yes');
INSERT INTO vq60_mails(id,userid,folder,body,size,flags) VALUES
  (1,1,0,'Subject: one\r\n\r\n1\r\n',20,32),(2,1,0,'Subject: two\r\n\r\n2\r\n',20,33),
  (3,1,0,'Subject: three\r\n\r\n3\r\n',22,49),(10,1,3,'Subject: old\r\n\r\nold\r\n',2048,32);
INSERT INTO vq60_attachments(mailid,userid) VALUES (10,1);
UPDATE vq60_users SET mailspace_used=5120 WHERE id=1;
)SQL";

const char *const kAllFolders =
    "* LIST () \"/\" \"INBOX\"\r\n"
    "* LIST () \"/\" \"Empty\"\r\n"
    "* LIST () \"/\" \"Gr&AOQ-n\"\r\n"
    "* LIST () \"/\" \"R&-D\"\r\n"
    "* LIST () \"/\" \"Smart\"\r\n"
    "* LIST () \"/\" \"Work\"\r\n"
    "* LIST () \"/\" \"Work/a-b\"\r\n"
    "* LIST () \"/\" \"Work/Projects\"\r\n"
    "* LIST () \"/\" \"Work/Projects/Old\"\r\n"
    "* LIST (\\Sent) \"/\" \"Sent\"\r\n"
    "* LIST (\\Drafts) \"/\" \"Drafts\"\r\n"
    "* LIST (\\Junk) \"/\" \"Spam\"\r\n"
    "* LIST (\\Trash) \"/\" \"Trash\"\r\n";

// Fixture for the folder tests: each test gets its own server environment seeded with kFolders and
// talks to the server through sessions opened by Login.
class IMAPFolderCommandsTest : public ::testing::Test {
protected:
    // Runs before every test, so each test starts from the same folders, messages and counters
    // whatever an earlier test created, renamed or deleted.
    void SetUp() override {
        env_ = std::make_unique<ServerEnv>("imap_folder_commands");
        // Seeds the fixture before the prefs update, so the path set next applies to this
        // environment's own data directory.
        env_->db.Exec(kFolders);
        env_->db.Exec("UPDATE vq60_prefs SET datafolder='" + env_->base.File("data/") + "'");
    }
    // Each call opens a separate IMAP process and logs in. The quota test relies on this to get a
    // second session after changing the database. The checks are EXPECT, not ASSERT, so the dialog
    // is returned even if the greeting or login differs.
    std::unique_ptr<Dialog> Login() {
        auto d = std::make_unique<Dialog>(std::vector<std::string>{"--imap"}, env_->base.path());
        EXPECT_EQ(d->Line(), "* OK Korvane IMAP server ready\r\n");
        EXPECT_EQ(d->Cmd("a LOGIN user@example.test secret"), "a OK LOGIN completed\r\n");
        return d;
    }
    // Sends a tagged command and returns every line through the tagged reply.
    static std::string Tagged(Dialog &d, const std::string &tag, const std::string &command) {
        // The command gets the tag prefixed and CRLF appended, so callers pass only the bare
        // command text.
        d.Send(tag + " " + command + "\r\n");
        std::string all;
        for (;;) {
            const std::string line = d.Line();
            all += line;
            // The prefix check includes the space after the tag, so tag "c1" stops at "c1 OK" but
            // not at a "c10 ..." line. An empty line also ends the loop, so a reply without a
            // tagged line cannot keep it reading.
            if (line.empty() || line.rfind(tag + " ", 0) == 0) return all;
        }
    }
    // Returns the single value as text, so counts and lists are compared as strings such as "2,9"
    // or "3072".
    std::string Sql(const std::string &query) { return env_->db.Scalar(query); }
    // Owned by the fixture and replaced in every SetUp, which gives each test a fresh database and
    // base directory.
    std::unique_ptr<ServerEnv> env_;
};

}  // namespace

TEST_F(IMAPFolderCommandsTest, ListAndLsubShowTheTreeInOrder) {
    auto d = Login();
    // The full listing puts INBOX first and the special folders last. "R&D" appears as "R&-D", the
    // "/" inside "a/b" as "-", and user 2's Work never appears.
    EXPECT_EQ(Tagged(*d, "l1", "LIST \"\" *"), std::string(kAllFolders) + "l1 OK LIST completed\r\n");
    // Each case holds the command and only its untagged lines; the loop appends the tagged
    // completion line.
    struct {
        std::string command, reply;
    } cases[] = {
        {"LIST \"\" %",
         "* LIST () \"/\" \"INBOX\"\r\n* LIST () \"/\" \"Empty\"\r\n* LIST () \"/\" \"Gr&AOQ-n\"\r\n"
         "* LIST () \"/\" \"R&-D\"\r\n* LIST () \"/\" \"Smart\"\r\n* LIST () \"/\" \"Work\"\r\n"
         "* LIST (\\Sent) \"/\" \"Sent\"\r\n* LIST (\\Drafts) \"/\" \"Drafts\"\r\n"
         "* LIST (\\Junk) \"/\" \"Spam\"\r\n* LIST (\\Trash) \"/\" \"Trash\"\r\n"},
        {"LIST \"\" \"\"", "* LIST (\\NoSelect) \"/\" \"\"\r\n"},
        {"LIST Work/ %", "* LIST () \"/\" \"Work/a-b\"\r\n* LIST () \"/\" \"Work/Projects\"\r\n"},
        {"LIST \"\" Work/*/Old", "* LIST () \"/\" \"Work/Projects/Old\"\r\n"},
        {"LIST \"\" Gr&AOQ-n", "* LIST () \"/\" \"Gr&AOQ-n\"\r\n"},
        {"LIST W.rk/ *", ""},      // the reference is no pattern
        {"LIST \"\" w*", ""},      // names match with their case
        {"LIST \"\" INBOX", "* LIST () \"/\" \"INBOX\"\r\n"},
        {"LSUB \"\" *",
         "* LSUB () \"/\" \"INBOX\"\r\n* LSUB () \"/\" \"Work\"\r\n* LSUB (\\Sent) \"/\" \"Sent\"\r\n"
         "* LSUB (\\Drafts) \"/\" \"Drafts\"\r\n* LSUB (\\Junk) \"/\" \"Spam\"\r\n"
         "* LSUB (\\Trash) \"/\" \"Trash\"\r\n"},
    };
    // The running counter gives every case a distinct tag, c1 to c9, so one case's reply cannot
    // end another's read.
    int n = 0;
    for (const auto &c : cases) {
        const std::string tag = "c" + std::to_string(++n);
        // Both verbs are four letters, so the first four characters give the word in the
        // completion line. For example, case 9 gives "c9 OK LSUB completed".
        const std::string verb = c.command.substr(0, 4);
        EXPECT_EQ(Tagged(*d, tag, c.command), c.reply + tag + " OK " + verb + " completed\r\n") << c.command;
    }
    // LIST with only the reference, and LSUB with three arguments, are both refused as BAD before
    // any lookup.
    EXPECT_EQ(Tagged(*d, "e1", "LIST \"\""), "e1 BAD Syntax: LIST [refname] [mailboxname]\r\n");
    EXPECT_EQ(Tagged(*d, "e2", "LSUB a b c"), "e2 BAD Syntax: LSUB [refname] [mailboxname]\r\n");

    // Subscriptions are stored and raise both counters.
    EXPECT_EQ(Tagged(*d, "s1", "SUBSCRIBE Work/Projects/"), "s1 OK SUBSCRIBE completed\r\n");
    // The lowercase "work" still finds user 1's Work, while "LIST \"\" w*" above matched nothing.
    // The SUBSCRIBE just before also took the name with a trailing "/".
    EXPECT_EQ(Tagged(*d, "s2", "UNSUBSCRIBE work"), "s2 OK UNSUBSCRIBE completed\r\n");
    EXPECT_EQ(Tagged(*d, "s3", "SUBSCRIBE Nowhere"), "s3 NO SUBSCRIBE failed: Folder does not exist\r\n");
    EXPECT_EQ(Tagged(*d, "s4", "UNSUBSCRIBE"), "s4 BAD Syntax: UNSUBSCRIBE [mailboxname]\r\n");
    // Folder 2 is the newly subscribed Projects, and folder 1 (user 1's Work) has dropped out.
    // Folder 9, user 2's Work of the same name, keeps its subscription.
    EXPECT_EQ(Sql("SELECT GROUP_CONCAT(id ORDER BY id) FROM vq60_folders WHERE subscribed=1"), "2,9");
    // Both counters are checked together as "2/2" after the two accepted changes, s1 and s2.
    EXPECT_EQ(Sql("SELECT CONCAT(mailbox_generation,'/',mailbox_structure_generation) FROM vq60_users WHERE id=1"),
              "2/2");
    // Work itself no longer matches because it was unsubscribed. The "*" crosses "/" and reaches
    // Work/Projects.
    EXPECT_EQ(Tagged(*d, "s5", "LSUB \"\" Work*"), "* LSUB () \"/\" \"Work/Projects\"\r\ns5 OK LSUB completed\r\n");
}

TEST_F(IMAPFolderCommandsTest, CreateRenameDeleteAndTheirRefusals) {
    auto d = Login();
    struct {
        // Each reply is the whole tagged line, in order. Later cases depend on earlier ones: the
        // folder renamed to Archive (Projects) is the one deleted at the end.
        std::string command, reply;
    } cases[] = {
        {"CREATE a/b", "NO CREATE failed: Invalid folder name"},
        {"CREATE WORK", "NO CREATE failed: Folder exists"},
        {"CREATE sent", "NO CREATE failed: Folder exists"},
        {"CREATE INBOX/Sub", "NO CREATE failed: Invalid folder name"},
        {"CREATE Trash/Sub", "NO CREATE failed: Invalid folder name"},
        {"CREATE \"Gr&APY-n\"", "OK CREATE completed"},
        {"CREATE Work/New/", "OK CREATE completed"},
        {"RENAME INBOX Box", "NO RENAME failed: Source folder does not exist"},
        {"RENAME Drafts Box", "NO RENAME failed: Source folder does not exist"},
        {"RENAME Nowhere Box", "NO RENAME failed: Source folder does not exist"},
        {"RENAME Work Empty", "NO RENAME failed: Destination folder exists"},
        {"RENAME Work Work/Inner", "NO RENAME failed: Invalid parent of destination folder"},
        {"RENAME Work Work/Projects/Old/Inner", "NO RENAME failed: Invalid parent of destination folder"},
        {"RENAME Work INBOX/Work", "NO RENAME failed: Invalid parent of destination folder"},
        {"RENAME Work Nowhere/Work", "NO RENAME failed: Invalid parent of destination folder"},
        {"RENAME Gr&APY-n Work/Gr&APY-n", "OK RENAME completed"},
        {"RENAME Work/Projects Archive", "OK RENAME completed"},
        {"DELETE Sent", "NO DELETE failed: Folder does not exist"},
        {"DELETE inbox", "NO DELETE failed: Folder does not exist"},
        {"DELETE Nowhere", "NO DELETE failed: Folder does not exist"},
        {"DELETE Archive", "OK DELETE completed"},
    };
    // Tags run c1 to c21 in case order, so a mismatch can be traced to its case through the
    // streamed command text.
    int n = 0;
    for (const auto &c : cases) {
        const std::string tag = "c" + std::to_string(++n);
        EXPECT_EQ(Tagged(*d, tag, c.command), tag + " " + c.reply + "\r\n") << c.command;
    }
    // With no arguments, one argument and too many arguments respectively, each command gets BAD
    // instead of a NO about a folder.
    EXPECT_EQ(Tagged(*d, "e1", "CREATE"), "e1 BAD Syntax: CREATE [mailboxname]\r\n");
    EXPECT_EQ(Tagged(*d, "e2", "RENAME a"), "e2 BAD Syntax: RENAME [mailboxname] [newmailboxname]\r\n");
    EXPECT_EQ(Tagged(*d, "e3", "DELETE a b"), "e3 BAD Syntax: DELETE [mailboxname]\r\n");

    // The 8-bit name is stored as its single byte; the renamed folders
    // moved; the deleted subtree took its message, attachment and space.
    EXPECT_EQ(Sql("SELECT HEX(titel) FROM vq60_folders WHERE parent=1 AND titel LIKE 'Gr%'"), "4772F66E");
    // Projects and Old are gone with Archive, while the renamed 8-bit folder and the created New
    // now sit under Work. Nothing else in the tree has changed.
    EXPECT_EQ(Tagged(*d, "l1", "LIST \"\" *"),
              "* LIST () \"/\" \"INBOX\"\r\n* LIST () \"/\" \"Empty\"\r\n* LIST () \"/\" \"Gr&AOQ-n\"\r\n"
              "* LIST () \"/\" \"R&-D\"\r\n* LIST () \"/\" \"Smart\"\r\n* LIST () \"/\" \"Work\"\r\n"
              "* LIST () \"/\" \"Work/a-b\"\r\n* LIST () \"/\" \"Work/Gr&APY-n\"\r\n"
              "* LIST () \"/\" \"Work/New\"\r\n"
              "* LIST (\\Sent) \"/\" \"Sent\"\r\n* LIST (\\Drafts) \"/\" \"Drafts\"\r\n"
              "* LIST (\\Junk) \"/\" \"Spam\"\r\n* LIST (\\Trash) \"/\" \"Trash\"\r\n"
              "l1 OK LIST completed\r\n");
    // Archive was Projects (id 2) with Old (id 3) below it, so deleting Archive removed both rows.
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM vq60_folders WHERE id IN (2,3)"), "0");
    // Message 10 lay in Old, so it went with the subtree while the inbox messages 1 to 3 stayed.
    EXPECT_EQ(Sql("SELECT GROUP_CONCAT(id ORDER BY id) FROM vq60_mails"), "1,2,3");
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM vq60_attachments"), "0");
    // 5120 minus message 10's size of 2048 gives 3072.
    EXPECT_EQ(Sql("SELECT mailspace_used FROM vq60_users WHERE id=1"), "3072");
    // User 2's folder of the same name survives all of user 1's renames and deletes.
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM vq60_folders WHERE userid=2"), "1");
}

TEST_F(IMAPFolderCommandsTest, StatusSelectAndExamine) {
    auto d = Login();
    // UIDNEXT in this test is one past the highest message id in the folder: 4 for ids 1 to 3, 11
    // for Old's id 10, and 0 for an empty folder. UNSEEN 2 points at the first message without the
    // read flag.
    EXPECT_EQ(Tagged(*d, "s1", "SELECT INBOX"),
              "* 3 EXISTS\r\n* 0 RECENT\r\n* FLAGS (\\Answered \\Deleted \\Seen \\Draft \\Recent \\Flagged)\r\n"
              "* OK [UNSEEN 2] Message 2 is first unseen\r\n* OK [UIDVALIDITY 1] UIDs valid\r\n"
              "* OK [UIDNEXT 4] 4 is the next UID\r\n"
              "* OK [PERMANENTFLAGS (\\Answered \\Deleted \\Seen \\Draft \\Recent \\Flagged)] Limited\r\n"
              "s1 OK [READ-WRITE] SELECT completed\r\n");
    // A folder that does not exist leaves the selection as it was.
    EXPECT_EQ(Tagged(*d, "s2", "SELECT Nowhere"), "s2 NO SELECT failed: Folder does not exist\r\n");
    // CHECK still succeeding after the refused SELECT shows the session kept a selected folder.
    EXPECT_EQ(Tagged(*d, "s3", "CHECK"), "s3 OK CHECK completed\r\n");
    // EXAMINE of an empty folder gives no UNSEEN line and is read-only.
    EXPECT_EQ(Tagged(*d, "s4", "EXAMINE Empty"),
              "* 0 EXISTS\r\n* 0 RECENT\r\n* FLAGS (\\Answered \\Deleted \\Seen \\Draft \\Recent \\Flagged)\r\n"
              "* OK [UIDVALIDITY 1] UIDs valid\r\n* OK [UIDNEXT 0] 0 is the next UID\r\n"
              "* OK [PERMANENTFLAGS (\\Answered \\Deleted \\Seen \\Draft \\Recent \\Flagged)] Limited\r\n"
              "s4 OK [READ-ONLY] EXAMINE completed\r\n");
    // The intelligent folder selects the flagged message of the inbox and
    // is read-only.
    const std::string smart = Tagged(*d, "s5", "SELECT Smart");
    // The 12 characters are exactly "* 1 EXISTS\r\n": only message 3 carries the flag value 49
    // among the inbox messages. The rest of the reply is not pinned.
    EXPECT_EQ(smart.substr(0, 12), "* 1 EXISTS\r\n") << smart;
    EXPECT_NE(smart.find("s5 OK [READ-ONLY] SELECT completed\r\n"), std::string::npos) << smart;
    EXPECT_EQ(Tagged(*d, "s6", "SELECT"), "s6 BAD Syntax: SELECT [mailboxname]\r\n");

    // Every case uses tag "t", and each expected reply includes its own tagged line, so refusals
    // are compared the same way as successes.
    struct {
        std::string command, reply;
    } cases[] = {
        {"STATUS Empty (MESSAGES RECENT UIDNEXT UIDVALIDITY UNSEEN)",
         "* STATUS \"Empty\" (MESSAGES 0 RECENT 0 UIDNEXT 0 UIDVALIDITY 1 UNSEEN 0)\r\nt OK STATUS completed\r\n"},
        {"STATUS inbox (UNSEEN X-UNKNOWN messages UIDNEXT)",
         "* STATUS \"INBOX\" (UNSEEN 2  MESSAGES 3 UIDNEXT 4)\r\nt OK STATUS completed\r\n"},
        {"STATUS Gr&AOQ-n (MESSAGES)", "* STATUS \"Gr&AOQ-n\" (MESSAGES 0)\r\nt OK STATUS completed\r\n"},
        {"STATUS Work/Projects/Old (MESSAGES UIDNEXT)",
         "* STATUS \"Work/Projects/Old\" (MESSAGES 1 UIDNEXT 11)\r\nt OK STATUS completed\r\n"},
        {"STATUS Nowhere (MESSAGES)", "t NO STATUS failed: Folder does not exist\r\n"},
        {"STATUS INBOX MESSAGES", "t BAD Syntax: STATUS [mailboxname] [itemlist]\r\n"},
        {"STATUS INBOX", "t BAD Syntax: STATUS [mailboxname] [itemlist]\r\n"},
    };
    // Reusing one tag works because Tagged stops at each reply's tagged line before the next
    // command is sent.
    for (const auto &c : cases) EXPECT_EQ(Tagged(*d, "t", c.command), c.reply) << c.command;
}

TEST_F(IMAPFolderCommandsTest, QuotaOfTheUsersOwnRoot) {
    auto d = Login();
    // STORAGE 5 is mailspace_used 5120 divided by 1024.
    const std::string quota = "* QUOTA user@example.test (STORAGE 5 102400)\r\n";
    EXPECT_EQ(Tagged(*d, "q1", "GETQUOTA user@example.test"), quota + "q1 OK GETQUOTA completed\r\n");
    // The quota root name matches regardless of case.
    EXPECT_EQ(Tagged(*d, "q2", "GETQUOTA USER@Example.Test"), quota + "q2 OK GETQUOTA completed\r\n");
    EXPECT_EQ(Tagged(*d, "q3", "GETQUOTA other@example.test"), "q3 NO Permission denied\r\n");
    EXPECT_EQ(Tagged(*d, "q4", "GETQUOTA"), "q4 BAD Syntax: GETQUOTA [quotaroot]\r\n");
    EXPECT_EQ(Tagged(*d, "q5", "GETQUOTAROOT INBOX"),
              "* QUOTAROOT \"INBOX\" user@example.test\r\n" + quota + "q5 OK GETQUOTAROOT completed\r\n");
    // Any mailbox name, even one with no folder behind it, reports the user's own root.
    EXPECT_EQ(Tagged(*d, "q6", "GETQUOTAROOT \"My Folder\""),
              "* QUOTAROOT \"My Folder\" user@example.test\r\n" + quota + "q6 OK GETQUOTAROOT completed\r\n");
    EXPECT_EQ(Tagged(*d, "q7", "GETQUOTAROOT"), "q7 BAD Syntax: GETQUOTAROOT [mailboxname]\r\n");
    EXPECT_EQ(Tagged(*d, "q8", "SETQUOTA user@example.test (STORAGE 1)"), "q8 NO Permission denied\r\n");

    // A group without a storage limit: no resource is reported.
    env_->db.Exec("UPDATE vq60_gruppen SET storage=0");
    auto unlimited = Login();
    EXPECT_EQ(Tagged(*unlimited, "q9", "GETQUOTA user@example.test"),
              "* QUOTA user@example.test ()\r\nq9 OK GETQUOTA completed\r\n");
}

// Runs the imaplib client against a listening server. Each output line is one step: its name, the
// result, and the untagged data joined by " | ".
TEST_F(IMAPFolderCommandsTest, ImaplibRoundTripWithNonASCIINames) {
    Launcher server({"--imap"}, env_->base.path());
    // Stderr is merged into the captured text, so a Python error shows up in the mismatch instead
    // of as a silent short output.
    const std::string out = Capture("python3 " KRV_SOURCE_DIR "/tests/support/imap_folder_client.py " +
                                    std::to_string(server.port()) + " user@example.test secret 2>&1");
    EXPECT_EQ(out,
              "create OK CREATE completed\n"
              "create OK CREATE completed\n"
              "list OK () \"/\" \"Entw&APw-rfe\" | () \"/\" \"Entw&APw-rfe/Q&AOQ-\"\n"
              "rename OK RENAME completed\n"
              "list OK () \"/\" \"INBOX\" | () \"/\" \"Empty\" | () \"/\" \"Gr&AOQ-n\" | () \"/\" \"Pl&AOQ-ne\" | "
              "() \"/\" \"Pl&AOQ-ne/Q&AOQ-\" | () \"/\" \"R&-D\" | () \"/\" \"Smart\" | () \"/\" \"Work\" | "
              "() \"/\" \"Work/a-b\" | () \"/\" \"Work/Projects\" | () \"/\" \"Work/Projects/Old\" | "
              "(\\Sent) \"/\" \"Sent\" | (\\Drafts) \"/\" \"Drafts\" | (\\Junk) \"/\" \"Spam\" | "
              "(\\Trash) \"/\" \"Trash\"\n"
              "lsub OK () \"/\" \"INBOX\" | () \"/\" \"Work\" | (\\Sent) \"/\" \"Sent\" | "
              "(\\Drafts) \"/\" \"Drafts\" | (\\Junk) \"/\" \"Spam\" | (\\Trash) \"/\" \"Trash\"\n"
              "subscribe OK SUBSCRIBE completed\n"
              "lsub OK () \"/\" \"Pl&AOQ-ne/Q&AOQ-\"\n"
              "status OK \"Pl&AOQ-ne/Q&AOQ-\" (MESSAGES 0 RECENT 0 UIDNEXT 0 UIDVALIDITY 1 UNSEEN 0)\n"
              "select OK 0\n"
              "examine OK 3\n"
              "getquotaroot OK \"INBOX\" user@example.test | user@example.test (STORAGE 5 102400)\n"
              "getquota OK user@example.test (STORAGE 5 102400)\n"
              "delete OK DELETE completed\n"
              "list OK () \"/\" \"INBOX\" | () \"/\" \"Empty\" | () \"/\" \"Gr&AOQ-n\" | () \"/\" \"R&-D\" | "
              "() \"/\" \"Smart\" | () \"/\" \"Work\" | (\\Sent) \"/\" \"Sent\" | (\\Drafts) \"/\" \"Drafts\" | "
              "(\\Junk) \"/\" \"Spam\" | (\\Trash) \"/\" \"Trash\"\n"
              "logout BYE Have a nice day\n");
    // No fixture folder starts with "Pl" or "Q", so any row counted here would be a leftover of
    // the deleted folder or its child.
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM vq60_folders WHERE titel LIKE 'Pl%' OR titel LIKE 'Q%'"), "0");
}

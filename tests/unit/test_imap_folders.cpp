// The IMAP folder helpers: mailbox name encoding, LIST wildcards, quoting,
// and, against the test database, the folder list, the conditions of
// intelligent folders (run as real SQL) and folder deletion.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "harness.h"
#include "imap/imap.h"
#include "store/lodestore_client.h"
#include "store/mail_store.h"
#include "testdb.h"

using namespace krvtest;

// Stored names are 8-bit strings, and each byte becomes one 16-bit unit inside an &...- run. A
// literal & is written as "&-". Consecutive 8-bit bytes share a single run, as "\xE4\xF6\xFC"
// shows.
TEST(IMAPMailboxName, EncodesAndDecodesModifiedUTF7) {
    struct {
        std::string stored, wire;
    } cases[] = {
        {"INBOX", "INBOX"},
        {"\xE4", "&AOQ-"},
        {"Entw\xFC" "rfe", "Entw&APw-rfe"},
        {"\xE4\xF6\xFC", "&AOQA9gD8-"},
        {"a&b", "a&-b"},
        {"&\xE4&", "&-&AOQ-&-"},
        {"Work/Pr\xF6jects", "Work/Pr&APY-jects"},
        {"", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(IMAPHelper::StrEncode(c.stored), c.wire) << c.stored;
        EXPECT_EQ(IMAPHelper::StrDecode(c.wire), c.stored) << c.wire;
    }
    // Forms only a client sends: characters without an 8-bit form, a pair
    // of surrogates, an unterminated run.
    EXPECT_EQ(IMAPHelper::StrDecode("&ZeVnLA-"), "??");
    // A surrogate pair decodes to one "?", not two.
    EXPECT_EQ(IMAPHelper::StrDecode("x&2D3eAA-y"), "x?y");
    // An unterminated run is dropped; the text before it is kept.
    EXPECT_EQ(IMAPHelper::StrDecode("abc&AOQ"), "abc");
    // MailboxArgument decodes the name and removes one trailing slash.
    EXPECT_EQ(IMAPHelper::MailboxArgument("Work/&AOQ-/"), "Work/\xE4");
    // Only a single trailing slash is removed, so "a//" keeps one.
    EXPECT_EQ(IMAPHelper::MailboxArgument("a//"), "a/");

    // The only bytes left unencoded are NUL, tab, LF, CR and 0x20 to 0x7e; every other byte must
    // be encoded.
    for (int b = 0; b < 256; ++b) {
        const bool plain = b == 0 || b == '\t' || b == '\n' || b == '\r' || (b >= 0x20 && b <= 0x7e);
        EXPECT_EQ(IMAPHelper::UTF7MustEncode(static_cast<char>(b)), !plain) << b;
    }
}

TEST(IMAPMailboxName, WildcardsMatchWithinAndAcrossLevels) {
    // A dot becomes an escaped literal, % matches one or more characters other than '/', and *
    // matches anything.
    EXPECT_EQ(IMAPHelper::TransformWildcards("a.%*"), "a\\.([^\\/]+)(.*)");
    struct {
        const char *pattern, *name;
        bool match;
    } cases[] = {
        {"*", "Work/Projects", true},     {"%", "Work", true},
        {"%", "Work/Projects", false},    {"Work/%", "Work/Projects", true},
        {"Work/%", "Work", false},        {"Work*", "Work/Projects/2024", true},
        {"W%s", "Works", true},           {"work", "Work", false},
        {"a.b", "axb", false},            {"a.b", "a.b", true},
        {"a(b[c", "a(b[c", true},         {"x^y$z", "x^y$z", true},
        {"a|b", "a", false},              {"%", "", false},
    };
    // The ^ and $ anchors force a whole-name match. Matching is case-sensitive, regex
    // metacharacters in a pattern are literal, and % needs at least one character, so "" fails.
    for (const auto &c : cases)
        EXPECT_EQ(IMAPHelper::Match("^" + IMAPHelper::TransformWildcards(c.pattern) + "$", c.name), c.match)
            << c.pattern << " ~ " << c.name;
    EXPECT_FALSE(IMAPHelper::Match("(", "("));  // does not compile: matches nothing
}

TEST(IMAPMailboxName, QuotedStringsAndLiterals) {
    EXPECT_EQ(IMAPHelper::Escape("a\"b\\c", false), "a\\\"b\\\\c");
    EXPECT_EQ(IMAPHelper::QuotedOrLiteral("Work/a \"b\""), "\"Work/a \\\"b\\\"\"");
    // CR LF cannot be quoted, so a literal is used with its byte count: "x\r\ny" is 4 bytes.
    EXPECT_EQ(IMAPHelper::QuotedOrLiteral("x\r\ny"), "{4}\r\nx\r\ny");
    // A single 8-bit byte also forces a literal.
    EXPECT_EQ(IMAPHelper::QuotedOrLiteral("\xE4"), "{1}\r\n\xE4");
    EXPECT_EQ(IMAPHelper::QuotedOrLiteral(""), "\"\"");
    // Header-word encoding: 8-bit words only, consecutive ones as one word.
    EXPECT_EQ(IMAPHelper::Escape("Gr\xFC\xDF Gott", true), "=?UNKNOWN?B?R3L83w==?= Gott");
    // Two adjacent 8-bit words and the space between them become one encoded word, while the
    // quotes in plain text are escaped.
    EXPECT_EQ(IMAPHelper::Escape("a \xE4 \xF6 \"b\"", true), "a =?UNKNOWN?B?5CD2?= \\\"b\\\"");
    EXPECT_EQ(IMAPHelper::Escape("plain \"text\"", true), "plain \\\"text\\\"");
}

namespace {

// SetUp points the globals db, utils and cfg at the fixture's objects, and TearDown clears them.
// Store() and FetchFolders read those globals, so they only work inside a test.
class IMAPFolderDBTest : public ::testing::Test {
protected:
    void SetUp() override {
        conn_ = std::make_unique<Core::MySQL_DB>("localhost", tdb_.user.c_str(), tdb_.password.c_str(),
                                                 tdb_.name.c_str(), tdb_.socket.c_str(), true);
        // Intelligent folders start on and blob storage off; a test can call UseConfig again to
        // change them.
        UseConfig("1", "0");
        db = conn_.get();
        u_.SetMySQLConnection(conn_.get());
        utils = &u_;
    }
    void TearDown() override {
        cfg = nullptr;
        db = nullptr;
        utils = nullptr;
    }
    // Replaces the whole config. datafolder points at dir_, so message files such as 12.msg live
    // in the test's own directory.
    void UseConfig(const char *intelligentFolders, const char *blobStorage) {
        config_.reset(Core::MakeEmptyConfig());
        config_->Add("datafolder", dir_.path() + "/");
        config_->Add("structstorage", "no");
        config_->Add("loglevel", "15");
        config_->Add("imap_intelligentfolders", intelligentFolders);
        config_->Add("enable_blobstorage", blobStorage);
        cfg = config_.get();
    }
    // The ids of user 1's messages the condition selects.
    std::string Selected(const std::string &condition) {
        // GROUP_CONCAT yields NULL when no row matches, so IFNULL turns "nothing selected" into
        // "".
        return tdb_.Scalar("SELECT IFNULL(GROUP_CONCAT(id ORDER BY id),'') FROM vq60_mails WHERE userid=1 AND (" +
                           condition + ")");
    }
    // The database store of user `userId`.
    static std::unique_ptr<Core::MailStore> Store(int userId = 1) { return Core::MakeDatabaseMailStore(*db, userId); }
    // Names are joined with '|' in list order, so an expected string checks both content and
    // order.
    static std::string Names(const IMAPFolderList &list) {
        std::string s;
        for (const IMAPFolder &f : list) s += (s.empty() ? "" : "|") + f.name;
        return s;
    }

    BaseDir dir_;
    TestDatabase tdb_{"imap_folders"};
    std::unique_ptr<Core::MySQL_DB> conn_;
    std::unique_ptr<Core::Config> config_;
    Core::Utils u_;
};

}  // namespace

// INBOX comes first, then user 1's folders by title regardless of case, each followed by its
// subtree. A '/' inside a title becomes '-' so it is not read as a level. Folder 7 of user 2 is
// absent, and the four system folders come last.
TEST_F(IMAPFolderDBTest, FolderListIsDepthFirstByTitleWithSystemFoldersLast) {
    tdb_.Exec(
        "INSERT INTO vq60_folders (id,userid,titel,parent,subscribed,intelligent) VALUES "
        "(1,1,'Work',-1,1,0),(2,1,'Projects',1,0,0),(3,1,'Archive',-1,0,0),(4,1,'a/b',1,0,0),"
        "(5,1,'Smart',-1,0,1),(6,1,'sent',-1,0,0),(7,2,'Other',-1,0,0),(8,1,'Deep',2,0,0)");
    IMAPFolderList list = IMAPHelper::FetchFolders(db, 1);
    EXPECT_EQ(Names(list), "INBOX|Archive|sent|Smart|Work|Work/a-b|Work/Projects|Work/Projects/Deep|"
                           "Sent|Drafts|Spam|Trash");
    // Lookups ignore case, both for single names and for full paths.
    IMAPFolder *work = IMAPHelper::FindFolder(list, "wORK");
    ASSERT_NE(work, nullptr);
    EXPECT_EQ(work->id, 1);
    EXPECT_TRUE(work->subscribed);
    IMAPFolder *deep = IMAPHelper::FindFolder(list, "work/projects/deep");
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(deep->parentPath, "Work/Projects");
    EXPECT_EQ(deep->title, "Deep");
    EXPECT_EQ(IMAPHelper::FindFolder(list, "Work/a-b")->id, 4);
    // An intelligent folder is listed as read-only.
    EXPECT_TRUE(IMAPHelper::FindFolder(list, "Smart")->readOnly);
    // The system folder shadows the user's own "sent".
    EXPECT_EQ(IMAPHelper::FindFolder(list, "SENT")->id, -2);
    EXPECT_EQ(IMAPHelper::FindFolder(list, "Sent")->attribute, "\\Sent");
    EXPECT_EQ(IMAPHelper::FindFolder(list, "Spam")->attribute, "\\Junk");
    // INBOX has id 0 and the system folders have negative ids, such as -2 for Sent.
    EXPECT_EQ(IMAPHelper::FindFolder(list, "inbox")->id, 0);
    // A trailing slash is not stripped here, so "Work/" finds nothing.
    EXPECT_EQ(IMAPHelper::FindFolder(list, "Work/"), nullptr);

    // With intelligent folders off, Smart is no longer listed.
    UseConfig("0", "0");
    EXPECT_EQ(IMAPHelper::FindFolder(*std::make_unique<IMAPFolderList>(IMAPHelper::FetchFolders(db, 1)), "Smart"),
              nullptr);
}

// Folder n has parent n-1, forming a chain 40 levels deep.
TEST_F(IMAPFolderDBTest, DeepChainIsCutAfter33Levels) {
    std::string rows;
    for (int id = 1; id <= 40; ++id)
        rows += (rows.empty() ? "" : ",") + ("(" + std::to_string(id) + ",1,'f" + std::to_string(id) + "'," +
                                             std::to_string(id == 1 ? -1 : id - 1) + ")");
    tdb_.Exec("INSERT INTO vq60_folders (id,userid,titel,parent) VALUES " + rows);
    IMAPFolderList list = IMAPHelper::FetchFolders(db, 1);
    // The list holds INBOX, f1 to f33 and the four system folders: 38 entries.
    EXPECT_EQ(list.size(), 1u + 33u + 4u);
    // Index 0 is INBOX, so index 33 is the 33rd level.
    EXPECT_EQ(list[33].id, 33);
    // The cut is also recorded in the log table.
    EXPECT_NE(tdb_.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE "
                          "'%Aborting FetchFolders recursion for user 1 at parent folder 33 (depth > 32)%'"),
              "0");
}

// Field 1 is the subject and field 11 a flag. Op 1 means equal, 3 contains and 5 starts with.
// intelligent_link 1 joins terms with AND, 2 with OR, and the unknown 5 falls back to AND. A
// folder whose terms are all unknown gives "0", which selects nothing.
TEST_F(IMAPFolderDBTest, IntelligentFolderConditionsSelectAcrossFolders) {
    // Messages of user 1 (flags: 1 unread, 2 answered, 16 flagged, 64,
    // 4096) and one of user 2 that no condition may reach.
    tdb_.Exec(
        "INSERT INTO vq60_mails (id,userid,folder,betreff,von,priority,flags) VALUES "
        "(1,1,0,'Monthly report','boss@example.test','high',1),"
        "(2,1,7,'Lunch','friend@example.test','normal',16),"
        "(3,1,-5,'report draft','me@example.test','normal',2|16),"
        "(4,1,0,'it''s 100% done','x@example.test','low',64|4096),"
        "(5,2,0,'report','boss@example.test','high',16);"
        "INSERT INTO vq60_folders (id,userid,titel,intelligent,intelligent_link) VALUES "
        "(7,1,'Plain',0,1),(20,1,'All',1,1),(21,1,'Any',1,2),(22,1,'Odd link',1,5),(23,1,'Nothing',1,1),"
        "(24,1,'No column',1,2),(25,1,'Escaped',1,1),(26,1,'Ops',1,1);"
        "INSERT INTO vq60_folder_conditions (folder,field,op,val) VALUES "
        "(20,1,3,'report'),(20,11,1,'yes'),"
        "(21,1,3,'report'),(21,11,1,'yes'),"
        "(22,1,3,'report'),(22,6,1,'no'),"
        "(23,0,1,'x'),(23,16,1,'x'),(23,1,0,'x'),(23,1,7,'x'),"
        "(24,5,1,'x'),(24,13,1,'x'),(24,14,1,'red'),(24,7,1,'yes'),"
        "(25,1,3,'it''s'),(25,1,5,'it'),"
        "(26,1,1,'Lunch')");
    struct {
        int folder;
        const char *condition, *selected;
    } cases[] = {
        {0, "folder='0'", "1,4"},
        {-5, "folder='-5'", "3"},
        {7, "folder='7'", "2"},
        {99, "folder='99'", ""},
        {20, "`betreff` LIKE '%report%' AND (flags&16)!=0", "3"},
        {21, "`betreff` LIKE '%report%' OR (flags&16)!=0", "1,2,3"},
        {22, "`betreff` LIKE '%report%' AND (flags&1)!=0", "1"},
        {23, "0", ""},
        {24, "0 OR 0 OR 0 OR (flags&2)!=0", "3"},
        {25, "`betreff` LIKE '%it\\'s%' AND `betreff` LIKE 'it%'", "4"},
        {26, "`betreff`='Lunch'", "2"},
    };
    // Each condition is checked as text and also run as SQL against user 1's messages. A
    // non-intelligent or unknown id gives folder='id'.
    for (const auto &c : cases) {
        const std::string condition = Store()->Folders().MessageCondition(c.folder);
        EXPECT_EQ(condition, c.condition) << c.folder;
        EXPECT_EQ(Selected(condition), c.selected) << c.folder << ": " << condition;
    }
}

// MySQL quotes columns with backticks and escapes with a backslash. The node form uses brackets,
// doubles quotes and leaves a backslash as it is. Op 2 means not equal, 4 not containing, and 6
// ends with. A flag field with "yes" or "1" tests that the bit is set, and with "no" that it is
// clear; field 6 works the other way round, and op 3 acts like op 1 there.
TEST_F(IMAPFolderDBTest, ConditionTermsByFieldOperatorAndDialect) {
    struct {
        int field, op;
        const char *val, *mysql, *node;
    } cases[] = {
        {2, 1, "a'b", "`von`='a\\'b'", "[von]='a''b'"},
        {3, 2, "x", "`an`!='x'", "[an]!='x'"},
        {4, 3, "x", "`cc` LIKE '%x%'", "[cc] LIKE '%x%'"},
        {9, 4, "high", "`priority` NOT LIKE '%high%'", "[priority] NOT LIKE '%high%'"},
        {12, 5, "1", "`folder` LIKE '1%'", "[folder] LIKE '1%'"},
        {1, 6, "a\\", "`betreff` LIKE '%a\\\\'", "[betreff] LIKE '%a\\'"},
        {6, 3, "yes", "(flags&1)=0", "(flags&1)=0"},
        {7, 1, "no", "(flags&2)=0", "(flags&2)=0"},
        {8, 1, "yes", "(flags&4)!=0", "(flags&4)!=0"},
        {10, 1, "1", "(flags&64)!=0", "(flags&64)!=0"},
        {15, 1, "no", "(flags&4096)=0", "(flags&4096)=0"},
    };
    tdb_.Exec("INSERT INTO vq60_folders (id,userid,titel,intelligent) VALUES (30,1,'One',1)");
    Core::LodestoreClient node("127.0.0.1", 1, "unused");
    const std::unique_ptr<Core::MailStore> onNode = Core::MakeNodeMailStore(*db, node, 1);
    for (const auto &c : cases) {
        // The conditions table is emptied first, so folder 30 has exactly one term per case.
        tdb_.Exec("DELETE FROM vq60_folder_conditions; INSERT INTO vq60_folder_conditions (folder,field,op,val) "
                  "VALUES (30," + std::to_string(c.field) + "," + std::to_string(c.op) + ",'" +
                  conn_->Escape(c.val) + "')");
        EXPECT_EQ(Store()->Folders().MessageCondition(30), c.mysql) << c.field << "/" << c.op;
        // The condition is only built for the node, never sent.
        EXPECT_EQ(onNode->Folders().MessageCondition(30), c.node)
            << c.field << "/" << c.op;
        // Running the MySQL form shows it is valid SQL.
        EXPECT_NO_THROW(Selected(c.mysql));
    }
}

TEST_F(IMAPFolderDBTest, DeleteFolderTakesSubtreeMessagesAndSpace) {
    // Tree: 1 Work > 2 Projects > 3 Old; 4 Keep.  Folders 5 and 6 point at
    // each other (a corrupt loop).  Message 12 is kept in a file.
    tdb_.Exec(
        "INSERT INTO vq60_folders (id,userid,titel,parent) VALUES "
        "(1,1,'Work',-1),(2,1,'Projects',1),(3,1,'Old',2),(4,1,'Keep',-1),(5,1,'Loop',6),(6,1,'Back',5),"
        "(9,2,'Foreign',1);"
        "INSERT INTO vq60_folder_conditions (folder,field,op,val) VALUES (3,1,1,'x'),(4,1,1,'y');"
        "INSERT INTO vq60_mails (id,userid,folder,body,size) VALUES "
        "(10,1,1,'ten',100),(11,1,2,'eleven',200),(12,1,3,'file',300),(13,1,4,'keep',400),"
        "(14,1,5,'loop',50),(15,2,1,'other user',1000),(16,1,0,'inbox',10);"
        "INSERT INTO vq60_attachments (mailid,userid) VALUES (10,1),(12,1),(13,1),(15,2);"
        "UPDATE vq60_users SET mailspace_used=2000,mailbox_generation=5,mailbox_structure_generation=7 WHERE id=1");
    dir_.WriteFile("12.msg", "from a file");

    // Deleting folder 1 removes folders 1 to 3, messages 10 to 12, their attachments and folder
    // 3's condition. User 2's folder 9 and message 15 point at folder 1 but stay.
    IMAPHelper::DeleteFolder(*Store(), 1);

    EXPECT_EQ(tdb_.Scalar("SELECT GROUP_CONCAT(id ORDER BY id) FROM vq60_folders"), "4,5,6,9");
    EXPECT_EQ(tdb_.Scalar("SELECT GROUP_CONCAT(id ORDER BY id) FROM vq60_mails"), "13,14,15,16");
    EXPECT_EQ(tdb_.Scalar("SELECT GROUP_CONCAT(mailid ORDER BY mailid) FROM vq60_attachments"), "13,15");
    EXPECT_EQ(tdb_.Scalar("SELECT GROUP_CONCAT(folder) FROM vq60_folder_conditions"), "4");
    EXPECT_NE(Shell("test -e '" + dir_.File("12.msg") + "'"), 0);
    // Each deleted message of user 1 gets a type 2 event whose param1 is its id.
    EXPECT_EQ(tdb_.Scalar("SELECT GROUP_CONCAT(param1 ORDER BY param1) FROM vq60_krv_eventqueue "
                          "WHERE userid=1 AND type=2"),
              "10,11,12");
    // The used space goes from 2000 to 2000 - (100 + 200 + 300) = 1400.
    EXPECT_EQ(Store(1)->SpaceUsed(), 2000u - 600u);
    int mailbox = 0, structure = 0;
    Store(1)->Generations(&mailbox, &structure);
    // Both generations go up by one: 5 to 6 and 7 to 8.
    EXPECT_EQ(mailbox, 6);
    EXPECT_EQ(structure, 8);

    // The loop ends: both of its folders go, with their message.
    IMAPHelper::DeleteFolder(*Store(), 5);
    EXPECT_EQ(tdb_.Scalar("SELECT GROUP_CONCAT(id ORDER BY id) FROM vq60_folders"), "4,9");
    EXPECT_EQ(tdb_.Scalar("SELECT GROUP_CONCAT(id ORDER BY id) FROM vq60_mails"), "13,15,16");

    // The used space never goes below 0; an unknown user reads as 0.
    tdb_.Exec("UPDATE vq60_users SET mailspace_used=100 WHERE id=1");
    // Folder 4 holds 400, which is more than the 100 used, so the result is held at 0 rather than
    // wrapping around.
    IMAPHelper::DeleteFolder(*Store(), 4);
    EXPECT_EQ(Store(1)->SpaceUsed(), 0u);
    // User 99 has no row, so both the space and the generations read as 0.
    EXPECT_EQ(Store(99)->SpaceUsed(), 0u);
    Store(99)->Generations(&mailbox, &structure);
    EXPECT_EQ(mailbox + structure, 0);
}

TEST_F(IMAPFolderDBTest, DeleteFolderRemovesBlobsOfBlobStorage) {
    tdb_.Exec(
        "INSERT INTO vq60_folders (id,userid,titel,parent) VALUES (1,1,'Work',-1);"
        "INSERT INTO vq60_mails (id,userid,folder,body,size,blobstorage) VALUES (10,1,1,'',5,0)");
    UseConfig("1", "1");
    dir_.WriteFile("10.msg", "blob");
    // With blob storage on, the message row goes and its 10.msg file is deleted as well.
    IMAPHelper::DeleteFolder(*Store(), 1);
    EXPECT_EQ(tdb_.Scalar("SELECT COUNT(*) FROM vq60_mails"), "0");
    EXPECT_NE(Shell("test -e '" + dir_.File("10.msg") + "'"), 0);
}

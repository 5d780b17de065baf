// The IMAP message commands through real sessions: \Recent in the first
// session only, the message limit, STORE in all its forms, EXPUNGE and
// CLOSE, two sessions on one mailbox, COPY (to itself, over the quota,
// with an unlimited quota, a source that cannot be read or stored), APPEND
// (flags, a literal with NUL and 8-bit bytes fetched back by POP3, a blob
// that cannot be written, a large message at the cost of one copy), the
// UIDs APPEND and COPY report and UID EXPUNGE, and EXAMINE leaving the
// mailbox alone.  Python's imaplib and poplib move and
// read mail as real clients.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dialog.h"
#include "harness.h"
#include "server_env.h"

using namespace krvtest;

namespace {

// User 1's inbox: five read messages that IMAP has listed before (flags
// 32), the third stored as a file with an attachment row; a folder
// "Lists" (id 7).  Quota 100 MB, 1000 bytes in use.
const char *const kMailbox = R"SQL(
DROP TABLE vq60_blobstate;
INSERT INTO vq60_folders(id,userid,titel,parent) VALUES (7,1,'Lists',-1);
INSERT INTO vq60_mails(id,userid,folder,body,size,flags,betreff) VALUES
  (1,1,0,'Subject: one\r\n\r\n1\r\n',20,32,'one'),
  (2,1,0,'Subject: two\r\n\r\n2\r\n',20,32,'two'),
  (3,1,0,'file',30,32,'three'),
  (4,1,0,'Subject: four\r\n\r\n4\r\n',21,32,'four'),
  (5,1,0,CONCAT('Subject: five\r\n\r\n',CHAR(0),CHAR(228),'\r\n'),21,32,'five');
INSERT INTO vq60_attachments(mailid,userid) VALUES (3,1),(4,1);
UPDATE vq60_users SET mailspace_used=1000 WHERE id=1;
)SQL";

const char *const kThree = "Subject: three\r\n\r\nfrom a file\r\n";

class IMAPMessagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<ServerEnv>("imap_messages");
        env_->db.Exec(kMailbox);
        data_ = env_->base.File("data/");
        env_->db.Exec("UPDATE vq60_prefs SET datafolder='" + data_ + "'");
        env_->base.WriteFile("data/3.msg", kThree);
        // New rows start at 100, so a test can block the file of one.
        env_->db.Exec("ALTER TABLE vq60_mails AUTO_INCREMENT=100");
    }

    std::unique_ptr<Dialog> Login() {
        auto d = std::make_unique<Dialog>(std::vector<std::string>{"--imap"}, env_->base.path());
        EXPECT_EQ(d->Line(), "* OK Korvane IMAP server ready\r\n");
        EXPECT_EQ(d->Cmd("a LOGIN user@example.test secret"), "a OK LOGIN completed\r\n");
        return d;
    }
    // Sends a tagged command and returns every line through the tagged reply.
    static std::string Tagged(Dialog &d, const std::string &tag, const std::string &command) {
        d.Send(tag + " " + command + "\r\n");
        return Through(d, tag + " ");
    }
    // The lines through the first that begins with `start`.
    static std::string Through(Dialog &d, const std::string &start) {
        std::string all;
        for (;;) {
            const std::string line = d.Line();
            all += line;
            if (line.empty() || line.rfind(start, 0) == 0) return all;
        }
    }
    // APPEND with a literal; the lines after the continuation.
    static std::string Append(Dialog &d, const std::string &tag, const std::string &arguments,
                              const std::string &message) {
        d.Send(tag + " APPEND " + arguments + " {" + std::to_string(message.size()) + "}\r\n");
        const std::string before = Through(d, "+ ");
        EXPECT_NE(before.find("+ Ok, reading " + std::to_string(message.size()) + " bytes\r\n"), std::string::npos)
            << before;
        d.Send(message + "\r\n");
        return Through(d, tag + " ");
    }
    std::unique_ptr<Dialog> Selected(const char *how = "SELECT") {
        auto d = Login();
        const std::string reply = Tagged(*d, "s", std::string(how) + " INBOX");
        EXPECT_NE(reply.find("s OK"), std::string::npos) << reply;
        return d;
    }
    std::string Q(const std::string &sql) { return env_->db.Scalar(sql); }
    std::string Flags() { return Q("SELECT GROUP_CONCAT(flags ORDER BY id) FROM vq60_mails WHERE folder=0"); }
    std::string Ids() { return Q("SELECT GROUP_CONCAT(id ORDER BY id) FROM vq60_mails"); }

    std::unique_ptr<ServerEnv> env_;
    std::string data_;
};

}  // namespace

TEST_F(IMAPMessagesTest, RecentOnlyInTheFirstSessionThatListsAMessage) {
    env_->db.Exec("UPDATE vq60_mails SET flags=1 WHERE id IN (4,5)");
    auto first = Selected();
    // The second session comes after the first listed them.
    auto d = Login();
    const std::string second = Tagged(*d, "s", "SELECT INBOX");
    EXPECT_NE(second.find("* 5 EXISTS\r\n* 0 RECENT\r\n"), std::string::npos) << second;
    EXPECT_EQ(Flags(), "32,32,32,33,33");
    // The first session shows them as recent, with no generation change.
    EXPECT_EQ(Tagged(*first, "f", "STORE 4:5 -FLAGS (\\Answered)"),
              "* 4 FETCH (FLAGS (\\Recent))\r\n* 5 FETCH (FLAGS (\\Recent))\r\nf OK STORE completed\r\n");
}

TEST_F(IMAPMessagesTest, RecentCountOfTheFirstSelect) {
    env_->db.Exec("UPDATE vq60_mails SET flags=1 WHERE id IN (4,5)");
    auto d = Login();
    const std::string reply = Tagged(*d, "s", "SELECT INBOX");
    EXPECT_NE(reply.find("* 5 EXISTS\r\n* 2 RECENT\r\n"), std::string::npos) << reply;
    EXPECT_EQ(Q("SELECT mailbox_generation FROM vq60_users WHERE id=1"), "0");
}

TEST_F(IMAPMessagesTest, MessageLimitKeepsTheNewest) {
    env_->db.Exec("DELETE FROM vq60_mails; "
                  "INSERT INTO vq60_mails(id,userid,folder,body,size,flags) "
                  "SELECT seq, 1, 0, 'x', 1, 32 FROM seq_1_to_60; "
                  "UPDATE vq60_krv_prefs SET imap_limit=50");
    auto d = Login();
    const std::string reply = Tagged(*d, "s", "SELECT INBOX");
    EXPECT_NE(reply.find("* 50 EXISTS\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("[UIDNEXT 61]"), std::string::npos) << reply;
    // Sequence number 1 is the message with UID 11.
    EXPECT_EQ(Tagged(*d, "a", "STORE 1 +FLAGS.SILENT (\\Flagged)"), "a OK STORE completed\r\n");
    EXPECT_EQ(Q("SELECT GROUP_CONCAT(id) FROM vq60_mails WHERE flags&16"), "11");
    EXPECT_EQ(Tagged(*d, "b", "STORE 51 +FLAGS (\\Flagged)"), "b NO STORE failed\r\n");
    EXPECT_EQ(Tagged(*d, "c", "UID STORE 10 +FLAGS (\\Flagged)"), "c OK STORE completed\r\n");
    EXPECT_EQ(Q("SELECT COUNT(*) FROM vq60_mails WHERE flags&16"), "1");
}

TEST_F(IMAPMessagesTest, StoreFlagsInEveryForm) {
    env_->db.Exec("UPDATE vq60_mails SET flags=32|4|64 WHERE id=1");
    auto d = Selected();
    struct {
        std::string command, reply, flags;
    } cases[] = {
        {"STORE 1 +FLAGS (\\Seen \\Flagged)", "* 1 FETCH (FLAGS (\\Seen \\Flagged))\r\n", "116,32,32,32,32"},
        {"STORE 1 -FLAGS (\\Seen \\Flagged)", "* 1 FETCH (FLAGS ())\r\n", "101,32,32,32,32"},
        {"STORE 1 +FLAGS.SILENT (\\Answered \\Draft)", "", "1127,32,32,32,32"},
        // FLAGS replaces every bit, also the webmail's own ones.
        {"STORE 1 FLAGS (\\Deleted \\Seen)", "* 1 FETCH (FLAGS (\\Seen \\Deleted \\Recent))\r\n", "8,32,32,32,32"},
        {"STORE 1 FLAGS ()", "* 1 FETCH (FLAGS (\\Recent))\r\n", "1,32,32,32,32"},
        {"STORE 4:2 +FLAGS \\Answered",
         "* 2 FETCH (FLAGS (\\Seen \\Answered))\r\n* 3 FETCH (FLAGS (\\Seen \\Answered))\r\n"
         "* 4 FETCH (FLAGS (\\Seen \\Answered))\r\n",
         "1,34,34,34,32"},
        {"STORE * -FLAGS.SILENT (\\Recent)", "", "1,34,34,34,32"},
        // UID STORE looks for changes first: the reload marks message 1,
        // made recent again by FLAGS (), as listed once more.
        {"UID STORE 5:* +FLAGS.SILENT (\\Flagged)", "", "33,34,34,34,48"},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string tag = "t" + std::to_string(++n);
        EXPECT_EQ(Tagged(*d, tag, c.command), c.reply + tag + " OK STORE completed\r\n") << c.command;
        EXPECT_EQ(Flags(), c.flags) << c.command;
    }
    // The reload told the client that message 1 is no longer recent.
    EXPECT_EQ(Tagged(*d, "n", "NOOP"), "* 1 FETCH (FLAGS ())\r\n* 0 RECENT\r\nn OK NOOP completed\r\n");
    struct {
        std::string command, reply;
    } refused[] = {
        {"STORE 9 +FLAGS (\\Seen)", "x NO STORE failed\r\n"},
        {"UID STORE 999 +FLAGS (\\Seen)", "x OK STORE completed\r\n"},
        {"STORE 1 BOGUS (\\Seen)", "x NO STORE failed\r\n"},
        {"UID STORE 1 BOGUS (\\Seen)", "x OK STORE completed\r\n"},
        {"STORE 1 +FLAGS", "x BAD Syntax: STORE [messageset] [dataitem] [value]\r\n"},
    };
    for (const auto &c : refused) {
        d->Send("x " + c.command + "\r\n");
        EXPECT_EQ(d->Line(), c.reply) << c.command;
    }
    EXPECT_EQ(Flags(), "33,34,34,34,48");
}

TEST_F(IMAPMessagesTest, ExpungeRemovesMarkedMessagesWithTheirFilesAndAttachments) {
    auto d = Selected();
    EXPECT_EQ(Tagged(*d, "a", "STORE 2:3 +FLAGS.SILENT (\\Deleted)"), "a OK STORE completed\r\n");
    const std::string generation = Q("SELECT mailbox_generation FROM vq60_users WHERE id=1");
    EXPECT_EQ(Tagged(*d, "b", "EXPUNGE"), "* 2 EXPUNGE\r\n* 2 EXPUNGE\r\nb OK EXPUNGE completed\r\n");
    EXPECT_EQ(Ids(), "1,4,5");
    EXPECT_NE(Shell("test -e '" + data_ + "3.msg'"), 0);
    EXPECT_EQ(Q("SELECT GROUP_CONCAT(mailid) FROM vq60_attachments"), "4");
    EXPECT_EQ(Q("SELECT mailspace_used FROM vq60_users WHERE id=1"), "950");
    EXPECT_EQ(Q("SELECT mailbox_generation FROM vq60_users WHERE id=1"), std::to_string(std::stoi(generation) + 1));
    EXPECT_EQ(Q("SELECT GROUP_CONCAT(CONCAT(type,':',param1) ORDER BY id) FROM vq60_krv_eventqueue WHERE type=2"),
              "2:2,2:3");
    // The numbers moved up: the old fourth message is now the second.
    EXPECT_EQ(Tagged(*d, "c", "STORE 2 +FLAGS (\\Deleted)"),
              "* 2 FETCH (FLAGS (\\Seen \\Deleted))\r\nc OK STORE completed\r\n");
    EXPECT_EQ(Q("SELECT id FROM vq60_mails WHERE flags&8"), "4");
    // CLOSE removes it without a word and leaves the folder.
    EXPECT_EQ(Tagged(*d, "e", "CLOSE"), "e OK CLOSE completed\r\n");
    EXPECT_EQ(Ids(), "1,5");
    EXPECT_EQ(Tagged(*d, "f", "EXPUNGE"), "f NO Command unknown: EXPUNGE\r\n");
}

TEST_F(IMAPMessagesTest, ExamineLeavesTheMailboxAlone) {
    env_->db.Exec("UPDATE vq60_mails SET flags=flags|8 WHERE id=2; UPDATE vq60_mails SET flags=1 WHERE id=5; "
                  "UPDATE vq60_krv_prefs SET imap_autoexpunge=1");
    {
        auto d = Selected("EXAMINE");
        EXPECT_EQ(Tagged(*d, "a", "STORE 1 +FLAGS (\\Deleted)"), "a NO STORE failed: Folder is read-only\r\n");
        EXPECT_EQ(Tagged(*d, "b", "UID STORE 1 +FLAGS (\\Deleted)"), "b NO STORE failed: Folder is read-only\r\n");
        EXPECT_EQ(Tagged(*d, "c", "EXPUNGE"), "c NO EXPUNGE failed: Folder is read-only\r\n");
        EXPECT_EQ(Tagged(*d, "d", "CLOSE"), "d OK CLOSE completed\r\n");
        Tagged(*d, "e", "EXAMINE INBOX");
        // Auto-expunge at LOGOUT does not touch a folder opened read-only.
        EXPECT_NE(Tagged(*d, "f", "LOGOUT").find("f OK LOGOUT completed"), std::string::npos);
        EXPECT_EQ(d->Wait(), 0);
    }
    EXPECT_EQ(Ids(), "1,2,3,4,5");
    EXPECT_EQ(Flags(), "32,40,32,32,1");  // not even marked as listed
    EXPECT_EQ(Q("SELECT COUNT(*) FROM vq60_krv_eventqueue"), "0");

    auto d = Selected();
    EXPECT_NE(Tagged(*d, "f", "LOGOUT").find("f OK LOGOUT completed"), std::string::npos);
    EXPECT_EQ(d->Wait(), 0);
    EXPECT_EQ(Ids(), "1,3,4,5");
}

TEST_F(IMAPMessagesTest, ASecondSessionSeesExpungeAndNewMailOnItsNextCommand) {
    auto watcher = Selected();
    auto d = Selected();
    EXPECT_EQ(Tagged(*d, "a", "STORE 2 +FLAGS.SILENT (\\Deleted)"), "a OK STORE completed\r\n");
    EXPECT_EQ(Tagged(*d, "b", "EXPUNGE"), "* 2 EXPUNGE\r\nb OK EXPUNGE completed\r\n");
    // New mail from outside: the webmail raises the generation.
    env_->db.Exec("INSERT INTO vq60_mails(id,userid,folder,body,size,flags) VALUES (6,1,0,'x',1,1); "
                  "UPDATE vq60_users SET mailbox_generation=mailbox_generation+1 WHERE id=1");
    // STORE does not look for changes, so its numbers stay the old ones.
    EXPECT_EQ(Tagged(*watcher, "w", "STORE 5 +FLAGS (\\Flagged)"),
              "* 5 FETCH (FLAGS (\\Seen \\Flagged))\r\nw OK STORE completed\r\n");
    EXPECT_EQ(Tagged(*watcher, "n", "NOOP"), "* 2 EXPUNGE\r\n* 5 EXISTS\r\n* 1 RECENT\r\nn OK NOOP completed\r\n");
    EXPECT_EQ(Tagged(*watcher, "m", "NOOP"), "m OK NOOP completed\r\n");
    // UID STORE names the UID in its responses.
    EXPECT_EQ(Tagged(*watcher, "u", "UID STORE 6 +FLAGS (\\Seen)"),
              "* 5 FETCH (UID 6 FLAGS (\\Seen \\Recent))\r\nu OK STORE completed\r\n");
}

// +FLAGS and -FLAGS change only the bits they name, also when the
// session's list is older than another session's change: two sessions
// never undo each other's flags, and the reply shows the flags stored.
// Marking a message read by FETCH clears only the unread bit as well.
TEST_F(IMAPMessagesTest, TwoSessionsChangingFlagsKeepEachOthersBits) {
    env_->db.Exec("UPDATE vq60_mails SET flags=32|4 WHERE id=1; UPDATE vq60_mails SET flags=33 WHERE id=2");
    auto a = Selected();
    auto b = Selected();
    const struct {
        Dialog *session;
        std::string command, reply, flags;
    } steps[] = {
        {a.get(), "STORE 1 +FLAGS (\\Answered)", "* 1 FETCH (FLAGS (\\Seen \\Answered))\r\n", "38,33"},
        // b's list still has message 1 without \Answered.
        {b.get(), "STORE 1 -FLAGS (\\Seen)", "* 1 FETCH (FLAGS (\\Answered))\r\n", "39,33"},
        {a.get(), "STORE 1 +FLAGS.SILENT (\\Flagged \\Seen)", "", "54,33"},
        {b.get(), "STORE 1 -FLAGS (\\Answered)", "* 1 FETCH (FLAGS (\\Seen \\Flagged))\r\n", "52,33"},
        {a.get(), "STORE 2 +FLAGS.SILENT (\\Deleted)", "", "52,41"},
    };
    for (const auto &s : steps) {
        EXPECT_EQ(Tagged(*s.session, "t", s.command), s.reply + "t OK STORE completed\r\n") << s.command;
        EXPECT_EQ(Flags().substr(0, s.flags.size()), s.flags) << s.command;
    }
    // b reads message 2 from its old list: the \Deleted a stored stays.
    const std::string read = Tagged(*b, "f", "FETCH 2 BODY[]");
    EXPECT_NE(read.find("* 2 FETCH (FLAGS (\\Seen \\Deleted))\r\n"), std::string::npos) << read;
    EXPECT_EQ(Flags().substr(0, 5), "52,40");
}

TEST_F(IMAPMessagesTest, CopyToAnotherFolder) {
    auto d = Selected();
    EXPECT_EQ(Tagged(*d, "a", "COPY 1 INBOX"), "a NO COPY failed: Cannot copy messages to myself\r\n");
    EXPECT_EQ(Tagged(*d, "b", "COPY 1 Nowhere"), "b NO [TRYCREATE] COPY failed: Invalid destination folder\r\n");
    d->Send("c COPY 1\r\n");
    EXPECT_EQ(d->Line(), "c BAD Syntax: COPY [messageset] [destmailbox]\r\n");
    EXPECT_EQ(Tagged(*d, "e", "COPY 9 Lists"), "e NO COPY failed\r\n");
    EXPECT_EQ(Tagged(*d, "f", "UID COPY 999 Lists"), "f OK COPY completed\r\n");

    EXPECT_EQ(Tagged(*d, "g", "COPY 3,5 lists"), "g OK [COPYUID 1 3,5 6,7] COPY completed\r\n");
    // New rows with the same values and sources, new to the webmail and to
    // IMAP; the file-stored source got its own file.
    EXPECT_EQ(Q("SELECT GROUP_CONCAT(CONCAT(id,':',folder,':',flags,':',betreff,':',size) ORDER BY id) "
                "FROM vq60_mails WHERE id>=100"),
              "100:7:0:three:30,101:7:0:five:21");
    EXPECT_EQ(Q("SELECT (SELECT body FROM vq60_mails WHERE id=101)=(SELECT body FROM vq60_mails WHERE id=5)"), "1");
    EXPECT_EQ(Q("SELECT body FROM vq60_mails WHERE id=100"), "file");
    EXPECT_EQ(Capture("cat '" + data_ + "100.msg'"), kThree);
    EXPECT_EQ(Q("SELECT mailspace_used FROM vq60_users WHERE id=1"), "1051");
    EXPECT_EQ(Q("SELECT GROUP_CONCAT(CONCAT(type,':',param1) ORDER BY id) FROM vq60_krv_eventqueue WHERE type=1"),
              "1:100,1:101");
}

TEST_F(IMAPMessagesTest, CopyOverTheQuota) {
    // 1000 bytes in use: 1030 leaves room for the first message only.
    env_->db.Exec("UPDATE vq60_gruppen SET storage=1030");
    auto d = Selected();
    EXPECT_EQ(Tagged(*d, "a", "COPY 1:2 Lists"), "a NO [ALERT] COPY failed: Not enough space in mailbox left\r\n");
    EXPECT_EQ(Q("SELECT GROUP_CONCAT(betreff) FROM vq60_mails WHERE folder=7"), "one");
    EXPECT_EQ(Tagged(*d, "b", "COPY 2 Lists"), "b NO [ALERT] COPY failed: Not enough space in mailbox left\r\n");
    EXPECT_EQ(Q("SELECT COUNT(*) FROM vq60_mails WHERE folder=7"), "1");
}

TEST_F(IMAPMessagesTest, QuotaZeroIsUnlimited) {
    env_->db.Exec("UPDATE vq60_gruppen SET storage=0");
    auto d = Selected();
    EXPECT_EQ(Tagged(*d, "a", "COPY 1:* Lists"), "a OK [COPYUID 1 1:5 6:10] COPY completed\r\n");
    EXPECT_EQ(Q("SELECT COUNT(*) FROM vq60_mails WHERE folder=7"), "5");
    EXPECT_EQ(Append(*d, "b", "Lists", "x\r\n\r\n"), "b OK [APPENDUID 1 11] APPEND completed\r\n");
    EXPECT_EQ(Q("SELECT COUNT(*) FROM vq60_mails WHERE folder=7"), "6");
}

TEST_F(IMAPMessagesTest, CopyWhoseSourceCannotBeReadOrStoredLeavesNoRow) {
    auto d = Selected();
    // The new message would be 100: its file cannot be made.
    ASSERT_EQ(Shell("mkdir '" + data_ + "100.msg'"), 0);
    EXPECT_EQ(Tagged(*d, "a", "COPY 3 Lists"), "a NO COPY failed: Cannot store message\r\n");
    // A source in the row needs no file.
    EXPECT_EQ(Tagged(*d, "b", "COPY 1 Lists"), "b OK [COPYUID 1 1 6] COPY completed\r\n");
    // A source whose file is gone.
    ASSERT_EQ(Shell("rm '" + data_ + "3.msg'"), 0);
    EXPECT_EQ(Tagged(*d, "c", "UID COPY 3 Lists"), "c NO COPY failed: Cannot store message\r\n");
    EXPECT_EQ(Q("SELECT GROUP_CONCAT(betreff) FROM vq60_mails WHERE folder=7"), "one");
    EXPECT_EQ(Q("SELECT mailspace_used FROM vq60_users WHERE id=1"), "1020");
}

TEST_F(IMAPMessagesTest, AppendStoresTheMessageAsSent) {
    auto d = Selected();
    const std::string message = std::string("Date: Wed, 17 Jul 1996 02:44:25 -0700\r\nFrom: Ann <ann@example.test>\r\n"
                                            "Subject: =?ISO-8859-1?Q?Gr=FC=DFe?= 'quoted'\r\nX-Priority: 1\r\n\r\n") +
                                '\0' + "\xe4\r\n";
    // The selected folder got the message: the client hears of it first.
    EXPECT_EQ(Append(*d, "a", "INBOX (\\Seen \\Flagged) \"17-Jul-1996 09:00:00 +0000\"", message),
              "* 6 EXISTS\r\n* 1 RECENT\r\na OK [APPENDUID 1 6] APPEND completed\r\n");
    // Read and flagged; the reload marked it as listed (32).
    EXPECT_EQ(Q("SELECT CONCAT_WS('|',folder,flags,betreff,von,an,cc,priority,msg_id,datum,fetched,size) "
                "FROM vq60_mails WHERE id=100"),
              "0|48|Gr\xfc\xdf" "e 'quoted'|Ann <ann@example.test>|user@example.test||high|0|837571465|837594000|" +
                  std::to_string(message.size()));
    // The source is in the row (`storein` db) and nowhere else.
    EXPECT_EQ(Q("SELECT LENGTH(body) FROM vq60_mails WHERE id=100"), std::to_string(message.size()));
    EXPECT_NE(Shell("test -e '" + data_ + "100.msg'"), 0);
    EXPECT_EQ(Q("SELECT mailspace_used FROM vq60_users WHERE id=1"), std::to_string(1000 + message.size()));
    EXPECT_EQ(Q("SELECT GROUP_CONCAT(CONCAT(type,':',param1,':',param2) ORDER BY id) FROM vq60_krv_eventqueue"),
              "4:100:16,1:100:0,4:100:48");

    // Without flags it is unread.
    const std::string reply = Append(*d, "b", "INBOX", "Subject: b\r\n\r\n");
    EXPECT_NE(reply.find("* 7 EXISTS\r\n"), std::string::npos) << reply;
    EXPECT_EQ(Q("SELECT CONCAT(flags & ~32,betreff) FROM vq60_mails WHERE id=101"), "1b");

    // POP3 hands out both byte for byte.
    Dialog pop({"--pop3"}, env_->base.path());
    pop.Line();
    pop.Cmd("USER user@example.test");
    pop.Cmd("PASS secret");
    EXPECT_EQ(pop.Multi("RETR 6"), "+OK " + std::to_string(message.size()) + " octets\r\n" + message + ".\r\n");
    EXPECT_EQ(pop.Multi("RETR 7"), "+OK 14 octets\r\nSubject: b\r\n\r\n.\r\n");
}

TEST_F(IMAPMessagesTest, AppendRefusals) {
    env_->db.Exec("UPDATE vq60_gruppen SET storage=1010; "
                  "INSERT INTO vq60_folders(id,userid,titel,parent,intelligent) VALUES (8,1,'Smart',-1,1)");
    auto d = Login();
    struct {
        std::string command, literal, reply;
    } cases[] = {
        {"APPEND Nowhere {3}", "a\r\n", "a NO [TRYCREATE] APPEND failed: Folder does not exist\r\n"},
        {"APPEND Smart {3}", "a\r\n", "a NO APPEND failed: Cannot append to intelligent folder\r\n"},
        {"APPEND INBOX \"\"", "", "a NO APPEND failed: Cannot append with empty message\r\n"},
        {"APPEND INBOX {11}", "0123456789\n", "a NO [ALERT] APPEND failed: No space left in mailbox\r\n"},
        {"APPEND INBOX", "", "a BAD Syntax: APPEND [mailboxname] ([flags]) ([date]) [message]\r\n"},
    };
    for (const auto &c : cases) {
        d->Send("a " + c.command + "\r\n");
        if (!c.literal.empty()) {
            EXPECT_NE(d->Line().rfind("+ Ok, reading", 0), std::string::npos) << c.command;
            d->Send(c.literal + "\r\n");
        }
        EXPECT_EQ(d->Line(), c.reply) << c.command;
    }
    EXPECT_EQ(Ids(), "1,2,3,4,5");
}

TEST_F(IMAPMessagesTest, AppendWhoseBlobCannotBeWrittenLeavesNoRow) {
    env_->db.Exec("UPDATE vq60_prefs SET storein='file'");
    ASSERT_EQ(Shell("mkdir '" + data_ + "100.msg'"), 0);
    auto d = Login();
    EXPECT_EQ(Append(*d, "a", "INBOX", "Subject: a\r\n\r\n"), "a NO APPEND failed: Cannot store message\r\n");
    EXPECT_EQ(Ids(), "1,2,3,4,5");
    EXPECT_EQ(Q("SELECT mailspace_used FROM vq60_users WHERE id=1"), "1000");
    // The next one lands in a file of its own.
    EXPECT_EQ(Append(*d, "b", "INBOX", "Subject: b\r\n\r\n"), "b OK [APPENDUID 1 6] APPEND completed\r\n");
    EXPECT_EQ(Q("SELECT CONCAT(id,body) FROM vq60_mails WHERE id>5"), "101file");
    EXPECT_EQ(Capture("cat '" + data_ + "101.msg'"), "Subject: b\r\n\r\n");
}

// A large APPEND costs the session about one copy of the message, read
// from the client and stored from there (as a file, or in the user's blob
// database), and the stored source is the message byte for byte; a
// message that is one long line is not copied into its header either.
// The peak is the session process's own high-water mark.
// APPENDUID and COPYUID name the UIDs the target folder shows later, and
// UID EXPUNGE removes only the \Deleted messages of its set.  "{f/s}"
// stands for the UID stored for the message with subject s in folder f.
TEST_F(IMAPMessagesTest, UIDPlusRepliesNameTheUIDsTheFoldersShow) {
    const auto expand = [&](std::string text) {
        for (size_t open; (open = text.find('{')) != std::string::npos;) {
            const size_t close = text.find('}', open);
            const std::string key = text.substr(open + 1, close - open - 1);
            const size_t slash = key.find('/');
            const std::string uid =
                Q("SELECT u.imapuid FROM vq60_krv_imapuid u JOIN vq60_mails m ON m.id=u.mailid WHERE m.folder=" +
                  key.substr(0, slash) + " AND m.betreff='" + key.substr(slash + 1) + "'");
            EXPECT_NE(uid, "") << key;
            text.replace(open, close - open + 1, uid);
        }
        return text;
    };
    struct {
        std::string command;  // APPEND INBOX with `message` as its literal when set
        std::string message;
        std::string reply;    // the whole reply, or with `part` a piece of it
        bool part;
    } steps[] = {
        {"a", "Subject: added\r\n\r\nnew\r\n",
         "* 6 EXISTS\r\n* 1 RECENT\r\na OK [APPENDUID 1 {0/added}] APPEND completed\r\n", false},
        // (The session catches up with the flags the reload stored first.)
        {"b UID SEARCH SUBJECT added", "", "* SEARCH {0/added}\r\nb OK SEARCH completed\r\n", true},
        {"c UID FETCH {0/added} (UID)", "", "* 6 FETCH (UID {0/added})\r\nc OK FETCH completed\r\n", false},
        // Runs are written as ranges where both sides go on by one.
        {"d UID COPY 2,4:* Lists", "", "d OK [COPYUID 1 2,4:{0/added} {7/two},{7/four}:{7/added}] COPY completed\r\n",
         false},
        {"e UID COPY 9999 Lists", "", "e OK COPY completed\r\n", false},
        {"f SELECT Lists", "", "f OK [READ-WRITE] SELECT completed\r\n", true},
        {"g UID SEARCH ALL", "", "* SEARCH {7/two} {7/four} {7/five} {7/added}\r\ng OK SEARCH completed\r\n", false},
        {"h SELECT INBOX", "", "h OK [READ-WRITE] SELECT completed\r\n", true},
        {"i STORE 1:2,4 +FLAGS.SILENT (\\Deleted)", "", "i OK STORE completed\r\n", false},
        // 1 is \Deleted too, but outside the set; 3 is in the set, not \Deleted.
        {"j UID EXPUNGE 2:4", "", "* 2 EXPUNGE\r\n* 3 EXPUNGE\r\nj OK EXPUNGE completed\r\n", false},
        {"k UID SEARCH DELETED", "", "* SEARCH 1\r\nk OK SEARCH completed\r\n", false},
        {"l UID EXPUNGE", "", "l BAD Syntax: UID EXPUNGE [messageset]\r\n", false},
    };
    auto d = Selected();
    for (const auto &step : steps) {
        const std::string reply =
            step.message.empty() ? Tagged(*d, step.command.substr(0, 1), expand(step.command.substr(2)))
                                 : Append(*d, step.command, "INBOX", step.message);
        if (step.part)
            EXPECT_NE(reply.find(expand(step.reply)), std::string::npos) << step.command << "\n" << reply;
        else
            EXPECT_EQ(reply, expand(step.reply)) << step.command;
    }
    EXPECT_EQ(Q("SELECT GROUP_CONCAT(betreff ORDER BY id) FROM vq60_mails WHERE folder=0"), "one,three,five,added");
}

TEST_F(IMAPMessagesTest, LargeAppendIsNeverHeldWhole) {
    // 15 MB of lines holding every byte value but CR and LF, NUL included.
    std::string lines = "From: Ann <ann@example.test>\r\nSubject: large\r\n\r\n";
    for (unsigned i = 0; lines.size() < 15 * 1000 * 1000; ++i) {
        for (unsigned j = 0; j < 76; ++j) {
            const char c = static_cast<char>((i * 7 + j * 13) % 256);
            lines += c == '\r' || c == '\n' ? '.' : c;
        }
        lines += "\r\n";
    }
    const std::string oneLine(15 * 1000 * 1000, 'x');
    const std::string file = "UPDATE vq60_prefs SET storein='file'";
    const std::string inFile = "cat '" + data_ + "100.msg'";
    struct {
        const char *name;
        const std::string &message;
        std::string setup, row;
        std::string source;  // prints the stored source of message 100
        double growth;       // the most the session's peak may grow, in messages
    } cases[] = {
        // Spooled, and copied into the blob file in pieces.
        {"file", lines, file, "file|large", inFile, 0.25},
        // Copied into the blob database in pieces too (uncompressed).
        {"blob database", lines,
         "CREATE TABLE vq60_blobstate(id INT); UPDATE vq60_prefs SET blobstorage_provider=1", "1|large",
         "python3 -c \"import sqlite3, sys; sys.stdout.buffer.write(sqlite3.connect(sys.argv[1]).execute("
         "'SELECT data FROM blobs WHERE type=0 AND id=100').fetchone()[0])\" '" + data_ + "1.blobdb'", 0.5},
        {"one line", oneLine, "DROP TABLE vq60_blobstate; " + file, "file|(no subject)", inFile, 0.25},
    };
    for (const auto &c : cases) {
        env_->db.Exec(c.setup + "; DELETE FROM vq60_mails WHERE id=100; ALTER TABLE vq60_mails AUTO_INCREMENT=100");
        auto d = Login();
        const auto peak = [&] {
            const std::string status = FileText("/proc/" + std::to_string(d->child().pid) + "/status");
            const size_t at = status.find("VmHWM:");
            return at == std::string::npos ? 0 : strtoull(status.c_str() + at + 6, nullptr, 10) * 1024;
        };
        const unsigned long long before = peak();
        ASSERT_GT(before, 0u) << c.name;

        const std::string size = std::to_string(c.message.size());
        d->Send("a APPEND INBOX {" + size + "}\r\n");
        EXPECT_EQ(d->Line(), "+ Ok, reading " + size + " bytes\r\n") << c.name;
        d->Send(c.message + "\r\n");
        EXPECT_EQ(d->Line(60000), "a OK [APPENDUID 1 6] APPEND completed\r\n") << c.name;
        const unsigned long long grown = peak() - before;
        if (kPeakMemoryMeaningful) {
            EXPECT_LT(grown, c.message.size() * c.growth) << c.name << ": the peak grew by " << grown << " bytes";
            EXPECT_LT(peak(), c.message.size() * 2) << c.name << ": peak " << peak() << " bytes";
        }
        EXPECT_EQ(Tagged(*d, "b", "LOGOUT"), "* BYE Have a nice day\r\nb OK LOGOUT completed\r\n");

        const std::string column = c.row[0] == '1' ? "blobstorage" : "body";
        EXPECT_EQ(Q("SELECT CONCAT_WS('|'," + column + ",betreff,size) FROM vq60_mails WHERE id=100"),
                  c.row + "|" + size)
            << c.name;
        const std::string stored = Capture(c.source);
        EXPECT_EQ(stored.size(), c.message.size()) << c.name;
        EXPECT_TRUE(stored == c.message) << c.name;
    }
}

TEST_F(IMAPMessagesTest, ImaplibMovesMailThatPOP3ThenReads) {
    Launcher imap({"--imap"}, env_->base.path());
    Launcher pop3({"--pop3"}, env_->base.path());
    const std::string out = Capture("python3 " KRV_SOURCE_DIR "/tests/support/imap_move_client.py " +
                                    std::to_string(imap.port()) + " user@example.test secret 2>&1");
    EXPECT_EQ(out,
              "APPEND OK\n"
              "EXISTS 6\n"
              "COPY OK\n"
              "STORE OK\n"
              "EXPUNGE 1\n"
              "LOGOUT BYE\n")
        << out;
    // Message 1 moved to Lists; the appended one (the script's own text,
    // with an 8-bit byte) is in the inbox, where POP3 finds it intact.
    EXPECT_EQ(Q("SELECT GROUP_CONCAT(betreff ORDER BY id) FROM vq60_mails WHERE folder=7"), "one");
    const std::string listing = Capture("python3 " KRV_SOURCE_DIR "/tests/support/pop3_client.py plain " +
                                        std::to_string(pop3.port()) + " user@example.test secret");
    EXPECT_EQ(listing.substr(0, 2), "5\n") << listing;
    EXPECT_NE(listing.find("5 23 " + Q("SELECT MD5(CONCAT('Subject: imaplib\\r\\n\\r\\n',CHAR(228),'\\r\\n'))")),
              std::string::npos)
        << listing;
}

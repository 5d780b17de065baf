// SEARCH and UID SEARCH through real sessions: Python's imaplib runs a
// table of searches (flags, sets, sizes, index columns, receipt and sent
// dates, header fields, body and text, the flat NOT/OR evaluation, a
// message that cannot be read); the BAD replies; the message limit; the
// answer staying in the client's numbering while another session expunges
// and adds messages; and a large message searched with bounded memory.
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

// User 1's inbox, UIDs ten times the ids (the UID index is built):
//   id flags            size von                     betreff      fetched     source
//   1  seen               500 Ann <ann@...>          Hello there  10 Jan 2024 Date 1 Jun 2024, "apple pie"
//   2  unread            1500 Bob <bob@...>          Invoice      10 Feb 2024 Date 5 Feb 2023, X-Tag: green
//   3  seen deleted      2500 Carl <carl@...>        Hello again  10 Mar 2024 no Date
//   4  unread flagged     800 ann@example.test       Report       10 Apr 2024 Date 5 Mar 2024, "Apple" in a part
//   5  answered deleted  1200 Dora <dora@...>        misc         10 May 2024 Date 2022, "apple" in Subject only
//   6  seen               100 Eve <eve@...>          lost         10 Jun 2024 a file that is missing
// All were listed by IMAP before (32).
const char *const kMailbox = R"SQL(
DROP TABLE vq60_blobstate;
UPDATE vq60_krv_prefs SET imap_uids_initialized=1, loglevel=15;
INSERT INTO vq60_mails(id,userid,folder,flags,size,von,an,betreff,fetched,body) VALUES
 (1,1,0,32,500,'Ann <ann@example.test>','user@example.test','Hello there',UNIX_TIMESTAMP('2024-01-10 12:00:00'),
  'Date: Sat, 1 Jun 2024 10:00:00 +0000\r\nSubject: Hello there\r\n\r\napple pie\r\n'),
 (2,1,0,33,1500,'Bob <bob@example.test>','user@example.test','Invoice',UNIX_TIMESTAMP('2024-02-10 12:00:00'),
  'Date: Sun, 5 Feb 2023 10:00:00 +0000\r\nX-Tag: green\r\nSubject: Invoice\r\n\r\nbanana\r\n'),
 (3,1,0,40,2500,'Carl <carl@example.test>','user@example.test','Hello again',UNIX_TIMESTAMP('2024-03-10 12:00:00'),
  'Subject: Hello again\r\n\r\ncherry\r\n'),
 (4,1,0,49,800,'ann@example.test','user@example.test','Report',UNIX_TIMESTAMP('2024-04-10 12:00:00'),
  'Date: Tue, 5 Mar 2024 10:00:00 +0000\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nAn Apple a day\r\n--b--\r\n'),
 (5,1,0,42,1200,'Dora <dora@example.test>','user@example.test','misc',UNIX_TIMESTAMP('2024-05-10 12:00:00'),
  'Date: Mon, 3 Jan 2022 10:00:00 +0000\r\nSubject: apple\r\n\r\nnothing\r\n'),
 (6,1,0,32,100,'Eve <eve@example.test>','user@example.test','lost',UNIX_TIMESTAMP('2024-06-10 12:00:00'),'file');
INSERT INTO vq60_krv_imapuid(imapuid,mailid) VALUES (10,1),(20,2),(30,3),(40,4),(50,5),(60,6);
)SQL";

class IMAPSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<ServerEnv>("imap_search");
        env_->db.Exec(kMailbox);
        env_->db.Exec("UPDATE vq60_prefs SET datafolder='" + env_->base.File("data/") + "'");
    }
    std::unique_ptr<Dialog> Selected() {
        auto d = std::make_unique<Dialog>(std::vector<std::string>{"--imap"}, env_->base.path());
        EXPECT_EQ(d->Line(), "* OK Korvane IMAP server ready\r\n");
        EXPECT_EQ(d->Cmd("a LOGIN user@example.test secret"), "a OK LOGIN completed\r\n");
        const std::string reply = Tagged(*d, "s", "SELECT INBOX");
        EXPECT_NE(reply.find("s OK"), std::string::npos) << reply;
        return d;
    }
    // Sends a tagged command; every line through the tagged reply.
    static std::string Tagged(Dialog &d, const std::string &tag, const std::string &command) {
        d.Send(tag + " " + command + "\r\n");
        return Through(d, tag);
    }
    static std::string Through(Dialog &d, const std::string &tag) {
        std::string all;
        for (;;) {
            const std::string line = d.Line();
            all += line;
            if (line.empty() || line.rfind(tag + " ", 0) == 0) return all;
        }
    }
    // The answers of imaplib to `searches`, one "<search> => <numbers>" line each.
    std::string Imaplib(const std::vector<std::string> &searches) {
        Launcher imap({"--imap"}, env_->base.path());
        std::string command = "python3 " KRV_SOURCE_DIR "/tests/support/imap_search_client.py " +
                              std::to_string(imap.port()) + " user@example.test secret";
        for (const std::string &s : searches) command += " '" + s + "'";
        return Capture(command + " 2>&1");
    }
    std::string Q(const std::string &sql) { return env_->db.Scalar(sql); }

    std::unique_ptr<ServerEnv> env_;
};

}  // namespace

TEST_F(IMAPSearchTest, KeysAnsweredBySequenceNumberAndUID) {
    struct {
        std::string search, answer;
    } cases[] = {
        {"UNSEEN", "2 4"},
        {"UID UNSEEN", "20 40"},
        {"SEEN", "1 3 5 6"},
        {"FLAGGED UNSEEN", "4"},
        {"2:4 DELETED", "3"},
        // The UID form compares a plain set with sequence numbers too.
        {"UID 2:4 DELETED", "30"},
        {"UID UID 30:* UNDELETED", "40 60"},
        {"LARGER 1000", "2 3 5"},
        {"SMALLER 1000", "1 4 6"},
        {"NOT BCC somebody", "1 2 3 4 5 6"},
        {"ALL", "1 2 3 4 5 6"},
        {"CHARSET UTF-8 ANSWERED", "5"},
        {"OR FROM bob SUBJECT REPORT", "2 4"},
        {"FROM ANN", "1 4"},
        {"SUBJECT nothing-like-this", ""},
        // The receipt time against the Date field (message 6 has none
        // that can be read).
        {"SINCE 1-Mar-2024", "3 4 5 6"},
        {"SENTSINCE 1-Mar-2024", "1 4"},
        {"BEFORE 1-Mar-2024", "1 2"},
        {"SENTBEFORE 1-Mar-2024", "2 5"},
        {"ON 10-Apr-2024", "4"},
        {"SENTON 5-Feb-2023", "2"},
        {"HEADER X-TAG green", "2"},
        {"HEADER X-Tag red", ""},
        // BODY looks below the header, TEXT at the whole source.
        {"BODY apple", "1 4"},
        {"TEXT apple", "1 4 5"},
        {"UID TEXT apple", "10 40 50"},
        // Flat evaluation: NOT takes one key, OR the next two.
        {"NOT OR DELETED FLAGGED", "1 2 4 6"},
        {"OR OR ANSWERED FLAGGED UNSEEN", "4"},
        {"NOT NOT SEEN", "2 4"},
        // No message carries a keyword, whatever its flags.
        {"KEYWORD foo", ""},
        {"KEYWORD $Forwarded UNSEEN", ""},
        {"UNKEYWORD foo", "1 2 3 4 5 6"},
        {"NOT KEYWORD foo", "1 2 3 4 5 6"},
    };
    std::vector<std::string> searches;
    std::string expected;
    for (const auto &c : cases) {
        searches.push_back(c.search);
        expected += c.search + " => " + c.answer + "\n";
    }
    EXPECT_EQ(Imaplib(searches), expected);
    // The message that could not be read was logged, not reported inside
    // the answer.
    EXPECT_NE(Q("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE '%Cannot open message 6'"), "0");
}

TEST_F(IMAPSearchTest, BadRepliesAndAWellFormedAnswerAroundAnUnreadableMessage) {
    auto d = Selected();
    struct {
        std::string command, reply;
    } bad[] = {
        {"SEARCH", "x BAD Syntax: SEARCH [keywords]\r\n"},
        {"UID SEARCH", "x BAD Syntax: SEARCH [keywords]\r\n"},
        {"SEARCH FROM", "x BAD Syntax: Missing 1 parameters\r\n"},
        {"SEARCH UNSEEN HEADER", "x BAD Syntax: Missing 2 parameters\r\n"},
        {"UID SEARCH HEADER X-Tag", "x BAD Syntax: Missing 1 parameters\r\n"},
    };
    for (const auto &c : bad) EXPECT_EQ(d->Cmd("x " + c.command), c.reply) << c.command;
    EXPECT_EQ(Tagged(*d, "t", "SEARCH TEXT e"), "* SEARCH 1 2 3 4 5\r\nt OK SEARCH completed\r\n");
    // A quoted text with a blank is one argument.
    EXPECT_EQ(Tagged(*d, "q", "SEARCH SUBJECT \"hello THERE\""), "* SEARCH 1\r\nq OK SEARCH completed\r\n");
}

TEST_F(IMAPSearchTest, MessageLimitSearchesTheNewestOnly) {
    env_->db.Exec("DELETE FROM vq60_mails; DELETE FROM vq60_krv_imapuid; "
                  "INSERT INTO vq60_mails(id,userid,folder,body,size,flags) "
                  "SELECT seq, 1, 0, 'x', 1, 32 FROM seq_1_to_60; "
                  "INSERT INTO vq60_krv_imapuid(imapuid,mailid) SELECT seq, seq FROM seq_1_to_60; "
                  "UPDATE vq60_mails SET flags=33 WHERE id IN (5,11,60); "
                  "UPDATE vq60_krv_prefs SET imap_limit=50");
    std::string all;
    for (int n = 1; n <= 50; ++n) all += (n > 1 ? " " : "") + std::to_string(n);
    EXPECT_EQ(Imaplib({"ALL", "UNSEEN", "UID UNSEEN", "UID 1:2"}),
              "ALL => " + all + "\nUNSEEN => 1 50\nUID UNSEEN => 11 60\nUID 1:2 => 11 12\n");
}

TEST_F(IMAPSearchTest, ManyMessagesReadInBatchesAnswerInFolderOrder) {
    // 700 messages, every third unread; the body names the id.  Rows the
    // flags settle and rows that wait for their message alternate in every
    // batch of messages read together.
    env_->db.Exec("DELETE FROM vq60_mails; DELETE FROM vq60_krv_imapuid; "
                  "INSERT INTO vq60_mails(id,userid,folder,size,flags,body) "
                  "SELECT seq, 1, 0, 20, IF(seq % 3 = 0, 33, 32), CONCAT('Subject: s\\r\\n\\r\\nn', seq, '.') "
                  "FROM seq_1_to_700; "
                  "INSERT INTO vq60_krv_imapuid(imapuid,mailid) SELECT seq * 10, seq FROM seq_1_to_700");
    const auto expected = [&](const std::string &column, const std::string &where) {
        return Q("SELECT GROUP_CONCAT(" + column + " ORDER BY seq SEPARATOR ' ') FROM seq_1_to_700 WHERE " + where);
    };
    EXPECT_EQ(Imaplib({"UID UNSEEN BODY 6", "UNSEEN TEXT N6 BODY 0.", "NOT UNSEEN BODY 99"}),
              "UID UNSEEN BODY 6 => " + expected("seq * 10", "seq % 3 = 0 AND seq LIKE '%6%'") +
                  "\nUNSEEN TEXT N6 BODY 0. => " + expected("seq", "seq % 3 = 0 AND seq LIKE '6%0'") +
                  "\nNOT UNSEEN BODY 99 => " + expected("seq", "seq % 3 <> 0 AND seq LIKE '%99%'") + "\n");
}

TEST_F(IMAPSearchTest, AnswerKeepsTheNumbersOfThisSession) {
    env_->db.Exec("UPDATE vq60_mails SET flags=flags&~8");
    auto d = Selected();
    // Another session expunges message 2 and adds an unread message.
    auto other = Selected();
    EXPECT_EQ(Tagged(*other, "a", "STORE 2 +FLAGS.SILENT (\\Deleted)"), "a OK STORE completed\r\n");
    EXPECT_EQ(Tagged(*other, "b", "EXPUNGE"), "* 2 EXPUNGE\r\nb OK EXPUNGE completed\r\n");
    other->Send("c APPEND INBOX {14}\r\n");
    EXPECT_EQ(other->Line(), "+ Ok, reading 14 bytes\r\n");
    other->Send("Subject: n\r\n\r\n\r\n");
    const std::string appended = Through(*other, "c");
    const std::string newUID = Q("SELECT imapuid FROM vq60_krv_imapuid u JOIN vq60_mails m ON m.id=u.mailid "
                                 "WHERE m.betreff='n'");
    EXPECT_NE(appended.find("c OK [APPENDUID 1 " + newUID + "] APPEND completed"), std::string::npos) << appended;

    // This session still knows message 4 as number 4; the new message is
    // not numbered for it yet.  (SEARCH and STORE leave the numbers as the
    // client knows them; the UID forms catch up first.)
    EXPECT_EQ(Tagged(*d, "s", "SEARCH UNSEEN"), "* SEARCH 4\r\ns OK SEARCH completed\r\n");
    EXPECT_EQ(Tagged(*d, "v", "SEARCH 2:4"), "* SEARCH 3 4\r\nv OK SEARCH completed\r\n");
    // So a STORE on that answer hits the message searched for.
    EXPECT_EQ(Tagged(*d, "f", "STORE 4 +FLAGS.SILENT (\\Deleted)"), "f OK STORE completed\r\n");
    EXPECT_EQ(Q("SELECT GROUP_CONCAT(id ORDER BY id) FROM vq60_mails WHERE flags&8"), "4");
    EXPECT_EQ(Tagged(*d, "u", "UID SEARCH UNSEEN"),
              "* 2 EXPUNGE\r\n* 6 EXISTS\r\n* SEARCH 40 " + newUID + "\r\nu OK SEARCH completed\r\n");
    EXPECT_EQ(Tagged(*d, "t", "SEARCH UNSEEN"), "* SEARCH 3 6\r\nt OK SEARCH completed\r\n");
}

TEST_F(IMAPSearchTest, LargeMessageIsSearchedWithBoundedMemory) {
    // 16 MB of lines in a message file; one word on the last line, one
    // across a 64 KiB (and 4 KiB) boundary of the file.
    std::string source = "Subject: large\r\n\r\n";
    const std::string line = std::string(76, 'x') + "\r\n";
    while (source.size() < 16 * 1000 * 1000) source += line;
    const size_t border = 100 * 65536;
    source.replace(border - 4, 8, "StRaDdLe");
    source += "the finale\r\n";
    env_->base.WriteFile("data/7.msg", source);
    env_->db.Exec("INSERT INTO vq60_mails(id,userid,folder,flags,size,betreff,body) VALUES (7,1,0,32," +
                  std::to_string(source.size()) + ",'large','file'); "
                  "INSERT INTO vq60_krv_imapuid(imapuid,mailid) VALUES (70,7)");

    auto d = Selected();
    const auto peak = [&] {
        const std::string status = FileText("/proc/" + std::to_string(d->child().pid) + "/status");
        const size_t at = status.find("VmHWM:");
        return at == std::string::npos ? 0 : strtoull(status.c_str() + at + 6, nullptr, 10) * 1024;
    };
    const unsigned long long before = peak();
    ASSERT_GT(before, 0u);
    struct {
        std::string search, answer;
    } cases[] = {
        {"SEARCH TEXT FINALE", "7"},
        {"SEARCH BODY straddle", "7"},
        {"UID SEARCH TEXT straddleq", ""},
        {"UID SEARCH HEADER Subject large BODY finale", "70"},
        {"SEARCH BODY large", ""},
    };
    for (const auto &c : cases) {
        const std::string reply = Tagged(*d, "s", c.search);
        EXPECT_EQ(reply, "* SEARCH" + (c.answer.empty() ? "" : " " + c.answer) + "\r\ns OK SEARCH completed\r\n")
            << c.search;
    }
    const unsigned long long grown = peak() - before;
    if (kPeakMemoryMeaningful) {
        EXPECT_LT(grown, source.size() / 8) << "the peak grew by " << grown << " bytes";
    }
}

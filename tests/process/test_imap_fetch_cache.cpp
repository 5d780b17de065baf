// The parsed-message cache behind FETCH, through real sessions: a cached
// message answers with the bytes a fresh parse gives, also once its source
// is gone; a row goes with its message (whoever deletes the message) and a
// row of another parser version is made again; on a storage node the rows
// of removed messages are swept; APPEND and COPY make the rows of their
// new messages.  And a session sending a large message holds it at most
// once.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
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

// Messages the parser must get right or at least consistently wrong.
const std::vector<std::string> kMessages = {
    // multipart/mixed around multipart/alternative, with an attached message
    "From: \"Ann Lee\" <ann@example.test>\r\n"
    "To: bob@example.test, carl@example.test\r\n"
    "Cc: dora@example.test\r\n"
    "Subject: parts\r\n"
    "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
    "Message-ID: <p@example.test>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--outer\r\n"
    "Content-Type: multipart/alternative; boundary=inner\r\n"
    "\r\n"
    "--inner\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "plain\r\n"
    "--inner\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p>html</p>\r\n"
    "--inner--\r\n"
    "--outer\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "Subject: inner\r\n"
    "From: carl@example.test\r\n"
    "Content-Type: text/plain; charset=\"iso-8859-1\"\r\n"
    "\r\n"
    "inner body\r\n"
    "--outer--\r\n"
    "epilogue\r\n",
    // encoded words, a folded header, In-Reply-To and References
    "From: =?UTF-8?Q?J=C3=BCrgen?= <j@example.test>\r\n"
    "Subject: =?ISO-8859-1?B?R3L832U=?= and\r\n"
    " =?UTF-8?Q?more?=\r\n"
    "In-Reply-To: <a@example.test>\r\n"
    "References: <z@example.test>\r\n"
    "\t<a@example.test>\r\n"
    "\r\n"
    "body\r\n",
    // 8-bit bytes in the header, a quote and a backslash
    "From: J\xfcrgen \"the\\one\" <j@example.test>\r\n"
    "Subject: Gr\xfc\xdf" "e \"quoted\"\r\n"
    "\r\n"
    "caf\xe9\r\n",
    // a multipart without its closing delimiter, a line without a colon
    "Subject: broken\r\n"
    "this is no header line\r\n"
    "Content-Type: multipart/mixed; boundary=b\r\n"
    "\r\n"
    "--b\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "never closed\r\n",
    // a header and no body, LF line ends only
    "Subject: only a header\nFrom: x@example.test\n",
    // no header at all
    "\r\njust a body\r\n",
};

// The items a cache row answers, and the same with the text.
const char *const kCachedItems =
    "(ENVELOPE BODYSTRUCTURE BODY RFC822.HEADER BODY.PEEK[HEADER] "
    "BODY.PEEK[HEADER.FIELDS (From To Cc Subject Date Message-ID In-Reply-To References Content-Type)] "
    "BODY.PEEK[HEADER.FIELDS.NOT (Received)]<3.40>)";

class IMAPFetchCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<ServerEnv>("imap_fetch_cache");
        env_->db.Exec("DROP TABLE vq60_blobstate; UPDATE vq60_prefs SET datafolder='" + env_->base.File("data/") + "'");
        for (size_t i = 0; i < kMessages.size(); ++i) AddMessage(static_cast<int>(i) + 1, kMessages[i]);
    }
    void AddMessage(int id, const std::string &source) {
        env_->db.Exec("INSERT INTO vq60_mails(id,userid,folder,body,size,flags,fetched) VALUES (" +
                      std::to_string(id) + ",1,0,'file'," + std::to_string(source.size()) + ",33,1700000000)");
        env_->base.WriteFile("data/" + std::to_string(id) + ".msg", source);
    }
    std::unique_ptr<Dialog> Selected() {
        auto d = std::make_unique<Dialog>(std::vector<std::string>{"--imap"}, env_->base.path());
        EXPECT_EQ(d->Line(), "* OK Korvane IMAP server ready\r\n");
        EXPECT_EQ(d->Cmd("a LOGIN user@example.test secret"), "a OK LOGIN completed\r\n");
        EXPECT_NE(Tagged(*d, "s", "SELECT INBOX").find("s OK"), std::string::npos);
        return d;
    }
    // Every line through the tagged reply, literals included.
    static std::string Tagged(Dialog &d, const std::string &tag, const std::string &command) {
        d.Send(tag + " " + command + "\r\n");
        std::string all;
        for (;;) {
            const std::string line = d.Line();
            all += line;
            if (line.empty() || line.rfind(tag + " ", 0) == 0) return all;
        }
    }
    std::string Fetch(const std::string &what) {
        auto d = Selected();
        return Tagged(*d, "f", what);
    }
    // Tagged() for replies of many megabytes: read in large pieces.
    static std::string TaggedBulk(Dialog &d, const std::string &tag, const std::string &command) {
        d.Send(tag + " " + command + "\r\n");
        const int fd = d.child().client;
        std::string all;
        char piece[1 << 16];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0) return all;
            const ssize_t n = read(fd, piece, sizeof(piece));
            if (n <= 0) return all;
            all.append(piece, static_cast<size_t>(n));
            if (all.size() >= 2 && all.compare(all.size() - 2, 2, "\r\n") == 0) {
                const size_t start = all.rfind('\n', all.size() - 3);
                if (all.compare(start == std::string::npos ? 0 : start + 1, tag.size() + 1, tag + " ") == 0)
                    return all;
            }
        }
    }
    std::string Rows() { return env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_imapcache"); }

    std::unique_ptr<ServerEnv> env_;
};

}  // namespace

// A fresh parse (no rows yet) and the rows it leaves give the same bytes;
// the text of a cached message comes from the right offset; and without
// the sources the cached items still answer, the text does not.
TEST_F(IMAPFetchCacheTest, CachedMessagesAnswerAsAFreshParse) {
    const std::string all = "1:" + std::to_string(kMessages.size());
    const std::string withText = std::string(kCachedItems).insert(1, "BODY.PEEK[TEXT] RFC822.TEXT ");
    const std::string fresh = Fetch("FETCH " + all + " " + withText);
    EXPECT_EQ(Rows(), std::to_string(kMessages.size()));
    ASSERT_EQ(fresh.find("* NO"), std::string::npos) << fresh;
    EXPECT_EQ(Fetch("FETCH " + all + " " + withText), fresh);

    const std::string cachedFresh = Fetch("FETCH " + all + " " + kCachedItems);
    for (size_t i = 1; i <= kMessages.size(); ++i)
        ASSERT_EQ(rename(env_->base.File("data/" + std::to_string(i) + ".msg").c_str(),
                         env_->base.File("data/" + std::to_string(i) + ".gone").c_str()),
                  0);
    EXPECT_EQ(Fetch("FETCH " + all + " " + kCachedItems), cachedFresh);
    EXPECT_EQ(Fetch("FETCH 1 (ENVELOPE BODY.PEEK[TEXT])"), "* NO Cannot read message 1\r\nf OK FETCH completed\r\n");
    // A part section needs the source whatever the cache holds.
    EXPECT_EQ(Fetch("FETCH 1 BODY.PEEK[1.1]"), "* NO Cannot read message 1\r\nf OK FETCH completed\r\n");
}

// The row goes with its message when the webmail deletes the message row;
// a row of another version, or made for another size of the message, is
// made again from the source.
TEST_F(IMAPFetchCacheTest, RowsFollowTheirMessageAndTheParser) {
    const std::string envelopes = Fetch("FETCH 1:2 ENVELOPE");
    EXPECT_EQ(Rows(), "2");
    const std::string version = env_->db.Scalar("SELECT version FROM vq60_krv_imapcache WHERE mailid=1");
    env_->db.Exec("DELETE FROM vq60_mails WHERE id=2");
    EXPECT_EQ(env_->db.Scalar("SELECT GROUP_CONCAT(mailid) FROM vq60_krv_imapcache"), "1");

    env_->db.Exec("UPDATE vq60_krv_imapcache SET version=version+1000, envelope='(stale)' WHERE mailid=1");
    EXPECT_EQ(Fetch("FETCH 1 ENVELOPE"), envelopes.substr(0, envelopes.find("* 2 ")) + "f OK FETCH completed\r\n");
    EXPECT_EQ(env_->db.Scalar("SELECT CONCAT(version, ' ', envelope LIKE '(stale)') FROM vq60_krv_imapcache"),
              version + " 0");

    env_->db.Exec("UPDATE vq60_krv_imapcache SET size=size+1, envelope='(stale)' WHERE mailid=1");
    EXPECT_EQ(Fetch("FETCH 1 ENVELOPE").find("stale"), std::string::npos);
}

// APPEND makes the cache row of the new message and COPY one for each
// copy, before any FETCH, and the rows answer as a fresh parse does: the
// messages of the table and one large enough to be spooled on its way in.
TEST_F(IMAPFetchCacheTest, AppendAndCopyFillTheRows) {
    env_->db.Exec("INSERT INTO vq60_folders(id,userid,titel,parent) VALUES (7,1,'Lists',-1)");
    std::vector<std::string> messages = kMessages;
    std::string large = kMessages[0];
    std::string preamble;
    while (preamble.size() < 300 * 1024) preamble += std::string(70, 'p') + "\r\n";
    large.insert(large.find("preamble"), preamble);
    messages.push_back(large);
    const std::string appended = "7:" + std::to_string(6 + messages.size());

    auto d = Selected();
    for (const std::string &m : messages) {
        const std::string size = std::to_string(m.size());
        // Untagged news of the previous APPEND may come first.
        d->Send("a APPEND INBOX {" + size + "}\r\n");
        std::string line;
        while (!(line = d->Line()).empty() && line.rfind("* ", 0) == 0) {
        }
        ASSERT_EQ(line, "+ Ok, reading " + size + " bytes\r\n");
        d->Send(m + "\r\n");
        while (!(line = d->Line()).empty() && line.rfind("a ", 0) != 0) {
        }
        ASSERT_NE(line.find("a OK [APPENDUID"), std::string::npos) << line;
    }
    EXPECT_EQ(Rows(), std::to_string(messages.size()));
    EXPECT_NE(Tagged(*d, "c", "COPY " + appended + " Lists").find("c OK [COPYUID"), std::string::npos);
    EXPECT_EQ(Rows(), std::to_string(2 * messages.size()));

    const std::string items = " (ENVELOPE BODYSTRUCTURE BODY.PEEK[HEADER])";
    auto both = [&] {
        std::string out = Tagged(*d, "f", "FETCH " + appended + items);
        Tagged(*d, "s", "SELECT Lists");
        out += Tagged(*d, "g", "FETCH 1:*" + items);
        Tagged(*d, "s", "SELECT INBOX");
        return out;
    };
    const std::string cached = both();
    EXPECT_EQ(Rows(), std::to_string(2 * messages.size()));
    env_->db.Exec("DELETE FROM vq60_krv_imapcache");
    EXPECT_EQ(both(), cached);
}

// Without the cache table FETCH works from the sources as before.
TEST_F(IMAPFetchCacheTest, WorksWithoutTheCacheTable) {
    const std::string before = Fetch("FETCH 1:* (ENVELOPE BODY.PEEK[TEXT])");
    env_->db.Exec("DROP TABLE vq60_krv_imapcache");
    EXPECT_EQ(Fetch("FETCH 1:* (ENVELOPE BODY.PEEK[TEXT])"), before);
}

// A session sending a 15 MB message whole, as text and in part holds at
// most one copy of it at any time (the peak resident size of the session
// process stays under twice the message).
TEST_F(IMAPFetchCacheTest, LargeMessageIsSentWithoutCopies) {
    std::string big = "Subject: big\r\nFrom: ann@example.test\r\n\r\n";
    const std::string line(76, 'x');
    while (big.size() < (15u << 20)) big += line + "\r\n";
    AddMessage(20, big);
    auto d = Selected();
    const std::string size = std::to_string(big.size());
    const std::string text = std::to_string(big.size() - big.find("\r\n\r\n") - 4);
    const struct {
        std::string command, head;
        size_t length;
    } cases[] = {
        {"FETCH 7 BODY.PEEK[]", "* 7 FETCH (BODY[] {" + size + "}\r\n", big.size()},
        {"FETCH 7 (ENVELOPE BODY.PEEK[TEXT])", "", 0},
        {"FETCH 7 RFC822.TEXT", "* 7 FETCH (RFC822.TEXT {" + text + "}\r\n", 0},
        {"FETCH 7 BODY.PEEK[]<1000.5000000>", "* 7 FETCH (BODY[]<1000> {5000000}\r\n", 0},
        {"FETCH 7 BODY.PEEK[1]", "* 7 FETCH (BODY[1] {" + text + "}\r\n", 0},
    };
    for (const auto &c : cases) {
        const std::string reply = TaggedBulk(*d, "f", c.command);
        EXPECT_NE(reply.find("f OK FETCH completed"), std::string::npos) << c.command;
        if (!c.head.empty()) {
            EXPECT_EQ(reply.substr(0, c.head.size()), c.head) << c.command;
        }
        if (c.length) {
            EXPECT_NE(reply.find(big), std::string::npos);
        }
    }
    std::ifstream status("/proc/" + std::to_string(d->child().pid) + "/status");
    std::string field;
    long peakKb = -1;
    while (status >> field)
        if (field == "VmHWM:") status >> peakKb;
    ASSERT_GT(peakKb, 0);
    if (kPeakMemoryMeaningful) {
        EXPECT_LT(peakKb * 1024, static_cast<long>(2 * big.size())) << "peak " << peakKb << " kB";
    }
}

// A mailbox on a storage node: its rows are kept in the database by user
// and node message id, answer without the node's sources, and the rows of
// messages the node no longer lists are swept by the next session.
TEST(IMAPFetchCacheNodeTest, RowsByUserAndNodeIdAreSwept) {
    ServerEnv env("imap_fetch_cache_node");
    StorageNode node("127.0.16.4", "tok-" + std::to_string(FreePort()));
    env.db.Exec("DROP TABLE vq60_blobstate; " + node.Registration(4) +
                "; INSERT INTO vq60_users(id,email,passwort,passwort_salt,locked,gesperrt,gruppe,storage_node) "
                "SELECT 2,'node@example.test',passwort,passwort_salt,locked,gesperrt,gruppe,4 "
                "FROM vq60_users WHERE id=1");
    env.base.WriteFile("pipe.ini", "db_socket = \"" + env.db.socket + "\"\ndb_user = " + env.db.user +
                                       "\ndb_password = \"" + env.db.password + "\"\ndb_name = " + env.db.name +
                                       "\n");
    for (size_t i = 0; i < 3; ++i) {
        env.base.WriteFile("message", kMessages[i]);
        ASSERT_EQ(Shell("KRV_PIPE_CONFIG='" + env.base.File("pipe.ini") + "' php " KRV_SOURCE_DIR
                        "/webmail-standin/interface/pipe.php --timeout=30 sender@remote.test -- node@example.test < '" +
                        env.base.File("message") + "'"),
                  0);
    }
    auto fetch = [&env](const std::string &command) {
        Dialog d({"--imap"}, env.base.path());
        EXPECT_EQ(d.Line(), "* OK Korvane IMAP server ready\r\n");
        EXPECT_EQ(d.Cmd("a LOGIN node@example.test secret"), "a OK LOGIN completed\r\n");
        d.Send("s SELECT INBOX\r\nf " + command + "\r\n");
        std::string all;
        for (std::string line = d.Line(); !line.empty() && line.rfind("f ", 0) != 0; line = d.Line())
            if (line.rfind("* ", 0) == 0 && line.find(" FETCH ") != std::string::npos) all += line;
        return all;
    };
    const std::string fresh = fetch("FETCH 1:* (ENVELOPE BODYSTRUCTURE)");
    EXPECT_NE(fresh.find("* 3 FETCH"), std::string::npos) << fresh;
    EXPECT_EQ(env.db.Scalar("SELECT CONCAT(COUNT(*), ' ', MIN(userid)) FROM vq60_krv_imapcache_node"), "3 2");
    EXPECT_EQ(env.db.Scalar("SELECT COUNT(*) FROM vq60_krv_imapcache"), "0");

    node.Scalar(2, "DELETE FROM maildata");
    EXPECT_EQ(fetch("FETCH 1:* (ENVELOPE BODYSTRUCTURE)"), fresh);

    const std::string first = node.Scalar(2, "SELECT MIN(id) FROM mailindex");
    node.Scalar(2, "DELETE FROM mailindex WHERE id=" + first);
    fetch("FETCH 1 ENVELOPE");
    EXPECT_EQ(env.db.Scalar("SELECT COUNT(*) FROM vq60_krv_imapcache_node WHERE mailid=" + first), "0");
    EXPECT_EQ(env.db.Scalar("SELECT COUNT(*) FROM vq60_krv_imapcache_node"), "2");
}

// FETCH and UID FETCH through real sessions: the items of the message
// list, header sections and partial ranges, ENVELOPE with quotes,
// backslashes and 8-bit names, a source that cannot be read, the \Seen
// rule (BODY[] marks read, BODY.PEEK, RFC822 and EXAMINE do not), the
// parts of a multipart message, and Python's imaplib and curl reading
// messages byte for byte.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "blob_rows.h"
#include "dialog.h"
#include "harness.h"
#include "server_env.h"

using namespace krvtest;

namespace {

const std::string kOne =
    "From: \"Ann Lee\" <ann@example.test>\r\n"
    "To: bob@example.test\r\n"
    "Subject: hello world\r\n"
    "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
    "Message-ID: <m1@example.test>\r\n"
    "\r\n"
    "line one\r\n"
    "line two\r\n";
const std::string kTwo =
    "From: Bo\\b <bob@example.test>\r\n"
    "To: J\xfcrgen <j@example.test>\r\n"
    "Subject: say \"hi\" \\ Gr\xfc\xdf" "e\r\n"
    "\r\n"
    "two\r\n";

// Alternative text and HTML, a binary attachment and an attached message.
const std::string kParts =
    "From: ann@example.test\r\n"
    "Subject: parts\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--outer\r\n"
    "Content-Type: multipart/alternative; boundary=inner\r\n"
    "\r\n"
    "--inner\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "caf=C3=A9\r\n"
    "--inner\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p>caf&eacute;</p>\r\n"
    "--inner--\r\n"
    "\r\n"
    "--outer\r\n"
    "Content-Type: application/octet-stream; name=\"data.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
    "\r\n"
    "AAECA/8=\r\n"
    "--outer\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "Subject: inner\r\n"
    "From: carl@example.test\r\n"
    "\r\n"
    "inner body\r\n"
    "--outer--\r\n"
    "epilogue\r\n";

std::string Lit(const std::string &data) { return "{" + std::to_string(data.size()) + "}\r\n" + data; }

// User 1's inbox: messages 1 and 2 unread in files, message 3 listed
// with a file that is missing; UIDs 1 to 3.
class IMAPFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The server environment is named by the test's own string and owns the database and the
        // base directory that both the sessions and the launched servers use.
        env_ = std::make_unique<ServerEnv>("imap_fetch");
        const std::string data = env_->base.File("data/");
        // The datafolder must point at data/ because the server looks for each message as
        // data/<id>.msg there. Row 3's size column says 40 while no file is written for it, so
        // RFC822.SIZE can still answer 40 while every item that needs the source fails.
        env_->db.Exec("DROP TABLE vq60_blobstate; UPDATE vq60_prefs SET datafolder='" + data + "';"
                      "INSERT INTO vq60_mails(id,userid,folder,body,size,flags,fetched,betreff) VALUES"
                      " (1,1,0,'file'," + std::to_string(kOne.size()) + ",33,1700000000,'one'),"
                      " (2,1,0,'file'," + std::to_string(kTwo.size()) + ",33,1700000000,'two'),"
                      " (3,1,0,'file',40,33,1700000000,'three');");
        // Only messages 1 and 2 get files; the size columns above come from these same strings, so
        // RFC822.SIZE and the file lengths agree.
        env_->base.WriteFile("data/1.msg", kOne);
        env_->base.WriteFile("data/2.msg", kTwo);
    }
    // EXPECT rather than ASSERT is used because gtest's ASSERT macros can only be used in
    // functions returning void. A failed greeting, LOGIN or SELECT is reported, and the dialog is
    // still returned.
    std::unique_ptr<Dialog> Selected(const char *how = "SELECT") {
        auto d = std::make_unique<Dialog>(std::vector<std::string>{"--imap"}, env_->base.path());
        EXPECT_EQ(d->Line(), "* OK Korvane IMAP server ready\r\n");
        EXPECT_EQ(d->Cmd("a LOGIN user@example.test secret"), "a OK LOGIN completed\r\n");
        // how is "SELECT" or "EXAMINE". Only the tagged OK is checked, because the untagged lines
        // before it depend on the mailbox.
        const std::string reply = Tagged(*d, "s", std::string(how) + " INBOX");
        EXPECT_NE(reply.find("s OK"), std::string::npos) << reply;
        return d;
    }
    // Sends a tagged command; every line through the tagged reply.
    static std::string Tagged(Dialog &d, const std::string &tag, const std::string &command) {
        // The tagged line must start with the tag and a space, checked as rfind at position 0.
        d.Send(tag + " " + command + "\r\n");
        std::string all;
        for (;;) {
            const std::string line = d.Line();
            all += line;
            // An empty line from Line() also ends the loop, so a reply without the tag cannot loop
            // forever. A line of literal data that happened to begin with the tag would end the
            // read early.
            if (line.empty() || line.rfind(tag + " ", 0) == 0) return all;
        }
    }
    std::string Flags() {
        // Gives the flags column of every row in folder 0, joined by commas in id order, for
        // example "33,33,33" for the three rows of SetUp. The tests expect a row to go from 33 to
        // 32 once the message is marked \Seen.
        return env_->db.Scalar("SELECT GROUP_CONCAT(flags ORDER BY id) FROM vq60_mails WHERE folder=0");
    }

    std::unique_ptr<ServerEnv> env_;
};

}  // namespace

// Every case runs in one selected session, in order, and compares the whole reply, literals
// included. In the partial cases, TEXT of kOne is the 20 bytes "line one\r\nline two\r\n". <5.3>
// starts after "line " and gives "one". <15.100> starts at the "t" of the second "two" and is cut
// at the end, giving "two\r\n". <20> starts exactly at the end and gives an empty literal.
TEST_F(IMAPFetchTest, ItemForms) {
    const std::string one = std::to_string(kOne.size());
    const std::string ok = "f OK FETCH completed\r\n";
    const struct {
        std::string command;
        std::string reply;
    } cases[] = {
        {"FETCH 1:2 (FLAGS INTERNALDATE RFC822.SIZE UID)",
         "* 1 FETCH (FLAGS () INTERNALDATE \"14-Nov-2023 22:13:20 +0000\" RFC822.SIZE " + one + " UID 1)\r\n"
         "* 2 FETCH (FLAGS () INTERNALDATE \"14-Nov-2023 22:13:20 +0000\" RFC822.SIZE " +
             std::to_string(kTwo.size()) + " UID 2)\r\n" + ok},
        // UID FETCH puts the UID first, once.
        {"UID FETCH 2:* FLAGS", "* 2 FETCH (UID 2 FLAGS ())\r\n* 3 FETCH (UID 3 FLAGS ())\r\n" + ok},
        {"UID FETCH 1 (FLAGS UID)", "* 1 FETCH (UID 1 FLAGS ())\r\n" + ok},
        {"FETCH 1 FAST", "* 1 FETCH (FLAGS () INTERNALDATE \"14-Nov-2023 22:13:20 +0000\" RFC822.SIZE " + one +
                             ")\r\n" + ok},
        {"FETCH 1 BODY.PEEK[HEADER.FIELDS (Subject From X-None)]",
         "* 1 FETCH (BODY[HEADER.FIELDS (Subject From X-None)] " +
             Lit("From: \"Ann Lee\" <ann@example.test>\r\nSubject: hello world\r\n\r\n") + ")\r\n" + ok},
        {"FETCH 1 BODY.PEEK[header.fields.not (Date Message-ID From)]",
         "* 1 FETCH (BODY[HEADER.FIELDS.NOT (Date Message-ID From)] " +
             Lit("To: bob@example.test\r\nSubject: hello world\r\n\r\n") + ")\r\n" + ok},
        {"FETCH 1 (RFC822.HEADER RFC822.TEXT)",
         "* 1 FETCH (RFC822.HEADER " + Lit(kOne.substr(0, kOne.find("\r\n\r\n") + 4)) + " RFC822.TEXT " +
             Lit("line one\r\nline two\r\n") + ")\r\n" + ok},
        // Partial ranges: within, past the end, and beyond it.
        {"FETCH 1 (BODY.PEEK[]<0.10> BODY.PEEK[TEXT]<5.3> BODY.PEEK[TEXT]<15.100> BODY.PEEK[TEXT]<20> "
         "BODY.PEEK[TEXT]<90.4>)",
         "* 1 FETCH (BODY[]<0> " + Lit(kOne.substr(0, 10)) + " BODY[TEXT]<5> " + Lit("one") +
             " BODY[TEXT]<15> " + Lit("two\r\n") + " BODY[TEXT]<20> " + Lit("") + " BODY[TEXT]<90> " +
             Lit("\n") + ")\r\n" + ok},
        {"FETCH 1 (BODY BODYSTRUCTURE)",
         "* 1 FETCH (BODY (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL NIL 20 3) BODYSTRUCTURE "
         "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL NIL 20 3 NIL NIL NIL NIL))\r\n" + ok},
        {"FETCH 1 ENVELOPE",
         "* 1 FETCH (ENVELOPE (\"Mon, 1 Jan 2024 10:00:00 +0000\" \"hello world\" "
         "((\"Ann Lee\" NIL \"ann\" \"example.test\")) ((\"Ann Lee\" NIL \"ann\" \"example.test\")) "
         "((\"Ann Lee\" NIL \"ann\" \"example.test\")) ((NIL NIL \"bob\" \"example.test\")) NIL NIL NIL "
         "\"<m1@example.test>\"))\r\n" + ok},
        // Quotes and backslashes escaped, 8-bit words encoded, an 8-bit
        // name a literal.
        {"FETCH 2 ENVELOPE",
         "* 2 FETCH (ENVELOPE (NIL \"say \\\"hi\\\" \\\\ =?UNKNOWN?B?R3L832U=?=\" "
         "((\"Bo\\\\b\" NIL \"bob\" \"example.test\")) ((\"Bo\\\\b\" NIL \"bob\" \"example.test\")) "
         "((\"Bo\\\\b\" NIL \"bob\" \"example.test\")) (({6}\r\nJ\xfcrgen NIL \"j\" \"example.test\")) "
         "NIL NIL NIL NIL))\r\n" + ok},
        // A source that cannot be read: the items of the list still work.
        {"FETCH 3 (UID RFC822)", "* NO Cannot read message 3\r\n" + ok},
        {"FETCH 2:3 RFC822.SIZE", "* 2 FETCH (RFC822.SIZE " + std::to_string(kTwo.size()) +
                                      ")\r\n* 3 FETCH (RFC822.SIZE 40)\r\n" + ok},
        {"FETCH 1 (FLAGS BODY[ NONSENSE)", "* 1 FETCH (FLAGS ())\r\n" + ok},
        {"FETCH 9 FLAGS", ok},
        // BODY[1] of a message that is not multipart is its body.
        {"FETCH 1 BODY.PEEK[1]", "* 1 FETCH (BODY[1] " + Lit("line one\r\nline two\r\n") + ")\r\n" + ok},
    };
    // Message 3 has no file, so FETCH 3 (UID RFC822) answers only with * NO. FETCH 2:3 RFC822.SIZE
    // still answers for 3 from the size column. FETCH 9 is past the three messages and gives just
    // the tagged OK. A malformed BODY[ item drops only itself, and FLAGS is still sent.
    auto d = Selected();
    for (const auto &c : cases) EXPECT_EQ(Tagged(*d, "f", c.command), c.reply) << c.command;
    // Every case uses BODY.PEEK, RFC822.* or plain data items, or fails, so no message is marked
    // read and all three rows keep 33.
    EXPECT_EQ(Flags(), "33,33,33");
}

TEST_F(IMAPFetchTest, BodySectionsMarkReadOutsideExamine) {
    {
        // The EXAMINE session lives in its own block, so it is closed before the SELECT session
        // below opens.
        auto d = Selected("EXAMINE");
        // Under EXAMINE, even BODY[] on message 2 sends no FLAGS response and leaves the flags
        // unchanged.
        EXPECT_EQ(Tagged(*d, "f", "FETCH 2 BODY[]"), "* 2 FETCH (BODY[] " + Lit(kTwo) + ")\r\nf OK FETCH completed\r\n");
        EXPECT_EQ(Flags(), "33,33,33");
    }
    auto d = Selected();
    // RFC822, BODY.PEEK[TEXT] and RFC822.TEXT on both messages must not produce a FLAGS item
    // anywhere in the reply.
    EXPECT_EQ(Tagged(*d, "f", "FETCH 1:2 (RFC822 BODY.PEEK[TEXT] RFC822.TEXT)").find("FLAGS"), std::string::npos);
    EXPECT_EQ(Flags(), "33,33,33");
    // A plain BODY[TEXT] sends the data first and then a separate untagged FETCH with FLAGS
    // (\Seen). Only row 1 changes, from 33 to 32.
    EXPECT_EQ(Tagged(*d, "f", "FETCH 1 BODY[TEXT]"),
              "* 1 FETCH (BODY[TEXT] " + Lit("line one\r\nline two\r\n") +
                  ")\r\n* 1 FETCH (FLAGS (\\Seen))\r\nf OK FETCH completed\r\n");
    EXPECT_EQ(Flags(), "32,33,33");
    // UID FETCH names the UID in the flags response too.
    EXPECT_EQ(Tagged(*d, "f", "UID FETCH 2 BODY[TEXT]"),
              "* 2 FETCH (UID 2 BODY[TEXT] " + Lit("two\r\n") +
                  ")\r\n* 2 FETCH (UID 2 FLAGS (\\Seen))\r\nf OK FETCH completed\r\n");
    EXPECT_EQ(Flags(), "32,32,33");
    // Already read: no second FLAGS response.
    EXPECT_EQ(Tagged(*d, "f", "FETCH 1 (BODY[HEADER.FIELDS (To)])"),
              "* 1 FETCH (BODY[HEADER.FIELDS (To)] " + Lit("To: bob@example.test\r\n\r\n") +
                  ")\r\nf OK FETCH completed\r\n");
}

// HEADER.FIELDS and HEADER.FIELDS.NOT give the fields as the message has
// them: their own case and folding, message order, every occurrence once
// (a name listed twice too), then the empty line; a listed name is a whole
// field name, never a prefix of one.
TEST_F(IMAPFetchTest, HeaderFieldsAsTheMessageHasThem) {
    // The header mixes letter cases, folds Received and SUBJECT over two lines, and repeats
    // Received. X-T is a prefix of X-TUID. The "Subject:" line after the empty line is body text,
    // so it must never be matched.
    const std::string message =
        "Received: from a.example.test\r\n"
        "\tby b.example.test; Mon, 1 Jan 2024 10:00:00 +0000\r\n"
        "X-TUID: AbCdEf123456\r\n"
        "SUBJECT: folded\r\n"
        "  over two lines\r\n"
        "Received: from c.example.test\r\n"
        "X-T: short\r\n"
        "from: ann@example.test\r\n"
        "\r\n"
        "Subject: not a header\r\n";
    // The row gets id 5 but is the fourth message in the mailbox after ids 1 to 3, so it is
    // fetched as sequence number 4.
    env_->db.Exec("INSERT INTO vq60_mails(id,userid,folder,body,size,flags,fetched,betreff) VALUES"
                  " (5,1,0,'file'," + std::to_string(message.size()) + ",33,1700000000,'folded')");
    env_->base.WriteFile("data/5.msg", message);
    const std::string received = "Received: from a.example.test\r\n"
                                 "\tby b.example.test; Mon, 1 Jan 2024 10:00:00 +0000\r\n";
    const std::string subject = "SUBJECT: folded\r\n  over two lines\r\n";
    // In the second case, subject is listed twice and received in lower case. The result is still
    // each matching field once, in message order: the first Received, SUBJECT, the second
    // Received, then from.
    const struct {
        std::string section, data;
    } cases[] = {
        {"HEADER.FIELDS (X-TUID)", "X-TUID: AbCdEf123456\r\n\r\n"},
        {"HEADER.FIELDS (From Subject received subject)",
         received + subject + "Received: from c.example.test\r\nfrom: ann@example.test\r\n\r\n"},
        {"HEADER.FIELDS (X-None)", "\r\n"},
        {"HEADER.FIELDS.NOT (Received X-TUID From)", subject + "X-T: short\r\n\r\n"},
        {"HEADER.FIELDS.NOT (X-T SUBJECT X-T)",
         received + "X-TUID: AbCdEf123456\r\nReceived: from c.example.test\r\nfrom: ann@example.test\r\n\r\n"},
    };
    auto d = Selected();
    for (const auto &c : cases)
        EXPECT_EQ(Tagged(*d, "f", "FETCH 4 (BODY.PEEK[" + c.section + "])"),
                  "* 4 FETCH (BODY[" + c.section + "] " + Lit(c.data) + ")\r\nf OK FETCH completed\r\n");
    // A partial range counts in the fields sent.
    EXPECT_EQ(Tagged(*d, "f", "FETCH 4 BODY.PEEK[HEADER.FIELDS (X-TUID)]<2.5>"),
              "* 4 FETCH (BODY[HEADER.FIELDS (X-TUID)]<2> " + Lit("TUID:") + ")\r\nf OK FETCH completed\r\n");
}

// Compressed blobs whose row cannot be trusted (a size column far beyond
// the data, a small stream that inflates far past its size) are reported
// as unreadable; the other messages are sent and the session goes on.
TEST_F(IMAPFetchTest, DamagedBlobsAreUnreadableAndTheSessionGoesOn) {
    // Creating vq60_blobstate and setting blobstorage=1 on rows 2 and 3 makes the server read
    // those two from the compressed blob file. Message 1 stays a plain file.
    env_->db.Exec("CREATE TABLE vq60_blobstate (id INT PRIMARY KEY); "
                  "UPDATE vq60_mails SET blobstorage=1 WHERE id IN (2,3)");
    const std::string blobs = env_->base.File("data/1.blobdb");
    // Row 2 holds the real kTwo, but its size column is far beyond the data.
    WriteCompressedBlobRow(blobs, 2, kTwo, "9223372036854775807");
    // 16 << 20 is 16777216 zero bytes. That compresses to a small stream, yet it inflates far past
    // the size of 40 stored for the row.
    WriteCompressedBlobRow(blobs, 3, std::string(16 << 20, '\0'), "40");
    auto d = Selected();
    // Message 1 is still sent in full with its size. Each damaged blob gets its own * NO, and the
    // command as a whole ends OK.
    EXPECT_EQ(Tagged(*d, "f", "FETCH 1:3 (BODY.PEEK[] RFC822.SIZE)"),
              "* 1 FETCH (BODY[] " + Lit(kOne) + " RFC822.SIZE " + std::to_string(kOne.size()) +
                  ")\r\n* NO Cannot read message 2\r\n* NO Cannot read message 3\r\nf OK FETCH completed\r\n");
    // The NOOP answer shows the session still reads and answers commands after the failures.
    EXPECT_EQ(Tagged(*d, "n", "NOOP"), "n OK NOOP completed\r\n");
}

TEST_F(IMAPFetchTest, ImaplibReadsMessagesByteForByte) {
    // A listening server on its own port, for clients that connect over TCP rather than through a
    // Dialog.
    Launcher imap({"--imap"}, env_->base.path());
    // The data directory is passed so the script can compare what it fetches with the files. 2>&1
    // puts any Python error into out, where the failure message shows it.
    const std::string out = Capture("python3 " KRV_SOURCE_DIR "/tests/support/imap_fetch_client.py " +
                                    std::to_string(imap.port()) + " user@example.test secret '" +
                                    env_->base.File("data") + "' 2>&1");
    EXPECT_EQ(out,
              "1 UID 1 RFC822.SIZE " + std::to_string(kOne.size()) + " SUBJECT b'Subject: hello world\\r\\n\\r\\n'\n"
              "2 UID 2 RFC822.SIZE " + std::to_string(kTwo.size()) + " SUBJECT b'Subject: say \"hi\" \\\\ "
              "=?UNKNOWN?B?R3L832U=?=\\r\\n\\r\\n'\n"
              "RFC822 1 identical\n"
              "RFC822 2 identical\n"
              "2 (FLAGS ())\n"
              "BODY[] 2 identical\n"
              "2 (FLAGS (\\Seen))\n")
        << out;
    // Only message 2 ends up read. The script's RFC822 fetches leave message 1 unread, and its
    // BODY[] fetch of message 2 marks it, as the FLAGS lines in the output show.
    EXPECT_EQ(Flags(), "33,32,33");
}

TEST_F(IMAPFetchTest, CurlFetchesAMessageAndASection) {
    Launcher imap({"--imap"}, env_->base.path());
    const std::string url = "imap://127.0.0.1:" + std::to_string(imap.port()) + "/INBOX";
    // The quote opened here is closed by each URL suffix below.
    const std::string curl = "curl -s --max-time 20 -u user@example.test:secret '" + url;
    // ;UID=1 asks for the whole message, which must equal kOne byte for byte.
    // MAILINDEX=2;SECTION=TEXT gives only the body of message 2.
    EXPECT_EQ(Capture(curl + ";UID=1'"), kOne);
    EXPECT_EQ(Capture(curl + ";MAILINDEX=2;SECTION=TEXT'"), "two\r\n");
    // The final flags show that both curl fetches mark their message read; message 3 is untouched.
    EXPECT_EQ(Flags(), "32,32,33");
}

// As in the header test, the row with id 4 is sequence number 4 here because ids 1 to 3 come
// before it.
TEST_F(IMAPFetchTest, PartsOfAMultipartMessage) {
    env_->db.Exec("INSERT INTO vq60_mails(id,userid,folder,body,size,flags,fetched,betreff) VALUES"
                  " (4,1,0,'file'," + std::to_string(kParts.size()) + ",33,1700000000,'parts')");
    env_->base.WriteFile("data/4.msg", kParts);
    const std::string ok = "f OK FETCH completed\r\n";
    const struct {
        std::string command;
        // In the BODYSTRUCTURE case, the message/rfc822 part is described as its inner body, a
        // TEXT/PLAIN us-ascii default of 12 bytes ("inner body\r\n"). In the MIME case, the header
        // is sent with lower-case names. Its <14.10> skips the 14 bytes of "content-type: " and
        // gives the 10 bytes "text/html;".
        std::string reply;
    } cases[] = {
        {"FETCH 4 BODYSTRUCTURE",
         "* 4 FETCH (BODYSTRUCTURE (((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 9 2 "
         "NIL NIL NIL NIL)(\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL NIL 20 2 NIL NIL NIL NIL) "
         "\"alternative\" (\"boundary\" \"inner\") NIL NIL NIL)(\"application\" \"octet-stream\" (\"name\" "
         "\"data.bin\") NIL NIL \"base64\" 8 NIL (\"attachment\" (\"filename\" \"data.bin\")) NIL NIL)(\"TEXT\" "
         "\"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL NIL 12 2 NIL NIL NIL NIL) \"mixed\" (\"boundary\" "
         "\"outer\") NIL NIL NIL))\r\n" + ok},
        {"FETCH 4 (BODY.PEEK[1.1] BODY.PEEK[1.2] BODY.PEEK[2])",
         "* 4 FETCH (BODY[1.1] " + Lit("caf=C3=A9") + " BODY[1.2] " + Lit("<p>caf&eacute;</p>\r\n") + " BODY[2] " +
             Lit("AAECA/8=") + ")\r\n" + ok},
        {"FETCH 4 (BODY.PEEK[2.MIME] BODY.PEEK[1.2.MIME]<14.10>)",
         "* 4 FETCH (BODY[2.MIME] " +
             Lit("content-type: application/octet-stream; name=\"data.bin\"\r\n"
                 "content-transfer-encoding: base64\r\n"
                 "content-disposition: attachment; filename=\"data.bin\"\r\n\r\n") +
             " BODY[1.2.MIME]<14> " + Lit("text/html;") + ")\r\n" + ok},
        // The attached message takes the place of its part.
        {"FETCH 4 (BODY.PEEK[3] BODY.PEEK[3.HEADER] BODY.PEEK[3.HEADER.FIELDS (FROM)] BODY.PEEK[3.TEXT])",
         "* 4 FETCH (BODY[3] " + Lit("inner body\r\n") + " BODY[3.HEADER] " +
             Lit("Subject: inner\r\nFrom: carl@example.test\r\n\r\n") + " BODY[3.HEADER.FIELDS (FROM)] " +
             Lit("From: carl@example.test\r\n\r\n") + " BODY[3.TEXT] " + Lit("inner body\r\n") + ")\r\n" + ok},
        // A part number beyond the parts stays where it is.
        {"FETCH 4 BODY.PEEK[2.7]", "* 4 FETCH (BODY[2.7] " + Lit("AAECA/8=") + ")\r\n" + ok},
    };
    {
        // The session is closed at the end of this block, before the Python client connects to its
        // own launched server.
        auto d = Selected();
        for (const auto &c : cases) EXPECT_EQ(Tagged(*d, "f", c.command), c.reply) << c.command;
    }
    Launcher imap({"--imap"}, env_->base.path());
    const std::string out = Capture("python3 " KRV_SOURCE_DIR "/tests/support/imap_parts_client.py " +
                                    std::to_string(imap.port()) + " user@example.test secret '" +
                                    env_->base.File("data/4.msg") + "' 2>&1");
    // The client fetches the whole message and compares it with data/4.msg. It prints the
    // structure as it parses it, part 1.1 after quoted-printable decoding, and part 2 after base64
    // decoding together with its file name.
    EXPECT_EQ(out,
              "BODY[] identical\n"
              "structure multipart/mixed [multipart/alternative [text/plain text/html] application/octet-stream "
              "message/rfc822 [text/plain]]\n"
              "1.1 'caf\\xe9'\n"
              "2 data.bin b'\\x00\\x01\\x02\\x03\\xff'\n")
        << out;
}

// Delivery status notifications: the report's exact layout with and
// without status codes and queue file, a big original returned as its
// header only, a recipient with line breaks, its queue entry (route by the
// sender's locality, empty envelope sender, released), the senders that
// are never bounced, and the bounce the daemon makes when it records a
// permanent failure (once, also when the database fails half-way).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "core/config.h"
#include "core/exception.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "harness.h"
#include "queue/msgqueue.h"
#include "testdb.h"

using namespace krvtest;

namespace {

// kLastAttempt is 3661 seconds after kDate, so the report's Arrival-Date and Last-Attempt-Date
// come from different fields and can be told apart.
constexpr int kDate = 1743494400;         // Tue, 01 Apr 2025 08:00:00 UTC
constexpr int kLastAttempt = 1743498061;  // Tue, 01 Apr 2025 09:01:01 UTC
// The original is CRLF-terminated. It is written as the queue file and expected back verbatim as
// the rfc822 attachment, where the report then adds "\r\n--" and the closing boundary.
const std::string kOriginal = "Subject: original\r\nFrom: sender@remote.test\r\n\r\nThe body.\r\n";

// The file is read in binary mode, so CR LF pairs reach the exact byte comparisons unchanged.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class BounceMessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The queue directory and its sixteen subdirectories, named by one hex digit each, exist
        // before any queue file is written.
        mkdir(dir_.File("queue").c_str(), 0755);
        for (char c : std::string("0123456789ABCDEF")) mkdir(dir_.File(std::string("queue/") + c).c_str(), 0755);
        tdb_ = std::make_unique<TestDatabase>("bounce");
        conn_ = std::make_unique<Core::MySQL_DB>("localhost", tdb_->user.c_str(), tdb_->password.c_str(),
                                                 tdb_->name.c_str(), tdb_->socket.c_str(), true);
        config_.reset(Core::MakeEmptyConfig());
        // vqmta_host is the name the expected reports carry in From, Message-ID and Reporting-MTA.
        for (const auto &[key, value] : std::map<std::string, std::string>{
                 {"loglevel", "15"},
                 {"queue_dir", dir_.File("queue")},
                 {"vqmta_host", "mx.example.test"},
                 {"random_queue_id", "0"},
                 {"enable_mdstatus", "0"},
                 {"queue_lifetime", "86400"},
             })
            config_->Add(key, value);
        // The globals cfg, db and utils point at this fixture's objects before MSGQueue is built
        // on the last line of SetUp.
        cfg = config_.get();
        db = conn_.get();
        u_.SetMySQLConnection(conn_.get());
        utils = &u_;
        // Auto-increment ids start at 500, above every fixed entry id the tests use (11 to 70), so
        // a bounce row never takes one of them. The first bounce in an empty table is 500.
        tdb_->Exec("ALTER TABLE vq60_krv_queue AUTO_INCREMENT=500");
        queue_ = std::make_unique<MSGQueue>();
    }
    void TearDown() override {
        // The queue is destroyed first, while the globals still point at live objects, and the
        // globals are cleared after it.
        queue_.reset();
        cfg = nullptr;
        db = nullptr;
        utils = nullptr;
    }

    // An entry that failed, with its queue file unless `message` is empty.
    MSGQueueItem Failed(int id, const std::string &from, const std::string &to, const std::string &message) {
        MSGQueueItem item;
        item.id = id;
        // Each entry gets the same type and the two fixed times, so the reports' dates are known
        // in advance.
        item.type = 1;
        item.date = kDate;
        item.last_attempt = kLastAttempt;
        item.from = from;
        item.to = to;
        // The message is written at the path the queue itself computes for this id, which is where
        // BounceMessage looks for the original.
        if (!message.empty()) std::ofstream(queue_->QueueFileNameStr(id), std::ios::binary) << message;
        return item;
    }

    std::string Scalar(const std::string &sql) { return tdb_->Scalar(sql); }
    // Log rows of the queue with this severity and text (after "#<pid> - ").
    int Logged(int severity, const std::string &text) {
        // LIKE's % stands for the pid after '#', and a % inside `text` matches anything too, as in
        // the bounce-id check of the database-failure test. The count must be exactly one for each
        // message logged.
        return std::stoi(Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE iComponent=32 AND iSeverity=" +
                                std::to_string(severity) + " AND szEntry LIKE '#% - " + text + "'"));
    }
    // The bounce entries: "<type>|<from>|<to>|<active>|<smtp_user>|<velquist_user>|<deliverystatusid>".
    std::string BounceRow(int id) {
        // CONCAT_WS skips NULL columns, so the empty field between the first two bars shows an
        // empty `from` string rather than NULL.
        return Scalar("SELECT CONCAT_WS('|',type,`from`,`to`,active,smtp_user,velquist_user,deliverystatusid) "
                      "FROM vq60_krv_queue WHERE id=" + std::to_string(id));
    }

    // Members are destroyed in reverse order: queue, config, connection, test database, utils, and
    // the base directory last.
    BaseDir dir_;
    Core::Utils u_;
    std::unique_ptr<TestDatabase> tdb_;
    std::unique_ptr<Core::MySQL_DB> conn_;
    std::unique_ptr<Core::Config> config_;
    std::unique_ptr<MSGQueue> queue_;
};

TEST_F(BounceMessageTest, ReportLayout) {
    struct Case {
        const char *name;
        std::string code, diagnostic, message, attachment;
        // Empty when the case has no diagnostic code. The report then carries no Diagnostic-Code
        // field at all.
        std::string diagnosticField;  // as the report must carry it
    } cases[] = {
        // A reply of several lines becomes one folded field: a line break
        // of its own would end the recipient's block of the report.
        {"codes and original", "5.0.0", "smtp; 550-5.1.1 no such user\r\n550 5.1.1 here\r\n", kOriginal, kOriginal,
         "Diagnostic-Code: smtp; 550-5.1.1 no such user\r\n 550 5.1.1 here\r\n"},
        {"neither, original lost", "", "", "", "The original message was lost.", ""},
    };
    int id = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MSGQueueItem item = Failed(++id, "sender@remote.test", "rcpt@far.test", c.message);
        MSGQueueResult result(&item);
        result.status = 3;
        result.status_info = "far.test: Server rejected recipient.";
        result.status_code = c.code;
        result.diagnostic_code = c.diagnostic;
        // With an empty table MAX is NULL and COALESCE gives 499, so the first case's bounce is
        // 500. The second case sees 500 and expects 501.
        const int before = std::stoi(Scalar("SELECT COALESCE(MAX(id),499) FROM vq60_krv_queue"));
        ASSERT_TRUE(queue_->BounceMessage(&item, &result));
        const int bounce = before + 1;
        EXPECT_EQ(Logged(1, "Bounced message " + std::to_string(id) + ", bounce queue id: " + std::to_string(bounce)),
                  1);

        const std::string file = ReadFile(queue_->QueueFileNameStr(bounce));
        std::smatch m;
        // The captured boundary includes its leading "--". The 32 characters after "--Boundary-=_"
        // are generated.
        ASSERT_TRUE(std::regex_search(file, m, std::regex("boundary=\"(--Boundary-=_[A-Za-z0-9]{32})\"")));
        const std::string boundary = m[1];
        ASSERT_TRUE(std::regex_search(file, m, std::regex("Message-ID: <([A-Za-z0-9]{32})@")));
        const std::string key = m[1];
        // "--Boundary-=_" is 13 characters, so substr(13) is the boundary's 32-character key. It
        // must differ from the Message-ID key, so the two are drawn separately.
        EXPECT_NE(key, boundary.substr(13));

        // A delimiter line is "--" followed by a boundary that itself starts with "--".
        const std::string delimiter = "--" + boundary + "\r\n";
        // Arrival-Date comes from item.date and Last-Attempt-Date from item.last_attempt, both
        // rendered as UTC with +0000. The text part shows the arrival time without a zone. Status
        // appears only when a code is set.
        const std::string expected =
            "Return-Path: <>\r\n"
            "To: <sender@remote.test>\r\n"
            "From: \"Mail Delivery System\" <postmaster@mx.example.test>\r\n"
            "Subject: Returned mail: see error report for details\r\n"
            "Message-ID: <" + key + "@mx.example.test>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-type: multipart/report; report-type=delivery-status; boundary=\"" + boundary + "\"\r\n"
            "\r\n"
            "This is a multi-part message in MIME format.\r\n"
            "\r\n" + delimiter +
            "Content-Type: text/plain; charset=\"US-ASCII\"\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n"
            "The original message was received at Tue, 01 Apr 2025 08:00:00.\r\n"
            "\r\n"
            "   ----- Error description -----\r\n"
            "far.test: Server rejected recipient.\r\n"
            "\r\n"
            "   ----- The message was not delivered to the following addresses -----\r\n"
            "<rcpt@far.test>\r\n"
            "\r\n"
            "\r\n" + delimiter +
            "Content-Type: message/delivery-status\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n"
            "Reporting-MTA: dns; mx.example.test\r\n"
            "Arrival-Date: Tue, 01 Apr 2025 08:00:00 +0000\r\n"
            "\r\n"
            "Final-Recipient: rfc822; rcpt@far.test\r\n"
            "Action: failed\r\n" +
            (c.code.empty() ? "" : "Status: " + c.code + "\r\n") +
            c.diagnosticField +
            "Last-Attempt-Date: Tue, 01 Apr 2025 09:01:01 +0000\r\n"
            "\r\n"
            "\r\n" + delimiter +
            "Content-Type: message/rfc822\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "Content-Disposition: attachment; filename=\"returned-message.eml\"\r\n"
            "\r\n" + c.attachment + "\r\n--" + boundary + "--\r\n";
        // This is a whole-file byte comparison, so any extra blank line or field fails the test.
        EXPECT_EQ(file, expected);
    }
}

TEST_F(BounceMessageTest, QueuedToTheSenderWithAnEmptyReturnPath) {
    struct Case {
        std::string sender;
        int type;
    } cases[] = {{"user@example.test", 0}, {"sender@remote.test", 1}};
    int id = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sender);
        MSGQueueItem item = Failed(++id, c.sender, "rcpt@far.test", kOriginal);
        MSGQueueResult result(&item);
        result.status = 3;
        ASSERT_TRUE(queue_->BounceMessage(&item, &result));
        // The failed entries here have no rows, so the highest id is the bounce just queued.
        const std::string bounce = Scalar("SELECT MAX(id) FROM vq60_krv_queue");
        // The bounce is addressed to the original sender, with an empty `from`, active 0,
        // smtp_user 0, velquist_user -1 and deliverystatusid 0.
        EXPECT_EQ(BounceRow(std::stoi(bounce)), std::to_string(c.type) + "||" + c.sender + "|0|0|-1|0");
    }
}

TEST_F(BounceMessageTest, NeverBouncedSenders) {
    struct Case {
        std::string from, to, log;
    } cases[] = {
        {"a@bc", "rcpt@far.test", "Not bouncing message 31 - return path <a@bc> invalid/empty"},
        {"", "rcpt@far.test", "Not bouncing message 32 - return path <> invalid/empty"},
        {"Loop@Remote.test", "loop@remote.TEST",
         "Not bouncing message 33 - return path <Loop@Remote.test> equals to <loop@remote.TEST> forward path"},
    };
    int id = 30;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.from);
        MSGQueueItem item = Failed(++id, c.from, c.to, kOriginal);
        MSGQueueResult result(&item);
        result.status = 3;
        // Refusal returns false, and the reason is logged once with the message id (31 to 33).
        EXPECT_FALSE(queue_->BounceMessage(&item, &result));
        EXPECT_EQ(Logged(1, c.log), 1);
    }
    // None of the three refusals left a row in the queue table.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vq60_krv_queue"), "0");
}

TEST_F(BounceMessageTest, RecordedPermanentFailureBouncesAndRemovesTheEntry) {
    struct Case {
        std::string from;
        bool bounced;
    } cases[] = {{"sender@remote.test", true}, {"a@b", false}};
    int id = 40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.from);
        ++id;
        // The failed entry also has a row here, because ProcessResult removes the row itself.
        tdb_->Exec("INSERT INTO vq60_krv_queue(id,active,type,date,size,`from`,`to`,to_domain) VALUES (" +
                   std::to_string(id) + ",1,1," + std::to_string(kDate) + ",10,'" + c.from +
                   "','rcpt@far.test','far.test')");
        auto *item = new MSGQueueItem(Failed(id, c.from, "rcpt@far.test", kOriginal));
        // With no earlier attempt, the report's Last-Attempt-Date must be the time of this
        // processing, checked against `before`.
        item->last_attempt = 0;  // the first attempt failed
        std::unique_ptr<MSGQueueItem> owner(item);
        MSGQueueResult result(item);
        result.status = 3;
        result.status_info = "far.test: No MX server found for domain.";
        result.status_code = "5.1.2";
        const time_t before = time(nullptr);
        queue_->ProcessResult(&result);

        // The failed entry's row and queue file are removed whether or not a bounce was sent.
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vq60_krv_queue WHERE id=" + std::to_string(id)), "0");
        EXPECT_FALSE(std::ifstream(queue_->QueueFileNameStr(id)).good());
        // Bounces are found as rows with an empty `from` addressed to the failed message's sender.
        const std::string bounces = "FROM vq60_krv_queue WHERE `from`='' AND `to`='" + c.from + "'";
        EXPECT_EQ(Scalar("SELECT COUNT(*) " + bounces), c.bounced ? "1" : "0");
        EXPECT_EQ(Logged(1, "Fatal error while processing queue message " + [&] {
                      char hex[16];
                      // The log names the id as eight uppercase hex digits and then in decimal.
                      // For example, 41 gives "00000029" and 42 gives "0000002A".
                      snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(id));
                      return std::string(hex);
                  }() + " (" + std::to_string(id) + "; type: 1; status: 3): far.test: No MX server found for domain.; " +
                                 (c.bounced ? "bounced" : "deleted")),
                  1);
        // The a@b sender is refused, so there is no report to read. Its log line ends in
        // "deleted".
        if (!c.bounced) continue;
        // The report names the attempt that just failed, not the one before.
        const std::string bounce = ReadFile(
            queue_->QueueFileNameStr(std::stoi(Scalar("SELECT id " + bounces))));
        EXPECT_NE(bounce.find("Last-Attempt-Date: " + Core::Utils::TimeToString(before)), std::string::npos)
            << bounce;
        // The original is attached whole: after the part header's blank line and followed by CRLF
        // and the boundary.
        EXPECT_NE(bounce.find("\r\n\r\n" + kOriginal + "\r\n--"), std::string::npos);
    }
}

// Above 100 KiB only the header of the original goes back, as
// text/rfc822-headers; up to that size the whole message.
TEST_F(BounceMessageTest, BigOriginalIsReturnedAsItsHeaderOnly) {
    const std::string header = "Subject: big\r\nFrom: sender@remote.test\r\nX-Long: " + std::string(500, 'h') +
                               "\r\n";
    // Each body line is exactly 100 bytes.
    const std::string line = std::string(98, 'b') + "\r\n";
    std::string upToLimit = header + "\r\n";
    while (upToLimit.size() + line.size() <= 100 * 1024) upToLimit += line;
    // The header block is 550 bytes, or 552 with its blank line. 1018 body lines bring the size to
    // 102352, and 48 'e' bytes pad it to exactly 102400.
    upToLimit += std::string(100 * 1024 - upToLimit.size(), 'e');
    ASSERT_EQ(upToLimit.size(), 100u * 1024);
    // This builds at least 15 MiB of whole lines after the same header.
    std::string big = header + "\r\n";
    while (big.size() < 15 * 1024 * 1024) big += line;

    struct Case {
        const char *name;
        std::string message, lastPart;
    } cases[] = {
        {"100 KiB", upToLimit,
         "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: 8bit\r\n"
         "Content-Disposition: attachment; filename=\"returned-message.eml\"\r\n\r\n" + upToLimit},
        {"one byte more", upToLimit + "e",
         "Content-Type: text/rfc822-headers\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + header},
        {"15 MiB", big, "Content-Type: text/rfc822-headers\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + header},
    };
    int id = 50;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MSGQueueItem item = Failed(++id, "sender@remote.test", "rcpt@far.test", c.message);
        MSGQueueResult result(&item);
        result.status = 3;
        ASSERT_TRUE(queue_->BounceMessage(&item, &result));
        const std::string file = ReadFile(queue_->QueueFileNameStr(std::stoi(Scalar("SELECT MAX(id) FROM vq60_krv_queue"))));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(file, m, std::regex("boundary=\"(--Boundary-=_[A-Za-z0-9]{32})\"")));
        // The expected tail is the blank line ending the previous part, the delimiter, the last
        // part, CRLF and the closing boundary. For the header-only cases this is the header block
        // without its blank line.
        const std::string last = "\r\n\r\n--" + std::string(m[1]) + "\r\n" + c.lastPart + "\r\n--" +
                                 std::string(m[1]) + "--\r\n";
        // This keeps the offset in the following compare and substr from underflowing.
        ASSERT_GE(file.size(), last.size());
        EXPECT_TRUE(file.compare(file.size() - last.size(), last.size(), last) == 0)
            << file.substr(file.size() < last.size() + 300 ? 0 : file.size() - last.size() - 300, 1000);
        // Even the 15 MiB original gives a bounce under 110 KiB, because only its header is
        // returned.
        EXPECT_LT(file.size(), 110u * 1024);
    }
}

// An entry queued before such addresses were refused: its recipient's line
// breaks must not add lines or fields to the report.
TEST_F(BounceMessageTest, RecipientWithLineBreaksNeverReachesTheReport) {
    const std::string to = "rcpt@far.test\r\nAction: delivered\nX-Injected: yes\r";
    const std::string shown = "rcpt@far.test??Action: delivered?X-Injected: yes?";
    MSGQueueItem item = Failed(60, "sender@remote.test", to, kOriginal);
    MSGQueueResult result(&item);
    result.status = 3;
    // The error description carries the same line breaks and must come out with the same
    // replacement.
    result.status_info = to + ": Mailbox does not exist at local domain far.test.";
    result.status_code = "5.1.1";
    ASSERT_TRUE(queue_->BounceMessage(&item, &result));
    const std::string file = ReadFile(queue_->QueueFileNameStr(std::stoi(Scalar("SELECT MAX(id) FROM vq60_krv_queue"))));
    // No line of the report may start with the injected field names.
    EXPECT_EQ(file.find("\nAction: delivered"), std::string::npos) << file;
    EXPECT_EQ(file.find("\nX-Injected"), std::string::npos) << file;
    // The replaced form must appear in each of the three places the recipient is shown: the error
    // description, the address list and Final-Recipient.
    for (const std::string &part : {"\r\n" + shown + ": Mailbox does not exist at local domain far.test.\r\n",
                                    "\r\n<" + shown + ">\r\n", "\r\nFinal-Recipient: rfc822; " + shown + "\r\n"})
        EXPECT_NE(file.find(part), std::string::npos) << part << "\n" << file;
}

// Recording a result runs again when the database failed part of the way
// through; the sender must still get one bounce.
TEST_F(BounceMessageTest, DatabaseFailureAfterTheBounceQueuesNoSecond) {
    // 70 is 0x46, which gives the "00000046" in the fatal-error log line below.
    const int id = 70;
    tdb_->Exec("INSERT INTO vq60_krv_queue(id,active,type,date,size,`from`,`to`,to_domain) VALUES (70,1,1," +
               std::to_string(kDate) + ",10,'sender@remote.test','rcpt@far.test','far.test')");
    std::unique_ptr<MSGQueueItem> item(new MSGQueueItem(Failed(id, "sender@remote.test", "rcpt@far.test", kOriginal)));
    MSGQueueResult result(item.get());
    result.status = 3;
    result.status_info = "far.test: Server rejected recipient.";
    // The entry's row cannot be deleted: the statement after the bounce fails.
    tdb_->Exec("CREATE TRIGGER keep_entry BEFORE DELETE ON vq60_krv_queue FOR EACH ROW "
               "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='database gone'");
    EXPECT_THROW(queue_->ProcessResult(&result), Core::Exception);
    // The bounce row survives the exception.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vq60_krv_queue WHERE `from`=''"), "1");

    tdb_->Exec("DROP TRIGGER keep_entry");
    // The same result is recorded again once deletes work. This run removes the entry but must not
    // queue a second bounce.
    queue_->ProcessResult(&result);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vq60_krv_queue WHERE id=70"), "0");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vq60_krv_queue WHERE `from`=''"), "1");
    // Across both runs the bounce is logged once, whatever its id.
    EXPECT_EQ(Logged(1, "Bounced message 70, bounce queue id: %"), 1);
    EXPECT_EQ(Logged(1, "Fatal error while processing queue message 00000046 (70; type: 1; status: 3): "
                        "far.test: Server rejected recipient.; bounced"),
              1);
}

}  // namespace

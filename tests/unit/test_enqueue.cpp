// Enqueueing: where queue files go and what they hold, the trace headers,
// held / released / deleted entries, random queue IDs under the table lock,
// the outbound signature through the real filter and through stand-in
// scripts, and the entries that must not come into being at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "harness.h"
#include "queue/msgqueue.h"
#include "testdb.h"

using namespace krvtest;
namespace fs = std::filesystem;

namespace {

// The base directory of the whole run; <base>/bin/altermime is the filter.
// KORVANE_BASEDIR must be set before anything asks for the base directory.
const BaseDir &Base() {
    // Created on the first call and kept for the whole run. The lambda runs only once and exports
    // the directory before any other code can ask for it, which is why SetUp calls Base() first.
    static BaseDir base;
    static const bool exported = [] {
        setenv("KORVANE_BASEDIR", base.path().c_str(), 1);
        return true;
    }();
    (void)exported;
    return base;
}

// Reads the whole file into a string byte for byte, CR LF pairs included, as the comparisons
// against queue files need.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// tzset makes the new TZ take effect for localtime in this process, both in the code under test
// and in the date check of TraceHeaders.
void SetTimeZone(const char *zone) {
    setenv("TZ", zone, 1);
    tzset();
}

// Gives eight upper-case hex digits, zero-padded: 6699 becomes 00001A2B, the form used in queue
// file names and for the id in the Received header.
std::string Hex8(int id) {
    char text[16];
    snprintf(text, sizeof(text), "%08X", static_cast<unsigned>(id));
    return text;
}

// The arguments of one EnqueueMessage call, with everyday defaults.
struct Msg {
    // The tests build Msg with designated initializers, which C++ requires in declaration order,
    // so these fields must keep their order.
    std::vector<std::pair<std::string, std::string>> headers = {{"Subject", "Hello"}};
    std::string body = "Body line\r\n";
    int type = 0;
    std::string from = "sender@example.com";
    std::string to = "rcpt@example.org";
    int smtpUser = 0;
    bool trace = false;
    bool messageId = false;
    bool date = false;
    // The three peer fields may be null; the trace header then reads unknown, as TraceHeaders
    // checks.
    const char *helo = "helo.example";
    const char *addr = "192.0.2.1";
    const char *host = "host.example";
    int velquistUser = 0;
    // false leaves the entry held; true makes it ready at once and wakes the daemon, as
    // HeldReleasedAndDeleted shows.
    bool release = false;
    bool tls = false;
    int deliveryStatusId = 0;
};

class EnqueueTest : public ::testing::Test {
protected:
    // Order matters. The base directory and its environment variable come first, then the queue
    // directories, database, settings and the globals cfg, db and utils. The queue comes last,
    // once all of these are in place.
    void SetUp() override {
        Base();
        // Removes any filter a previous test left, so each test starts with no filter program
        // unless it installs one.
        Shell("mkdir -p '" + Base().File("bin") + "' && rm -f '" + FilterPath() + "'");
        // Each queue file sits in the subdirectory named by the last hex digit of its id, so all
        // sixteen must exist beforehand.
        MakeSubdirectories(queueDir_.path());
        tdb_ = std::make_unique<TestDatabase>("enqueue");
        conn_ = std::make_unique<Core::MySQL_DB>("localhost", tdb_->user.c_str(),
                                                 tdb_->password.c_str(), tdb_->name.c_str(),
                                                 tdb_->socket.c_str(), true);
        Core::ResultPtr(conn_->Query("SET NAMES latin1"));
        Configure({});
        db = conn_.get();
        u_.SetMySQLConnection(conn_.get());
        utils = &u_;
        // Every test starts in UTC; TraceHeaders switches zones per case.
        SetTimeZone("UTC");
        queue_ = std::make_unique<MSGQueue>();
    }
    void TearDown() override {
        // The queue is destroyed while cfg, db and utils still point at live objects. TMPDIR is
        // dropped because the signature tests point it at directories that go away with the test.
        queue_.reset();
        cfg = nullptr;
        db = nullptr;
        utils = nullptr;
        unsetenv("TMPDIR");
    }

    static std::string FilterPath() { return Base().File("bin/altermime"); }
    static void MakeSubdirectories(const std::string &dir) {
        // mkdir results are ignored, so a subdirectory that already exists is simply kept.
        for (char c : std::string("0123456789ABCDEF")) mkdir((dir + "/" + c).c_str(), 0755);
    }

    // The settings every test starts from; a value of "<unset>" removes one.
    void Configure(const std::map<std::string, std::string> &overrides) {
        // Every call starts over from these defaults, so overrides from an earlier call or case
        // never carry over. reset frees the old configuration and cfg is pointed at the new one.
        std::map<std::string, std::string> settings = {
            {"loglevel", "15"},
            {"queue_dir", queueDir_.path()},
            {"vqmta_host", "mx.example.test"},
            {"random_queue_id", "0"},
            {"received_header_no_expose", "0"},
            {"smtp_auth_no_received", "0"},
            {"inbound_headers", "X-In: 1\r\n"},
            {"outbound_headers", "X-Out: 1\r\n"},
            {"outbound_add_signature", "0"},
            {"outbound_signature_sep", "-- "},
            {"enable_mdstatus", "1"},
        };
        for (const auto &[key, value] : overrides) settings[key] = value;
        config_.reset(Core::MakeEmptyConfig());
        for (const auto &[key, value] : settings)
            if (value != "<unset>") config_->Add(key, value);
        cfg = config_.get();
    }

    MSGQueue &q() { return *queue_; }
    int Enqueue(const Msg &m) {
        // Forwards every Msg field in EnqueueMessage's parameter order. The result is the new
        // queue id, or 0 when nothing was enqueued.
        return q().EnqueueMessage(m.headers, m.body, m.type, m.from, m.to, m.smtpUser, m.trace,
                                  m.messageId, m.date, m.helo, m.addr, m.host, m.velquistUser,
                                  m.release, m.tls, m.deliveryStatusId);
    }
    std::string QueueFile(int id) { return ReadFile(q().QueueFileNameStr(id)); }
    std::string Scalar(const std::string &sql) { return tdb_->Scalar(sql); }
    int QueueRows() { return std::stoi(Scalar("SELECT COUNT(*) FROM vq60_krv_queue")); }
    // Log rows of the queue (component 32) with this severity and text.
    int Logged(int severity, const std::string &like) {
        // The text is wrapped in % on both sides and may hold its own % wildcards, as the boom
        // check does.
        return std::stoi(Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE iComponent=32 AND "
                                "iSeverity=" + std::to_string(severity) +
                                " AND szEntry LIKE '%" + like + "%'"));
    }
    // Every file below `dir`, hidden ones included.
    static std::vector<std::string> FilesBelow(const std::string &dir) {
        std::vector<std::string> files;
        for (const auto &e : fs::recursive_directory_iterator(dir))
            if (!e.is_directory()) files.push_back(e.path().string());
        return files;
    }
    void InstallFilter(const std::string &script) {
        // Writes the script over bin/altermime and makes it executable, since that is the path the
        // queue runs.
        Base().WriteFile("bin/altermime", script);
        chmod(FilterPath().c_str(), 0755);
    }

    // A fresh queue directory per test, so files from one test never show up in another.
    BaseDir queueDir_;
    Core::Utils u_;
    std::unique_ptr<TestDatabase> tdb_;
    std::unique_ptr<Core::MySQL_DB> conn_;
    std::unique_ptr<Core::Config> config_;
    std::unique_ptr<MSGQueue> queue_;
};

// The header block as logical lines; folded lines keep their CRLF TAB.
std::vector<std::string> HeaderLines(const std::string &file) {
    // Keeps the block through the CR LF that ends the last header, dropping the empty line and the
    // body after it.
    const std::string block = file.substr(0, file.find("\r\n\r\n") + 2);
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < block.size()) {
        size_t end = block.find("\r\n", pos);
        std::string line = block.substr(pos, end - pos);
        // A line starting with a tab or space continues the previous header. For example,
        // Received: from x, then CR LF TAB by y, becomes one entry with its CR LF TAB kept.
        if (!lines.empty() && (line[0] == '\t' || line[0] == ' '))
            lines.back() += "\r\n" + line;
        else
            lines.push_back(line);
        // Skips the CR LF just found; the block always ends in one, so the loop stops at its end.
        pos = end + 2;
    }
    return lines;
}

}  // namespace

TEST_F(EnqueueTest, FileLayoutRowAndFactory) {
    struct {
        int id;
        const char *relative;
    } paths[] = {{255, "F/000000FF"}, {2147483647, "F/7FFFFFFF"}, {6699, "B/00001A2B"}};
    for (const auto &p : paths) {
        EXPECT_EQ(q().QueueFileNameStr(p.id), queueDir_.File(p.relative)) << p.id;
        EXPECT_STREQ(q().QueueFileName(p.id), queueDir_.File(p.relative).c_str()) << p.id;
    }

    // Real entries land there, one row each; to_domain is what follows the
    // first "@", or nothing.
    tdb_->Exec("ALTER TABLE vq60_krv_queue AUTO_INCREMENT=6699");
    struct {
        std::string to, domain;
    } recipients[] = {{"rcpt@Example.ORG", "Example.ORG"}, {"postmaster", ""}, {"a@b@c", "b@c"}};
    const long before = time(nullptr);
    int id = 6699;
    for (const auto &r : recipients) {
        Msg m;
        m.to = r.to;
        m.type = 1;
        m.smtpUser = 7;
        m.velquistUser = 9;
        EXPECT_EQ(Enqueue(m), id);
        const std::string file = QueueFile(id);
        // Without trace the file holds exactly the given headers, an empty line and the body, with
        // nothing added.
        EXPECT_EQ(file, "Subject: Hello\r\n\r\nBody line\r\n");
        // size is the file's byte count, and a new entry starts active with no attempts and no
        // status.
        EXPECT_EQ(Scalar("SELECT CONCAT_WS('|',active,deleted,type,size,`from`,`to`,to_domain,"
                         "attempts,last_attempt,last_status,smtp_user,velquist_user,"
                         "deliverystatusid) FROM vq60_krv_queue WHERE id=" + std::to_string(id)),
                  "1|0|1|" + std::to_string(file.size()) + "|sender@example.com|" + r.to + "|" +
                      r.domain + "|0|0|0|7|9|0");
        const long date = std::stol(Scalar("SELECT date FROM vq60_krv_queue WHERE id=" +
                                           std::to_string(id)));
        EXPECT_TRUE(date >= before && date <= time(nullptr) + 1) << date;
        ++id;
    }
    EXPECT_TRUE(fs::exists(queueDir_.File("B/00001A2B")));

    // Without headers the header block is two empty lines.
    Msg bare;
    bare.headers.clear();
    bare.body = "x";
    EXPECT_EQ(QueueFile(Enqueue(bare)), "\r\n\r\nx");

    // The factory hands out further queues; the first one stays the instance.
    Core::Utils::SetObjectFactories(&NewMSGQueueInstance, nullptr);  // as the program does
    // The second queue, built by the factory, takes its paths from the same queue_dir setting.
    std::unique_ptr<Korvane::MSGQueue> other(u_.CreateMSGQueueInstance());
    EXPECT_STREQ(other->QueueFileName(255), queueDir_.File("F/000000FF").c_str());
    EXPECT_EQ(cMSGQueue_Instance, &q());
    // Destroying the first queue clears the instance pointer even while the second one is still
    // alive.
    queue_.reset();
    EXPECT_EQ(cMSGQueue_Instance, nullptr);
}

TEST_F(EnqueueTest, TraceHeaders) {
    const std::string received =
        "Received: from helo.example (host.example [192.0.2.1])\r\n\tby mx.example.test";
    const std::string forRcpt = "\r\n\tfor <rcpt@example.org>; DATE";
    struct Case {
        const char *name;
        const char *zone;
        std::map<std::string, std::string> settings;
        Msg msg;
        std::vector<std::string> expected;  // ID = queue ID, DATE = date text, KEY = random key
    } cases[] = {
        {"inbound, every header", "Etc/GMT+5", {},
         Msg{.trace = true, .messageId = true, .date = true},
         {"Return-Path: <sender@example.com>",
          received + " (Korvane) with ESMTP id ID" + forRcpt + " -0500 (-05)",
          "Message-ID: <KEY@mx.example.test>", "Date: DATE -0500 (-05)", "Subject: Hello",
          "X-In: 1"}},
        {"authenticated, no Received", "UTC", {{"smtp_auth_no_received", "1"}},
         Msg{.type = 1, .smtpUser = 42, .trace = true, .date = true},
         {"X-ESMTP-Authenticated-User: 0000002A", "Date: DATE +0000 (UTC)", "Subject: Hello",
          "X-Out: 1"}},
        {"authenticated with Received, not exposed, TLS", "UTC",
         {{"smtp_auth_no_received", "0"}, {"received_header_no_expose", "1"}},
         Msg{.type = 1, .smtpUser = 42, .trace = true, .tls = true},
         {received + " with ESMTPS id ID" + forRcpt + " +0000 (UTC)",
          "X-ESMTP-Authenticated-User: 0000002A", "Subject: Hello", "X-Out: 1"}},
        {"no peer data", "UTC", {},
         Msg{.trace = true, .helo = nullptr, .addr = nullptr, .host = nullptr},
         {"Return-Path: <sender@example.com>",
          "Received: from unknown (unknown [unknown])\r\n\tby mx.example.test (Korvane) with "
          "ESMTP id ID" + forRcpt + " +0000 (UTC)",
          "Subject: Hello", "X-In: 1"}},
        {"no trace: Message-ID and Date are not honoured", "UTC", {},
         Msg{.trace = false, .messageId = true, .date = true},
         {"Subject: Hello"}},
    };
    // Matches only the date and time, without the zone, so one regex finds it in both Received and
    // Date.
    const std::regex dateText(
        R"([A-Z][a-z]{2}, [0-3]\d [A-Z][a-z]{2} \d{4} [0-2]\d:[0-5]\d:[0-6]\d)");
    // The random part of the Message-ID: 32 letters or digits before the @.
    const std::regex key("<[A-Za-z0-9]{32}@");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Configure(c.settings);
        SetTimeZone(c.zone);
        // The seconds before and after the call bound the time the date text may show, so a clock
        // tick during the call does not fail the test.
        const time_t before = time(nullptr);
        const int id = Enqueue(c.msg);
        const time_t after = time(nullptr);
        ASSERT_GT(id, 0);
        const std::string file = QueueFile(id);

        // The date text is local time in the zone, English names.
        std::smatch m;
        if (std::regex_search(file, m, dateText)) {
            bool now = false;
            // Formats each second in that window in the current zone and accepts a match with any
            // of them.
            for (time_t t = before; t <= after; ++t) {
                struct tm tm {};
                localtime_r(&t, &tm);
                char text[64];
                strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S", &tm);
                now = now || m.str() == text;
            }
            EXPECT_TRUE(now) << m.str();
        }
        std::vector<std::string> lines;
        for (const std::string &line : HeaderLines(file)) {
            // Dates, keys and the queue id are replaced by placeholders so the expected lines can
            // be fixed text. at + 4 skips the leading space, id and space to reach the eight hex
            // digits.
            std::string normal = std::regex_replace(line, dateText, "DATE");
            normal = std::regex_replace(normal, key, "<KEY@");
            const size_t at = normal.find(" id " + Hex8(id));
            if (at != std::string::npos) normal.replace(at + 4, 8, "ID");
            lines.push_back(normal);
        }
        // The whole list is compared, so header order counts. Trace headers come first, then the
        // message's own, then the configured inbound or outbound extra header, which only traced
        // entries get.
        EXPECT_EQ(lines, c.expected);
        // Adding trace headers never alters the body after the empty line.
        EXPECT_EQ(file.substr(file.find("\r\n\r\n")), "\r\n\r\nBody line\r\n");
    }
}

TEST_F(EnqueueTest, HeldReleasedAndDeleted) {
    const std::string state = queueDir_.File("state");
    // bQueueUpdated is a global the queue sets when it enqueues; it is reset here so the check
    // below sees only this test's calls.
    bQueueUpdated = false;
    const int a = Enqueue({}), b = Enqueue({});
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_TRUE(bQueueUpdated);
    EXPECT_EQ(Scalar("SELECT SUM(active) FROM vq60_krv_queue"), "2");
    EXPECT_FALSE(fs::exists(state));  // held entries wake nobody
    // Held under this process's mark, which the daemon recognises.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vq60_krv_queue WHERE last_status_info LIKE 'Being received by process " +
                     std::to_string(getpid()) + " (%)'"),
              "2");

    // Empty id lists do nothing: no state file appears and both rows remain.
    q().ReleaseMessages({});
    q().DeleteMessages({});
    EXPECT_FALSE(fs::exists(state));
    EXPECT_EQ(QueueRows(), 2);

    // Releasing clears active and the held mark, and creates the state file that wakes the daemon.
    q().ReleaseMessages({a, b});
    EXPECT_EQ(Scalar("SELECT SUM(active) FROM vq60_krv_queue"), "0");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vq60_krv_queue WHERE last_status_info<>''"), "0");
    EXPECT_TRUE(fs::exists(state));

    // Released at once: ready and the daemon woken.
    fs::remove(state);
    Msg ready;
    ready.release = true;
    const int c = Enqueue(ready);
    EXPECT_EQ(Scalar("SELECT CONCAT(active,'|',last_status_info) FROM vq60_krv_queue WHERE id=" + std::to_string(c)),
              "0|");
    EXPECT_TRUE(fs::exists(state));

    // Deleting removes both the rows and the queue files.
    q().DeleteMessages({a, b, c});
    EXPECT_EQ(QueueRows(), 0);
    for (int id : {a, b, c}) EXPECT_FALSE(fs::exists(q().QueueFileNameStr(id))) << id;
}

TEST_F(EnqueueTest, DeliveryStatusFollowsTheMessage) {
    // Both rows start with status 1 and updated 0.
    tdb_->Exec("INSERT INTO vq60_maildeliverystatus(deliverystatusid,userid,status) "
               "VALUES (5,1,1),(6,1,1)");
    Msg m;
    m.deliveryStatusId = 5;
    ASSERT_GT(Enqueue(m), 0);
    // Enqueueing moves the row to status 2 and stamps updated; MDSTATUS_DELIVERED then gives
    // status 3 and the receiving host.
    EXPECT_EQ(Scalar("SELECT CONCAT(status,'|',delivered_to,'|',updated>0) FROM "
                     "vq60_maildeliverystatus WHERE deliverystatusid=5"),
              "2||1");
    q().SetMailDeliveryStatus(5, MDSTATUS_DELIVERED, "mx.example.org");
    EXPECT_EQ(Scalar("SELECT CONCAT(status,'|',delivered_to) FROM vq60_maildeliverystatus "
                     "WHERE deliverystatusid=5"),
              "3|mx.example.org");

    // Switched off: the row is left alone.
    Configure({{"enable_mdstatus", "0"}});
    m.deliveryStatusId = 6;
    ASSERT_GT(Enqueue(m), 0);
    q().SetMailDeliveryStatus(6, MDSTATUS_FAILED, "x");
    EXPECT_EQ(Scalar("SELECT CONCAT(status,'|',delivered_to,'|',updated) FROM "
                     "vq60_maildeliverystatus WHERE deliverystatusid=6"),
              "1||0");
}

TEST_F(EnqueueTest, RandomIDsAreNeverReusedAndTheLockIsReleased) {
    Configure({{"random_queue_id", "1"}});
    const unsigned seed = 4711;
    // Reseeding with the same value later replays the same draws, so the enqueue below meets first
    // and then second.
    srand(seed);
    const int first = q().GenerateRandomQueueID();
    const int second = q().GenerateRandomQueueID();
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    ASSERT_NE(first, second);

    // The first draw is taken already: the same sequence must skip it.
    tdb_->Exec("INSERT INTO vq60_krv_queue(id,`to`) VALUES (" + std::to_string(first) + ",'x')");
    // A connection holding LOCK TABLES may not touch any other table; checked
    // on our own connection first, so that a kept lock fails instead of
    // blocking the other connection's queries.
    auto unlocked = [this] { return conn_->Select("SELECT COUNT(*) FROM vq60_users") != nullptr; };
    srand(seed);
    Msg m;
    m.trace = true;
    EXPECT_EQ(Enqueue(m), second);
    ASSERT_NO_THROW(unlocked());
    // The trace header carries the random id.
    EXPECT_NE(QueueFile(second).find(" id " + Hex8(second) + "\r\n"), std::string::npos);
    EXPECT_EQ(Scalar("SELECT `to` FROM vq60_krv_queue WHERE id=" + std::to_string(first)), "x");

    // The insert fails while the table is locked: the lock still goes.
    Core::ResultPtr(conn_->Query(
        "CREATE TRIGGER refuse_boom BEFORE INSERT ON vq60_krv_queue FOR EACH ROW "
        "IF NEW.`from`='boom@example.com' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='boom'; "
        "END IF"));
    m.from = "boom@example.com";
    EXPECT_EQ(Enqueue(m), 0);
    ASSERT_NO_THROW(unlocked());
    // A severity-4 row that carries the server's message text.
    EXPECT_EQ(Logged(4, "Failed to insert queue item%boom"), 1);
    // A second connection waits at most two seconds for a lock, so a lock left behind fails here
    // instead of hanging.
    EXPECT_NO_THROW(tdb_->Exec("SET SESSION lock_wait_timeout=2; "
                               "INSERT INTO vq60_krv_queue(`to`) VALUES ('other connection')"));
    // The hand-inserted row, the enqueued one and this one; the failed enqueue added none.
    EXPECT_EQ(QueueRows(), 3);
    // Only the second entry's queue file exists; the failed enqueue left no file.
    EXPECT_EQ(FilesBelow(queueDir_.path()).size(), 1u);
}

TEST_F(EnqueueTest, SignatureThroughTheRealFilter) {
    // bin/altermime is the path the queue runs; here it points to the installed program.
    ASSERT_EQ(symlink("/usr/bin/altermime", FilterPath().c_str()), 0);
    BaseDir tmp;
    // Temporary signature files go to this private TMPDIR, which is checked empty afterwards.
    setenv("TMPDIR", tmp.path().c_str(), 1);
    // In the SQL text \r\n is an escape, so the stored signature holds a real CR LF between its
    // two lines.
    tdb_->Exec("INSERT INTO vq60_gruppen(id,titel,signatur) VALUES "
               "(50,'Signed','Best regards\\r\\nACME Corp');"
               "INSERT INTO vq60_users(id,email,gruppe) VALUES (42,'u42@example.test',50)");
    Configure({{"outbound_add_signature", "1"}});

    // Larger than a pipe buffer each way: the pump must read while it writes.
    Msg m;
    m.type = 1;
    m.smtpUser = 42;
    m.body.clear();
    // 20000 numbered lines make several hundred kilobytes, far past a 64 KiB Linux pipe buffer.
    for (int i = 0; i < 20000; ++i) m.body += "line " + std::to_string(i) + " of the text\r\n";
    const int id = Enqueue(m);
    ASSERT_GT(id, 0);
    const std::string file = QueueFile(id);
    // The message passes unchanged and the signature follows it: the separator -- , CR LF, the
    // group signature, CR LF.
    const std::string expectedStart = "Subject: Hello\r\n\r\n" + m.body;
    EXPECT_EQ(file.substr(0, expectedStart.size()), expectedStart);
    const std::string tail = "-- \r\nBest regards\r\nACME Corp\r\n";
    ASSERT_GE(file.size(), tail.size());
    EXPECT_EQ(file.substr(file.size() - tail.size()), tail);
    // The stored size is that of the signed file.
    EXPECT_EQ(Scalar("SELECT size FROM vq60_krv_queue WHERE id=" + std::to_string(id)),
              std::to_string(file.size()));
    EXPECT_TRUE(FilesBelow(tmp.path()).empty());
    // No temporary file or directory remains in TMPDIR.
    EXPECT_TRUE(fs::is_empty(tmp.path()));

    // Inbound mail and mail of unauthenticated senders are left alone.
    for (Msg plain : {Msg{.type = 0, .smtpUser = 42}, Msg{.type = 1, .smtpUser = 0}})
        EXPECT_EQ(QueueFile(Enqueue(plain)), "Subject: Hello\r\n\r\nBody line\r\n");
}

TEST_F(EnqueueTest, FilterOutcomes) {
    // Temporary files go to a directory whose name a shell would act on.
    BaseDir tmpBase;
    // The directory name holds a command substitution. If any step ran it through a shell, a file
    // named pwned would appear, which the end of the test checks for.
    const std::string tmp = tmpBase.path() + "/t $(touch pwned); x";
    fs::create_directory(tmp);
    setenv("TMPDIR", tmp.c_str(), 1);
    const std::string record = tmpBase.File("record");
    tdb_->Exec("INSERT INTO vq60_gruppen(id,titel,signatur) VALUES (51,'Empty','');"
               "INSERT INTO vq60_users(id,email,gruppe) VALUES (43,'u43@example.test',51)");
    Configure({{"outbound_add_signature", "1"}});
    // Larger than a pipe buffer: a streaming filter blocks unless we read.
    const std::string big(1 << 20, 'b');
    // The database client library ignores SIGPIPE for the whole process;
    // the enqueuer must not depend on that.
    struct sigaction dfl {}, saved {};
    dfl.sa_handler = SIG_DFL;
    // With SIGPIPE at its default, a write into the pipe a filter closed would end the process.
    // Restore brings back the saved handler when the test leaves by any path.
    sigaction(SIGPIPE, &dfl, &saved);
    struct Restore {
        struct sigaction &saved;
        ~Restore() { sigaction(SIGPIPE, &saved, nullptr); }
    } restore{saved};

    struct Case {
        const char *name;
        const char *script;  // null: no filter program
        std::string body;
        bool signedMail;
        const char *logged;
    } cases[] = {
        {"records its call and signs", "cat; printf 'X-Signed: yes\\r\\n'", big, true, ""},
        {"exits 1", "cat; exit 1", "Body\r\n", false, "altermime failed (exit status 1)"},
        {"writes nothing", "cat >/dev/null", "Body\r\n", false, "altermime failed (no output)"},
        {"stops reading, exits 0 later", "exec 0<&-; sleep 0.2; echo partial", big, false,
         "altermime failed (did not read the whole message)"},
        {"missing", nullptr, "Body\r\n", false, "altermime binary at"},
    };
    // Every case must still enqueue the message. A failing filter only leaves it unsigned and logs
    // why, and a missing one logs the path it looked for.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(FilterPath());
        // The record directory is removed first because the script's mkdir fails if it already
        // exists.
        fs::remove_all(record);
        if (c.script) {
            // The script records its own path and arguments, copies the signature file, notes its
            // path and the modes of the file and its folder, then runs the case's command on the
            // message.
            InstallFilter("#!/bin/sh\n"
                          "rec='" + record + "'\n"
                          "mkdir \"$rec\"\n"
                          "printf '%s\\n' \"$0\" \"$@\" > \"$rec/args\"\n"
                          "for a; do case \"$a\" in --disclaimer=*) sig=${a#--disclaimer=};; "
                          "esac; done\n"
                          "cp \"$sig\" \"$rec/sig\"\n"
                          "echo \"$sig\" > \"$rec/path\"\n"
                          "stat -c %a \"$sig\" \"$(dirname \"$sig\")\" > \"$rec/modes\"\n" +
                          std::string(c.script) + "\n");
        }
        Msg m;
        m.type = 1;
        m.smtpUser = 43;
        m.body = c.body;
        // The stops-reading case closes its input early and exits 0 with partial output; the
        // enqueuer must notice the unread message and keep the original.
        const int id = Enqueue(m);
        ASSERT_GT(id, 0);
        const std::string original = "Subject: Hello\r\n\r\n" + c.body;
        EXPECT_EQ(QueueFile(id), c.signedMail ? original + "X-Signed: yes\r\n" : original);
        if (*c.logged) {
            EXPECT_EQ(Logged(2, c.logged), 1);
        }
        // The signature file is gone in every outcome, success or failure.
        EXPECT_TRUE(fs::is_empty(tmp)) << "signature file left behind";
        if (!c.signedMail) continue;

        // One argument each, no shell; the empty group signature is one LF,
        // in a private file of a private directory.
        std::string sigPath = ReadFile(record + "/path");
        // Drops the newline that echo added.
        sigPath.pop_back();
        // One argument each, in this order, with the filter's own path first: no shell split or
        // joined them.
        EXPECT_EQ(ReadFile(record + "/args"), FilterPath() + "\n--input=-\n--disclaimer=" +
                                                  sigPath + "\n--htmltoo\n");
        EXPECT_EQ(sigPath.rfind(tmp + "/krv-signature.", 0), 0u) << sigPath;
        // An empty group signature is written as a single LF.
        EXPECT_EQ(ReadFile(record + "/sig"), "\n");
        // Mode 600 for the file and 700 for its directory.
        EXPECT_EQ(ReadFile(record + "/modes"), "600\n700\n");
        EXPECT_FALSE(fs::exists(sigPath));
    }
    // Checks both the working directory and the temporary base, so no command substitution ran
    // anywhere.
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(tmpBase.File("pwned")));
}

TEST_F(EnqueueTest, EnvelopeWithLineBreaksIsRefused) {
    struct {
        // The cases are a CR LF in the sender, a bare LF in the recipient and a NUL inside the
        // recipient. The third string is given 18 bytes so that the NUL and the x after it are
        // kept.
        std::string from, to;
    } cases[] = {{"a@example.com\r\nX-Evil: 1", "rcpt@example.org"},
                 {"a@example.com", "rcpt@example.org\n"},
                 {"a@example.com", std::string("rcpt@example.org\0x", 18)}};
    for (const auto &c : cases) {
        Msg m;
        m.from = c.from;
        m.to = c.to;
        m.trace = true;
        EXPECT_EQ(Enqueue(m), 0);
    }
    // No row, no file, and one severity-4 log row per refusal.
    EXPECT_EQ(QueueRows(), 0);
    EXPECT_TRUE(FilesBelow(queueDir_.path()).empty());
    EXPECT_EQ(Logged(4, "Refusing to enqueue message"), 3);
}

// A failure on the way leaves neither a row nor a file.
TEST_F(EnqueueTest, FailedEnqueueLeavesNothing) {
    BaseDir bare;  // a queue directory without its subdirectories
    struct Case {
        const char *name;
        std::map<std::string, std::string> settings;
        std::string queueDir;
        std::string logged;
    } cases[] = {
        {"subdirectories missing", {{"queue_dir", bare.path()}}, bare.path(),
         "Failed to create queue file " + bare.path()},
        {"exception after the insert", {{"vqmta_host", "<unset>"}}, queueDir_.path(),
         "Required configuration value not defined: vqmta_host"},
    };
    // The first case fails when the queue file cannot be made. The second fails after the row is
    // inserted, which must then be removed again. Trace is on because the trace headers name
    // vqmta_host, as TraceHeaders shows.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Configure(c.settings);
        Msg m;
        m.trace = true;
        EXPECT_EQ(Enqueue(m), 0);
        EXPECT_EQ(QueueRows(), 0);
        // Checked against the directory each case used, so not even a temporary file may remain.
        EXPECT_EQ(FilesBelow(c.queueDir), std::vector<std::string>{});
        EXPECT_EQ(Logged(4, c.logged), 1);
    }
}

TEST_F(EnqueueTest, FullDiskLeavesNothing) {
    const std::string tiny = queueDir_.File("tiny");
    fs::create_directory(tiny);
    // Mounting a 64 KiB tmpfs needs privileges; without them the test is skipped.
    if (Shell("mount -t tmpfs -o size=64k tmpfs '" + tiny + "' 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        std::string dir;
        // Unmounts when the test ends, even after a failed assertion.
        ~Unmount() { Shell("umount '" + dir + "'"); }
    } unmount{tiny};
    // Created after mounting, since the mount hides whatever the directory held before.
    MakeSubdirectories(tiny);
    Configure({{"queue_dir", tiny}});

    Msg m;
    // 256 KiB of body cannot fit in 64 KiB, so the write fails part way.
    m.body = std::string(256 * 1024, 'x');
    EXPECT_EQ(Enqueue(m), 0);
    EXPECT_EQ(QueueRows(), 0);
    EXPECT_EQ(FilesBelow(tiny), std::vector<std::string>{});  // no temporary either
    // The log row names the tiny directory's path.
    EXPECT_EQ(Logged(4, "Failed to write queue file " + tiny), 1);

    // The same directory takes a message that fits.
    EXPECT_GT(Enqueue({}), 0);
    // A small message still fits afterwards, so the failed write gave its space back.
    EXPECT_EQ(FilesBelow(tiny).size(), 1u);
}

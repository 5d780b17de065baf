// Local delivery through the webmail's delivery script: messages filed by
// the stand-in script (webmail-standin/) in both modes, one kept script for
// several messages, every failure text, and the safety of the script's
// argument vector and output pipe.  Failure paths use small fake scripts
// given as php_path; they receive the script path and the arguments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "store/lodestore_client.h"
#include "harness.h"
#include "queue/inbound_process.h"
#include "storage_node.h"
#include "testdb.h"

using namespace krvtest;

namespace {

const std::string kStandIn = std::string(KRV_SOURCE_DIR) + "/webmail-standin/";

// The result of one Deliver call, filled either from MSGQueueResult on success or from the
// DeliveryException on failure.
struct Outcome {
    bool delivered = false;
    std::string text;  // status_info, or "<source>: <message>"
    // Stays -1 only if neither path sets it. Both paths in Deliver always fill it.
    int status = -1;
    // The enhanced status code from the exception. It is empty after a successful delivery.
    std::string code;
};

// Reads the whole file as bytes, so NULs and CRLFs survive. A missing file reads as an empty
// string, which the failure test relies on when no pid was recorded.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The arguments a fake script recorded, one per NUL-terminated piece.
std::vector<std::string> SplitNul(const std::string &text) {
    std::vector<std::string> parts;
    size_t start = 0, end;
    while ((end = text.find('\0', start)) != std::string::npos) {
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// kill with signal 0 only probes the process. ESRCH means no such process exists. pid must be
// positive, because 0 or a negative value would address process groups.
bool ProcessGone(pid_t pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

// Each test gets its own database, temporary directory and configuration. Tests see them through
// the globals cfg, db and utils, which TearDown clears.
class InboundDeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        tdb_ = std::make_unique<TestDatabase>("inbound");
        // Points the mail data folder at this test's directory so stored files land under dir_.
        tdb_->Exec("DROP TABLE vq60_blobstate; UPDATE vq60_prefs SET datafolder='" + Data() + "'");
        ASSERT_EQ(Shell("mkdir -p '" + Data() + "'"), 0);
        // pipe.ini carries the test database's socket, user, password and name. KRV_PIPE_CONFIG,
        // set next, names the file.
        dir_.WriteFile("pipe.ini", "db_socket = \"" + tdb_->socket + "\"\ndb_user = " + tdb_->user +
                                       "\ndb_password = \"" + tdb_->password +
                                       "\"\ndb_name = " + tdb_->name + "\n");
        setenv("KRV_PIPE_CONFIG", dir_.File("pipe.ini").c_str(), 1);
        conn_ = std::make_unique<Core::MySQL_DB>("localhost", tdb_->user.c_str(),
                                                 tdb_->password.c_str(), tdb_->name.c_str(),
                                                 tdb_->socket.c_str(), true);
        // Configure runs before the globals below are set, so cfg and the pool exist before db and
        // utils.
        Configure({});
        db = conn_.get();
        u_.SetMySQLConnection(conn_.get());
        utils = &u_;
    }
    void TearDown() override {
        // The existing comment explains why this reset comes first.
        pool_.reset();  // ends kept scripts while the database still exists
        unsetenv("KRV_PIPE_CONFIG");
        cfg = nullptr;
        db = nullptr;
        utils = nullptr;
    }

    // The trailing slash matters: the path is used as datafolder both in the database prefs and in
    // the configuration.
    std::string Data() const { return dir_.File("data/"); }

    // A fresh configuration: `settings` over the defaults (the stand-in,
    // per-message mode, a generous timeout).
    void Configure(std::map<std::string, std::string> settings) {
        // Per-message mode and a 30 s timeout are the baseline. Tests override only what they
        // exercise.
        std::map<std::string, std::string> defaults = {
            {"php_path", "/usr/bin/php"}, {"selffolder", kStandIn},
            {"queue_timeout", "30"},      {"inbound_reuse_process", "0"},
            {"datafolder", Data()},       {"structstorage", "no"},
            {"enable_blobstorage", "0"},  {"loglevel", "0"}};
        // merge moves over only keys that settings lacks, so the caller's values win. For example,
        // {"queue_timeout","1"} keeps 1, and the default 30 stays behind in defaults.
        settings.merge(defaults);
        // The configuration is rebuilt from empty on every call, so nothing from an earlier
        // Configure leaks into the next case.
        config_.reset(Core::MakeEmptyConfig());
        for (const auto &[key, value] : settings) config_->Add(key, value);
        cfg = config_.get();
        // Replacing the pool destroys the previous one, so a script kept under one configuration
        // is never handed out under the next.
        pool_ = std::make_unique<InboundProcessPool>();
    }

    // An executable fake delivery program (used as php_path).
    std::string Fake(const std::string &name, const std::string &body) {
        // The fake runs through /bin/sh. As php_path it receives the script path and the arguments
        // in "$@".
        dir_.WriteFile(name, "#!/bin/sh\n" + body + "\n");
        // The execute bits are needed because the path is started directly as the program.
        chmod(dir_.File(name).c_str(), 0755);
        return dir_.File(name);
    }

    std::string QueueFile(const std::string &message) {
        // The counter gives each delivery its own file, so a later case cannot read an earlier
        // message.
        std::string name = "queue/" + std::to_string(++queueFiles_);
        dir_.WriteFile(name, message);
        return dir_.File(name);
    }

    // The sender and recipient defaults make a plain local delivery to user 1.
    Outcome Deliver(const std::string &queueFile, const std::string &from = "sender@remote.test",
                    const std::string &to = "user@example.test") {
        MSGQueueItem item;
        item.from = from;
        item.to = to;
        MSGQueueResult result(&item);
        try {
            // Success fills status_info and delivered_to, and text joins them with " / " as
            // kDelivered expects. Failure throws, and the exception's source and message become
            // the text.
            DeliverInbound(*pool_, queueFile, &item, &result);
            return {true, result.status_info + " / " + result.delivered_to, result.status, ""};
        } catch (const DeliveryException &e) {
            return {false, e.source + ": " + e.message, e.status, e.status_code};
        }
    }

    std::string Scalar(const std::string &sql) { return tdb_->Scalar(sql); }

    // Reads a stored message back through the server's own reader. "(none)" can never equal a test
    // message, so a missing message fails the comparison.
    std::string Stored(int mailId) {
        FILE *fp = u_.GetMessageFP(mailId, 0, nullptr);
        if (!fp) return "(none)";
        std::string text;
        char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, fp)) > 0) text.append(buffer, n);
        fclose(fp);
        return text;
    }

    // The temporary directory holding the data folder, queue files, fakes and their records.
    BaseDir dir_;
    Core::Utils u_;
    std::unique_ptr<TestDatabase> tdb_;
    std::unique_ptr<Core::MySQL_DB> conn_;
    std::unique_ptr<Core::Config> config_;
    std::unique_ptr<InboundProcessPool> pool_;
    // Counts queue files written, so names run queue/1, queue/2 and so on.
    int queueFiles_ = 0;
};

// The success text as Deliver formats it: status_info, " / ", delivered_to.
const char *const kDelivered = "Delivered to Velquist pipe. / local user";

// A message whose lines test the transfer: "." alone, leading dots, a NUL
// byte, a "." at the start of the third 4095-byte piece in the middle of a
// long line, and no line break at the very end.
std::string TrickyMessage(size_t bodyBytes) {
    // The Subject is an encoded word folded onto a second line. The header ends with an empty CRLF
    // line, and the Date carries a +0200 offset.
    std::string m =
        "From: Alice <alice@remote.test>\r\nTo: user@example.test\r\nCc: carol@remote.test\r\n"
        "Subject: =?ISO-8859-1?Q?Gr=FC=DFe?= from\r\n Alice\r\n"
        "Date: Tue, 01 Apr 2025 10:00:00 +0200\r\nMessage-ID: <m1@remote.test>\r\n\r\n";
    // Pads with 'x' so that ".mid-line" starts at byte 8190, the first byte of the third 4095-byte
    // piece. The header must stay shorter than 8190 bytes or the subtraction wraps.
    m += std::string(2 * 4095 - m.size(), 'x') + ".mid-line\r\n";
    // A lone "." line, a doubled dot, a leading dot and an embedded NUL. These are the bytes that
    // dot-stuffing or C-string handling would alter.
    m += ".\r\n..two\r\n.lead\r\nnul:" + std::string(1, '\0') + ":end\r\n";
    while (m.size() < bodyBytes) m += "line of text, line of text, line of text\r\n";
    // The loop above grows the whole message, header included, in 42-byte lines to at least
    // bodyBytes. The final "." has no line break after it.
    return m + ".";
}

}  // namespace

TEST_F(InboundDeliveryTest, FilesMessagesByteIdenticalInBothModes) {
    // Each message size is delivered in both modes. Only the large size is expected to be stored
    // with body='file'.
    struct {
        const char *mode;
        size_t size;
        const char *body;  // "file" or the message itself
    } cases[] = {{"0", 9000, nullptr},    {"1", 9000, nullptr},
                 {"0", 1100000, "file"},  {"1", 1100000, "file"}};
    // The database persists across the cases, so mail ids, the quota and the mailbox generation
    // accumulate over all four deliveries.
    int expectedId = 0, generation = 0;
    long long space = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("keep-alive ") + c.mode + ", " + std::to_string(c.size));
        // Each case gets a fresh configuration and pool, so keep-alive mode 1 starts its own
        // script.
        Configure({{"inbound_reuse_process", c.mode}});
        const std::string message = TrickyMessage(c.size);
        // Taken before delivery, so the fetched column can be checked as no earlier than this
        // moment.
        time_t before = time(nullptr);
        Outcome o = Deliver(QueueFile(message));
        ASSERT_TRUE(o.delivered) << o.text;
        EXPECT_EQ(o.text, kDelivered);
        EXPECT_EQ(o.status, 0);

        const std::string id = std::to_string(++expectedId);
        const std::string where = " FROM vq60_mails WHERE id=" + id;
        // The stored message must equal the queue file byte for byte, including the NUL, the dot
        // lines and the final "." without a line break.
        EXPECT_EQ(Stored(expectedId), message);
        EXPECT_EQ(Scalar("SELECT body='file'" + where), c.body ? "1" : "0");
        // Checks user 1, folder 0 and flags 1, the full size, From/To/Cc, the Message-ID, and
        // datum as the Date header in Unix time with its +0200 offset applied.
        EXPECT_EQ(Scalar("SELECT CONCAT_WS('|',userid,folder,flags,size,von,an,cc,msg_id,datum)" +
                         where),
                  "1|0|1|" + std::to_string(message.size()) +
                      "|Alice <alice@remote.test>|user@example.test|carol@remote.test"
                      "|<m1@remote.test>|1743494400");
        // Compared in hex because the stored subject holds the 8-bit bytes decoded from the
        // encoded word, with its folded line joined.
        EXPECT_EQ(Scalar("SELECT HEX(betreff)" + where), "4772FCDF652066726F6D20416C696365");
        EXPECT_GE(std::stol(Scalar("SELECT fetched" + where)), before);
        // Each delivered mail gets exactly one IMAP UID row.
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vq60_krv_imapuid WHERE mailid=" + id), "1");
        space += static_cast<long long>(message.size());
        // mailspace_used sums the sizes of all messages so far, and mailbox_generation rises by
        // one per delivery.
        EXPECT_EQ(Scalar("SELECT CONCAT(mailspace_used,'|',mailbox_generation) FROM vq60_users "
                         "WHERE id=1"),
                  std::to_string(space) + "|" + std::to_string(++generation));
    }
}

// A user on a storage node gets the message on the node, byte for byte,
// through the server's own reader.  A node that refuses the user's
// database or drops the connection fails the delivery temporarily and
// leaves nothing half-filed: the retry files the message once.
TEST_F(InboundDeliveryTest, NodeUsersAreFiledOnTheNodeAndNodeFaultsAreRetried) {
    StorageNode node("127.0.16.4", "delivery-token");
    // Registers the node as id 2 and moves user 1 onto it, so delivery must go to the node rather
    // than the central vq60_mails.
    tdb_->Exec(node.Registration(2) + "; UPDATE vq60_users SET storage_node=2 WHERE id=1");
    const std::string message = TrickyMessage(70000);
    for (const char *mode : {"0", "1"}) {
        SCOPED_TRACE(std::string("keep-alive ") + mode);
        Configure({{"inbound_reuse_process", mode}, {"enable_lodestore", "1"}});
        // Both faults must give a temporary failure (status 2, 4.3.0) in both modes.
        for (const char *fault : {"refuse-open", "drop"}) {
            node.SetFault(fault);
            Outcome o = Deliver(QueueFile(message));
            EXPECT_FALSE(o.delivered) << fault;
            EXPECT_EQ(o.status, 2) << fault;
            EXPECT_EQ(o.code, "4.3.0") << fault;
        }
        // With the fault cleared, exactly one delivery per mode succeeds, so the node ends up
        // holding two messages.
        node.SetFault("");
        Outcome o = Deliver(QueueFile(message));
        ASSERT_TRUE(o.delivered) << o.text;
    }
    // Ids 1 and 2 show the four failed attempts left no index rows behind.
    EXPECT_EQ(node.Scalar(1, "SELECT GROUP_CONCAT(id) || '|' || MIN(folder) || '|' || MIN(flags) FROM [mailindex]"),
              "1,2|0|1");
    EXPECT_EQ(node.Scalar(1, "SELECT COUNT(*) FROM [maildata]"), "2");
    std::unique_ptr<Core::LodestoreClient> client = Core::LodestoreClient::ConnectToUserStorageNode(1);
    ASSERT_TRUE(client);
    for (int id : {1, 2}) {
        // The second argument 1 and the node client make the reader fetch from the node, not from
        // local storage.
        FILE *fp = u_.GetMessageFP(id, 1, client.get());
        ASSERT_TRUE(fp);
        // The buffer is 10 bytes longer than the message, so any extra stored bytes would show up
        // as a mismatch.
        std::string text(message.size() + 10, '\0');
        text.resize(fread(text.data(), 1, text.size(), fp));
        fclose(fp);
        EXPECT_EQ(text, message) << id;
    }
    // Nothing was filed centrally for a node user, not even by the failed attempts.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vq60_mails"), "0");
    // Quota and generation count only the two successful deliveries. The failures added nothing.
    EXPECT_EQ(Scalar("SELECT CONCAT(mailspace_used,'|',mailbox_generation) FROM vq60_users WHERE id=1"),
              std::to_string(2 * message.size()) + "|2");
}

TEST_F(InboundDeliveryTest, KeepAliveUsesOneScriptUntilItDies) {
    Configure({{"inbound_reuse_process", "1"}});
    // Borrows the idle process only to read its pid, then returns it, so the idle count stays 1
    // between deliveries.
    auto keptPid = [&] {
        std::unique_ptr<InboundProcess> p = pool_->getInboundProcess();
        pid_t pid = p->scriptPid();
        EXPECT_TRUE(p->keepAlive());
        pool_->putBackInboundProcess(std::move(p));
        return pid;
    };

    ASSERT_TRUE(Deliver(QueueFile("Subject: one\r\n\r\nfirst\r\n")).delivered);
    // After a keep-alive delivery the script goes back to the pool instead of ending.
    EXPECT_EQ(pool_->idleCount(), 1u);
    pid_t first = keptPid();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(Deliver(QueueFile("Subject: two\r\n\r\nsecond\r\n")).delivered);
    EXPECT_EQ(pool_->idleCount(), 1u);
    // The second delivery ran through the same script process as the first.
    EXPECT_EQ(keptPid(), first);
    EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(betreff ORDER BY id) FROM vq60_mails"), "one,two");

    // A kept script that died meanwhile is replaced at the next delivery.
    ASSERT_EQ(kill(first, SIGKILL), 0);
    // The pool holds a script that was killed meanwhile, yet this delivery must succeed by
    // starting a new one.
    Outcome o = Deliver(QueueFile("Subject: three\r\n\r\nthird\r\n"));
    ASSERT_TRUE(o.delivered) << o.text;
    pid_t replacement = keptPid();
    EXPECT_GT(replacement, 0);
    EXPECT_NE(replacement, first);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vq60_mails"), "3");

    // The pool's end ends the kept script.
    pool_.reset();
    // Destroying the pool must terminate its idle script, not just drop its handle.
    EXPECT_TRUE(ProcessGone(replacement));
}

TEST_F(InboundDeliveryTest, FailuresAreTemporaryWithTheirTexts) {
    // Keep-alive fakes answer RCPT TO, DATA and the end of data with the
    // given lines (reading the message up to the "." line first).
    auto keepAliveFake = [&](const std::string &rcpt, const std::string &data,
                             const std::string &end) {
        // The file name embeds the three replies, so each combination is its own fake. It writes
        // its pid so the test can check the script was ended. It answers one line per command,
        // then skips message lines up to ".\r".
        return Fake("ka-" + rcpt + data + end,
                    "echo $$ > '" + dir_.File("fake.pid") + "'\n"
                    "read -r l; printf '%s\\r\\n' '" + rcpt + "'\n"
                    "read -r l; printf '%s\\r\\n' '" + data + "'\n"
                    "while read -r l; do [ \"$l\" = \"$(printf '.\\r')\" ] && break; done\n"
                    "printf '%s\\r\\n' '" + end + "'\ncat > /dev/null");
    };
    // Reads the whole message, then exits with status 1.
    const std::string exit1 = Fake("exit1", "cat > /dev/null; exit 1");
    // Kills itself with SIGKILL, which counts as an abnormal exit rather than an error code.
    const std::string killed = Fake("killed", "cat > /dev/null; kill -KILL $$");
    // exec makes sleep the script process, so with a 1 s timeout the end comes from SIGTERM.
    const std::string hangs = Fake("hangs", "exec sleep 30");
    // TERM is ignored, so the 1 s timeout must escalate to SIGKILL.
    const std::string stubborn = Fake("stubborn", "trap '' TERM; exec sleep 30");
    // Records its pid and exits without answering, so the RCPT TO reply never arrives.
    const std::string quits = Fake("quits", "echo $$ > '" + dir_.File("fake.pid") + "'");

    // An empty phpPath cannot be started in either mode. The reply "25" is too short to count as a
    // success.
    struct {
        const char *keepAlive;
        std::string phpPath;
        const char *queueTimeout;
        std::string text;
    } cases[] = {
        {"0", exit1, "30", "Inbound pipe: Got error exit code from Velquist pipe."},
        {"0", killed, "30", "Inbound pipe: Velquist pipe exited abnormally."},
        {"0", hangs, "1",
         "Inbound pipe: Timeout while waiting for Velquist pipe to finish - sent SIGTERM."},
        {"0", stubborn, "1",
         "Inbound pipe: Timeout while waiting for Velquist pipe to finish - sent SIGKILL."},
        {"0", "", "30", "Inbound pipe: Failed to create pipe process (keep-alive: 0)."},
        {"1", "", "30", "Inbound pipe: Failed to create pipe process (keep-alive: 1)."},
        {"1", keepAliveFake("550 5.1.1 unknown", "354", "250"), "30",
         "Inbound pipe: Velquist pipe RCPT TO command failed (keep-alive: 1)."},
        {"1", keepAliveFake("25", "354", "250"), "30",
         "Inbound pipe: Velquist pipe RCPT TO command failed (keep-alive: 1)."},
        {"1", quits, "30", "Inbound pipe: Velquist pipe RCPT TO command failed (keep-alive: 1)."},
        {"1", keepAliveFake("250", "250", "250"), "30",
         "Inbound pipe: Velquist pipe DATA command failed (keep-alive: 1)."},
        {"1", keepAliveFake("250", "354", "452 4.2.2 full"), "30",
         "Inbound pipe: Velquist pipe rejected message data (keep-alive: 1)."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text + " via '" + c.phpPath + "'");
        Configure({{"inbound_reuse_process", c.keepAlive},
                   {"php_path", c.phpPath},
                   {"queue_timeout", c.queueTimeout}});
        // Removing the pid file prevents a stale pid from an earlier case being checked. Fakes
        // that record nothing leave ReadFile empty, and the check is skipped.
        unlink(dir_.File("fake.pid").c_str());
        Outcome o = Deliver(QueueFile("Subject: x\r\n\r\nbody\r\n"));
        EXPECT_FALSE(o.delivered);
        EXPECT_EQ(o.text, c.text);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.code, "4.3.0");
        // A failed object is never reused, and its script is ended.
        EXPECT_EQ(pool_->idleCount(), 0u);
        // A recorded pid must belong to a process that no longer exists: a failed script is ended,
        // not left idle.
        std::string pid = ReadFile(dir_.File("fake.pid"));
        if (!pid.empty()) {
            EXPECT_TRUE(ProcessGone(std::stoi(pid)));
        }
    }

    // A missing queue file fails before any script runs, with a temporary status.
    Outcome missing = Deliver(dir_.File("queue/missing"));
    EXPECT_EQ(missing.text, "ProcessInbound: Failed to open queue message file.");
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.code, "4.3.0");
    // None of the failures above left a mail row.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vq60_mails"), "0");
}

TEST_F(InboundDeliveryTest, AddressesReachTheScriptAsSingleArguments) {
    const std::string args = dir_.File("args"), input = dir_.File("input");
    // The fake writes each argument followed by a NUL, then copies standard input to the input
    // file, so quotes, blanks and empty arguments can be compared exactly.
    Configure({{"php_path", Fake("record", "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" +
                                               args + "'\ncat > '" + input + "'")}});
    // This file would appear only if a shell interpreted an address.
    const std::string pwned = dir_.File("pwned");
    const std::string message = "Subject: dots\r\n\r\n.\r\n..x\r\n.y\r\n";
    // The addresses carry quotes, command substitution, shell separators, option-like words and an
    // empty sender. Each must arrive unchanged as one argument.
    struct {
        std::string from, to;
    } cases[] = {
        {"a\"b'c@remote.test", "user\"'@example.test"},
        {"$(touch " + pwned + ")@remote.test", "`touch " + pwned + "`@example.test"},
        {"x;touch " + pwned + ";@remote.test", "u|touch " + pwned + "&@example.test"},
        {"-oQ/tmp", "--keep-alive"},
        {"--keep-alive", "--"},
        {"", "-"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        Outcome o = Deliver(QueueFile(message), c.from, c.to);
        EXPECT_TRUE(o.delivered) << o.text;
        // The argument vector is fixed: script path, --timeout=30 from queue_timeout, the sender,
        // "--", then the recipient. That places "-" and "--keep-alive" recipients after "--".
        EXPECT_EQ(SplitNul(ReadFile(args)),
                  (std::vector<std::string>{kStandIn + "interface/pipe.php", "--timeout=30", c.from,
                                            "--", c.to}));
        EXPECT_EQ(ReadFile(input), message);  // per message: no dot-stuffing
        EXPECT_NE(access(pwned.c_str(), F_OK), 0);
    }
}

TEST_F(InboundDeliveryTest, StandInResolvesRecipientsWhateverTheirCharacters) {
    // User 2's address is full of shell and SQL quoting characters. User 3 is marked for deletion.
    // The two aliases of user 1 differ only in type, and the team address belongs to a workgroup,
    // not a user.
    tdb_->Exec(
        "INSERT INTO vq60_users(id,email,gruppe) VALUES (2,'o''b\"r$(id)`id`;x@example.test',1),"
        "(3,'gone@example.test',1);"
        "UPDATE vq60_users SET gesperrt='delete' WHERE id=3;"
        "INSERT INTO vq60_aliase(user,email,type) VALUES (1,'alias@example.test',2),"
        "(1,'sendonly@example.test',4);"
        "INSERT INTO vq60_workgroups(id,titel,email) VALUES (7,'Team','team@example.test')");
    struct {
        const char *keepAlive;
        std::string from, to;
        int user;  // 0: refused
    } cases[] = {
        {"0", "-f evil@remote.test", "o'b\"r$(id)`id`;x@example.test", 2},
        {"1", "--keep-alive", "o'b\"r$(id)`id`;x@example.test", 2},
        {"0", "--", "alias@example.test", 1},
        {"1", "", "alias@example.test", 1},
        {"0", "a@remote.test", "sendonly@example.test", 0},
        {"0", "a@remote.test", "gone@example.test", 0},
        {"0", "a@remote.test", "team@example.test", 0},
        {"1", "a@remote.test", "team@example.test", 0},
    };
    int stored = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("keep-alive ") + c.keepAlive + ": " + c.to);
        Configure({{"inbound_reuse_process", c.keepAlive}});
        Outcome o = Deliver(QueueFile("Subject: hi\r\n\r\nhello\r\n"), c.from, c.to);
        EXPECT_EQ(o.delivered, c.user != 0) << o.text;
        // A refused recipient fails at RCPT TO when the script is kept, and as an error exit per
        // message.
        if (c.user == 0) {
            EXPECT_EQ(o.text, *c.keepAlive == '1'
                                  ? "Inbound pipe: Velquist pipe RCPT TO command failed (keep-alive: 1)."
                                  : "Inbound pipe: Got error exit code from Velquist pipe.");
            continue;
        }
        // Mail ids count only accepted deliveries, so each accepted case checks the next id's
        // owner.
        EXPECT_EQ(Scalar("SELECT userid FROM vq60_mails WHERE id=" + std::to_string(++stored)),
                  std::to_string(c.user));
    }
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vq60_mails"), std::to_string(stored));
}

TEST_F(InboundDeliveryTest, LineBreaksInTheEnvelopeFailPermanentlyBeforeAnyScriptRuns) {
    // The marking fake creates this file when it starts, so its absence proves no script ran.
    const std::string ran = dir_.File("ran");
    struct {
        const char *keepAlive;
        std::string from, to;
    } cases[] = {
        {"0", "a@remote.test", "user@example.test\r\nRCPT TO:<alias@example.test"},
        {"1", "a@remote.test", "user@example.test>\r\nRCPT TO:<alias@example.test"},
        {"0", "a@remote.test\n", "user@example.test"},
        {"1", "a\r@remote.test", "user@example.test"},
        {"0", "a@remote.test", std::string("user@example.test\0x", 19)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("keep-alive ") + c.keepAlive + ": " + c.from + " -> " + c.to);
        Configure({{"inbound_reuse_process", c.keepAlive},
                   {"php_path", Fake("marking", "touch '" + ran + "'\nexec /usr/bin/php \"$@\"")}});
        Outcome o = Deliver(QueueFile("Subject: hi\r\n\r\nhello\r\n"), c.from, c.to);
        EXPECT_FALSE(o.delivered);
        EXPECT_EQ(o.text, "ProcessInbound: Invalid character in envelope address.");
        // Status 3 with 5.1.7 is the permanent answer, unlike the temporary status 2 of every
        // other failure.
        EXPECT_EQ(o.status, 3);
        EXPECT_EQ(o.code, "5.1.7");
        EXPECT_NE(access(ran.c_str(), F_OK), 0) << "the delivery script was started";
    }
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM vq60_mails"), "0");
}

TEST_F(InboundDeliveryTest, TalkativeScriptIsDrainedNotKilled) {
    // Writes 1 MB to standard output, half before and half after reading the
    // message.  Undrained, it would block on its full pipe until the 2 s
    // close timeout ended it with SIGTERM, even after it had taken the
    // message (the message is small, so that writing it never blocks).
    const std::string input = dir_.File("input");
    // A 1 s queue timeout together with 1 MB of output means that any wait on a full output pipe
    // would end in a timeout instead of a delivery.
    Configure({{"queue_timeout", "1"},
               {"php_path", Fake("talker", "head -c 524288 /dev/zero\ncat > '" + input +
                                               "'\nhead -c 524288 /dev/zero")}});
    const std::string message = "Subject: big\r\n\r\n" + std::string(4000, 'b');
    Outcome o = Deliver(QueueFile(message));
    EXPECT_TRUE(o.delivered) << o.text;
    // The script received the whole message even though it wrote half a megabyte before reading
    // any of it.
    EXPECT_EQ(ReadFile(input), message);
}

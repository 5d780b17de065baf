// The outbound routes without a network peer: the choice of route by
// outbound_target and by delivery rules, the refusals made before anything
// is sent (recipient without "@", a recipient of a local domain, an
// envelope address with a line break, unknown targets), the sendmail
// route with stand-in programs that record their arguments and input, and
// the relay route against scripted SMTP servers (tests/support/smtp_peer.py).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "harness.h"
#include "queue/delivery_rules.h"
#include "queue/msgqueue.h"
#include "smtp_peer.h"
#include "testdb.h"

using namespace krvtest;

namespace {

// Collects what one delivery attempt left behind; Attempt fills status, text and code either from
// the result or from a DeliveryException, and the delivered-to and abuse fields from the result in
// both cases.
struct Outcome {
    int status = -1;
    std::string text;  // status_info as the worker records it
    std::string code;
    std::string deliveredTo;
    int abuseType = 0;
    std::string abuseText;
};

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool FileExists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> SplitNul(const std::string &text) {
    std::vector<std::string> parts;
    size_t start = 0, end;
    while ((end = text.find('\0', start)) != std::string::npos) {
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

class OutboundRoutesTest : public ::testing::Test {
protected:
    // The queue directory and its sixteen subdirectories, one per hex digit, are made before the
    // queue object exists. The globals cfg, db and utils are all set before MSGQueue is built.
    // RefreshLocalDomains then runs once, so example.test from the default settings counts as
    // local in the refusal cases.
    void SetUp() override {
        mkdir(dir_.File("queue").c_str(), 0755);
        for (char c : std::string("0123456789ABCDEF")) mkdir(dir_.File(std::string("queue/") + c).c_str(), 0755);
        tdb_ = std::make_unique<TestDatabase>("outbound");
        conn_ = std::make_unique<Core::MySQL_DB>("localhost", tdb_->user.c_str(), tdb_->password.c_str(),
                                                 tdb_->name.c_str(), tdb_->socket.c_str(), true);
        Configure({});
        db = conn_.get();
        u_.SetMySQLConnection(conn_.get());
        utils = &u_;
        queue_ = std::make_unique<MSGQueue>();
        queue_->RefreshLocalDomains();
    }
    // The queue is released first, while the globals still point at live objects. The globals are
    // then cleared so that nothing outside the fixture keeps pointers to objects that are
    // destroyed with it.
    void TearDown() override {
        queue_.reset();
        cfg = nullptr;
        db = nullptr;
        utils = nullptr;
    }

    void Configure(const std::map<std::string, std::string> &overrides) {
        std::map<std::string, std::string> settings = {
            {"loglevel", "0"},
            {"queue_dir", dir_.File("queue")},
            {"vqmta_host", "mx.example.test"},
            {"domains", "example.test"},
            {"user_alias_domains", "0"},
            {"outbound_target", "0"},
            {"outbound_sendmail_path", Sendmail("sendmail", "")},
            {"outbound_smtp_relay_host", "127.0.4.9"},
            {"outbound_smtp_relay_port", "25"},
            {"outbound_smtp_relay_auth", "0"},
            {"outbound_smtp_relay_user", ""},
            {"outbound_smtp_relay_pass", ""},
            {"outbound_smtp_usetls", "0"},
            {"outbound_smtp_usedane", "0"},
            {"outbound_smtp_usednssec", "0"},
            {"queue_timeout", "5"},
            {"grey_enabled", "0"},
        };
        // An override replaces the default of the same key; a key that is not among the defaults
        // is added.
        for (const auto &[key, value] : overrides) settings[key] = value;
        config_.reset(Core::MakeEmptyConfig());
        for (const auto &[key, value] : settings) config_->Add(key, value);
        // The global now points at the new configuration; the previous one was freed by the reset
        // above.
        cfg = config_.get();
    }

    // A stand-in sendmail: records its arguments (NUL-separated) in
    // <name>.args and its input in <name>.in, then runs `tail`.
    std::string Sendmail(const std::string &name, const std::string &tail) {
        // The script writes "$0" and then each argument, each followed by a NUL, into <name>.args.
        // It copies its whole input into <name>.in and then runs the tail. Neither file exists
        // until the program actually runs, which lets the tests check that a refused entry never
        // reached it.
        const std::string path = dir_.File(name);
        dir_.WriteFile(name, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\"; done > '" + path +
                                 ".args'\ncat > '" + path + ".in'\n" + tail + "\n");
        // Must be executable, or the delivery would fail like the missing-program case.
        chmod(path.c_str(), 0755);
        return path;
    }

    // A queue entry with this message in its queue file.
    MSGQueueItem Entry(const std::string &from, const std::string &to, const std::string &message) {
        // Ids count up from 1 within each test, so every entry gets its own queue file.
        MSGQueueItem item;
        item.id = ++lastId_;
        item.type = 1;
        item.from = from;
        item.to = to;
        const size_t at = to.find('@');
        // A recipient without "@" gets an empty domain, as in the "postmaster" refusal case.
        item.to_domain = at == std::string::npos ? "" : to.substr(at + 1);
        item.size = static_cast<int>(message.size());
        // An empty message still creates an empty queue file. The failure case removes that file
        // itself. EXPECT_TRUE below reports a write that failed.
        std::ofstream file(queue_->QueueFileNameStr(item.id), std::ios::binary);
        file << message;
        EXPECT_TRUE(file.good());
        return item;
    }

    // One attempt, recorded the way the worker records it.
    Outcome Attempt(MSGQueueItem &item, const std::function<void(MSGQueueItem *, MSGQueueResult *)> &route) {
        // The code is only ever taken from a DeliveryException, so a success leaves it empty. Any
        // other exception type escapes and fails the test.
        MSGQueueResult result(&item);
        Outcome o;
        try {
            route(&item, &result);
            o.status = result.status;
            o.text = result.status_info;
        } catch (const DeliveryException &e) {
            o.status = e.status;
            // The text is "source: message"; a source is, for example, a recipient address, a
            // function name or a relay host.
            o.text = e.source.empty() ? e.message : e.source + ": " + e.message;
            o.code = e.status_code;
        }
        // These fields are read from the result even after an exception, because a refusal can
        // still record abuse data there.
        o.deliveredTo = result.delivered_to;
        o.abuseType = result.abuse_type;
        o.abuseText = result.abuse_text;
        return o;
    }
    Outcome Outbound(MSGQueueItem item) {
        return Attempt(item, [&](MSGQueueItem *i, MSGQueueResult *r) { queue_->ProcessOutbound(i, r); });
    }
    // The rule matches on the entry's own recipient, so it always applies. The param is a program
    // path for the sendmail target and "[user:pass@]host:port" for the relay target.
    Outcome Rule(int target, const std::string &param, MSGQueueItem item) {
        DeliveryRule rule(1, 0, DeliveryRule::kSubjectRecipient, item.to, target, param, 0);
        return Attempt(item, [&](MSGQueueItem *i, MSGQueueResult *r) { queue_->ProcessRule(rule, i, r); });
    }

    BaseDir dir_;
    Core::Utils u_;
    std::unique_ptr<TestDatabase> tdb_;
    std::unique_ptr<Core::MySQL_DB> conn_;
    std::unique_ptr<Core::Config> config_;
    std::unique_ptr<MSGQueue> queue_;
    int lastId_ = 0;
};

TEST_F(OutboundRoutesTest, RefusalsBeforeAnythingIsSent) {
    // A CR inside the recipient must be refused by whichever route is configured.
    const std::string cr = "rcpt\r@remote.test";
    struct Case {
        const char *name;
        std::string target, to;
        int status;
        std::string text, code;
        int abuseType;
        std::string abuseText;
    } cases[] = {
        {"no @", "2", "postmaster", 3, "postmaster: Invalid mail recipient.", "5.1.3", 0, ""},
        {"local domain", "2", "ghost@example.test", 3,
         "ghost@example.test: Mailbox does not exist at local domain example.test.", "5.1.1", 4,
         "Mailbox ghost@example.test does not exist at local domain example.test"},
        {"local domain, any route", "0", "ghost@example.test", 3,
         "ghost@example.test: Mailbox does not exist at local domain example.test.", "5.1.1", 4,
         "Mailbox ghost@example.test does not exist at local domain example.test"},
        {"unknown target", "7", "rcpt@remote.test", 2, "ProcessOutbound: Unknown outbound target.", "4.3.5", 0, ""},
        {"CR, sendmail", "0", cr, 3, "DeliverOutboundToSendmail: Invalid character in envelope address.", "5.1.7",
         0, ""},
        {"CR, relay", "1", cr, 3, "DeliverOutboundToSMTPRelay: Invalid character in envelope address.", "5.1.7",
         0, ""},
        {"CR, MX", "2", cr, 3, "DeliverOutbound: Invalid character in envelope address.", "5.1.7", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reconfigures only the target, so every other setting is back at its default.
        Configure({{"outbound_target", c.target}});
        Outcome o = Outbound(Entry("sender@remote.test", c.to, "Subject: x\r\n\r\nbody\r\n"));
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.text, c.text);
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(o.abuseType, c.abuseType);
        EXPECT_EQ(o.abuseText, c.abuseText);
    }
    // The sendmail stand-in never ran: nothing of those entries left.
    EXPECT_FALSE(FileExists(dir_.File("sendmail.args")));

    // A sender with a line break is refused the same way, by rules too.
    Outcome o = Rule(DeliveryRule::kTargetSendmail, Sendmail("rulesendmail", ""),
                     Entry("evil\n@remote.test", "rcpt@remote.test", "x\r\n"));
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.code, "5.1.7");
    EXPECT_FALSE(FileExists(dir_.File("rulesendmail.args")));

    // An unknown rule target is a temporary failure with the same code as an unknown outbound
    // target, reported by ProcessRule.
    o = Rule(9, "", Entry("sender@remote.test", "rcpt@remote.test", "x\r\n"));
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.text, "ProcessRule: Unknown rule target.");
    EXPECT_EQ(o.code, "4.3.5");
}

TEST_F(OutboundRoutesTest, SendmailGetsArgumentsAndLinesWithLFEnds) {
    // 5000 bytes is longer than the 998-character SMTP line limit, yet the line must pass
    // unchanged.
    const std::string longLine(5000, 'L');
    const std::string message = "Subject: lines\r\n\r\nfirst\r\n.dot stays\r\nbare LF\n" + longLine +
                                "\r\ncarriage returns\r\r\n\r\nlast without end";
    // CRLF becomes LF, a bare LF stays, a leading dot is not doubled, the stray CR in "\r\r\n"
    // disappears, and the last line gets no line end added.
    const std::string expected =
        "Subject: lines\n\nfirst\n.dot stays\nbare LF\n" + longLine + "\ncarriage returns\n\nlast without end";
    // A sender a shell would take apart.
    const std::string from = "o'brien \"$(touch " + dir_.File("pwned") + ")\"@remote.test";

    // By preference and by rule (with the rule's own program).
    for (bool byRule : {false, true}) {
        SCOPED_TRACE(byRule ? "rule" : "outbound_target 0");
        const std::string name = byRule ? "rulesendmail" : "sendmail";
        const std::string program = Sendmail(name, "exit 0");
        // For the rule case the configured path points nowhere, so a success proves the rule's own
        // program ran.
        Configure({{"outbound_sendmail_path", byRule ? "/nonexistent" : program}});
        MSGQueueItem item = Entry(from, "-rcpt@remote.test", message);
        Outcome o = byRule ? Rule(DeliveryRule::kTargetSendmail, program, item) : Outbound(item);
        EXPECT_EQ(o.status, 0) << o.text;
        EXPECT_EQ(o.text, "Delivered to sendmail.");
        EXPECT_EQ(o.deliveredTo, "sendmail");
        EXPECT_EQ(SplitNul(ReadFile(dir_.File(name + ".args"))),
                  (std::vector<std::string>{program, "-f", from, "--", "-rcpt@remote.test"}));
        EXPECT_EQ(ReadFile(dir_.File(name + ".in")), expected);
    }
    EXPECT_FALSE(FileExists(dir_.File("pwned")));
}

TEST_F(OutboundRoutesTest, SendmailFailures) {
    // 4000 lines of 998 bytes plus CRLF make exactly 4,000,000 bytes, far more than a pipe buffer
    // holds.
    std::string big;
    while (big.size() < 4000000) big += std::string(998, 'b') + "\r\n";
    struct Case {
        const char *name;
        std::string program;
        std::string message;  // empty: no queue file
        std::string text;
    } cases[] = {
        {"error exit", Sendmail("fails", "exit 75"), "x\r\n",
         "DeliverOutboundToSendmail: Got error exit code from sendmail."},
        {"missing program", dir_.File("nonexistent"), "x\r\n",
         "DeliverOutboundToSendmail: Got error exit code from sendmail."},
        {"killed", Sendmail("killed", "kill -9 $$"), "x\r\n",
         "DeliverOutboundToSendmail: Sendmail exited abnormally."},
        // Exits 0 without reading: it cannot have taken the whole message.
        {"exits early", dir_.File("early"), big, "DeliverOutboundToSendmail: Sendmail exited abnormally."},
        {"no queue file", Sendmail("unused", "exit 0"), "",
         "DeliverOutboundToSendmail: Failed to open queue message file."},
    };
    // The cases table holds only this path, so the script must be written before the loop runs it.
    dir_.WriteFile("early", "#!/bin/sh\nexit 0\n");
    chmod(dir_.File("early").c_str(), 0755);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MSGQueueItem item = Entry("sender@remote.test", "rcpt@remote.test", c.message);
        // The entry is created first and its file removed, so the rule sees an id without a queue
        // file.
        if (c.message.empty()) unlink(queue_->QueueFileNameStr(item.id).c_str());
        Outcome o = Rule(DeliveryRule::kTargetSendmail, c.program, item);
        // Every failure here is temporary: status 2 with code 4.3.0.
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.text, c.text);
        EXPECT_EQ(o.code, "4.3.0");
    }
}

// The program's whole run is bounded by queue_data_timeout; its output
// (standard output and error) is read all along, so that it never blocks on
// a full pipe, and reported with a failure.
TEST_F(OutboundRoutesTest, SendmailRunIsBoundedAndItsOutputIsRead) {
    // 1000 lines of 1000 bytes make exactly 1,000,000 bytes.
    std::string big;
    while (big.size() < 1000000) big += std::string(998, 'm') + "\r\n";
    std::string bigWithLF;
    // Each 1000-byte line is 998 characters plus CRLF, which becomes the 998 characters plus LF
    // that sendmail should receive.
    for (size_t at = 0; at < big.size(); at += 1000) bigWithLF += big.substr(at, 998) + "\n";
    // The case text adds the signal that ended the run: "SIGTERM." or "SIGKILL.".
    const std::string timeout = "DeliverOutboundToSendmail: Timeout while waiting for sendmail to finish - sent ";
    // Writes a megabyte before it reads anything (given up after 10 s, so
    // that a runner that does not read it meanwhile fails by its time
    // instead of hanging).
    dir_.WriteFile("talkative", "#!/bin/sh\ntimeout 10 head -c 1000000 /dev/zero\ncat > '" +
                                    dir_.File("talkative.in") + "'\n");
    // This program never reads its input and outlasts the 2-second limit.
    dir_.WriteFile("deaf", "#!/bin/sh\nexec sleep 30\n");
    for (const char *name : {"talkative", "deaf"}) chmod(dir_.File(name).c_str(), 0755);
    struct Case {
        const char *name;
        std::string program, message;
        int status;
        std::string text;
        // The bounds are whole seconds from time() and are kept loose. A program that ignores
        // SIGTERM is expected to take at least 7 seconds, because SIGKILL comes only after SIGTERM
        // has failed.
        int minSeconds, maxSeconds;
    } cases[] = {
        {"hangs after reading", Sendmail("hangs", "exec sleep 30"), "x\r\n", 2, timeout + "SIGTERM.", 2, 8},
        {"ignores SIGTERM", Sendmail("stubborn", "trap '' TERM; exec sleep 30"), "x\r\n", 2, timeout + "SIGKILL.",
         7, 14},
        // Never reads: it must not see the end of a message cut short.
        {"never reads", dir_.File("deaf"), big, 2, timeout + "SIGKILL.", 2, 8},
        {"talkative", dir_.File("talkative"), big, 0, "Delivered to sendmail.", 0, 6},
        {"refuses with a reason",
         Sendmail("refuses", "echo 'sendmail: queue full,'; printf 'try later\\001\\n' >&2; exit 75"), "x\r\n", 2,
         "DeliverOutboundToSendmail: Got error exit code from sendmail.\r\nSendmail answered: "
         "\"sendmail: queue full,\r\ntry later?\"",
         0, 6},
    };
    // queue_data_timeout is not among the defaults, so it is set here for every case in the loop.
    Configure({{"queue_data_timeout", "2"}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const time_t start = time(nullptr);
        Outcome o = Rule(DeliveryRule::kTargetSendmail, c.program,
                         Entry("sender@remote.test", "rcpt@remote.test", c.message));
        const long took = static_cast<long>(time(nullptr) - start);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.text, c.text);
        EXPECT_GE(took, c.minSeconds);
        EXPECT_LE(took, c.maxSeconds);
    }
    // The talkative program wrote a megabyte before reading and still received the whole message.
    EXPECT_EQ(ReadFile(dir_.File("talkative.in")), bigWithLF);
}

// A success needs no "@" in the relay target. The peer's transcript shows both whether AUTH was
// ever sent and that the message went out after DATA unchanged, CRLF included.
TEST_F(OutboundRoutesTest, RelayRoute) {
    const std::string message = "Subject: relayed\r\n\r\nbody\r\n";
    struct Case {
        const char *name;
        std::string script;
        bool auth;
        int status;
        std::string text, code;
        bool credentialsSent;
    } cases[] = {
        {"plain relay", "{}", false, 0, "Delivered to relay server 127.0.4.20.", "", false},
        // Without STARTTLS the credentials stay here.
        {"AUTH without TLS", R"({"ehlo": "250-relay.test\n250 AUTH LOGIN"})", true, 2,
         "127.0.4.20: STARTTLS not supported despite required certificate verification!", "4.3.0", false},
        // A refusal to begin reports the relay's own words and code.
        {"busy relay", R"({"greeting": "421 relay busy"})", false, 2,
         "127.0.4.20: Temporary server error (init).\r\nServer answered: \"421 relay busy\"", "4.0.0", false},
        {"refusing relay", R"({"greeting": "554 go away"})", true, 3,
         "127.0.4.20: Fatal server error (init).\r\nServer answered: \"554 go away\"", "5.0.0", false},
    };
    // Each case gets its own record directory, named relay1, relay2 and so on.
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string record = dir_.File("relay" + std::to_string(++n));
        mkdir(record.c_str(), 0755);
        ScriptedSMTPPeer peer("127.0.4.20", record, c.script);
        const std::string target =
            std::string(c.auth ? "relayuser:relay-secret@" : "") + "127.0.4.20:" + std::to_string(peer.port());
        Outcome o = Rule(DeliveryRule::kTargetSMTPRelay, target, Entry("sender@remote.test", "rcpt@far.test", message));
        EXPECT_EQ(o.status, c.status) << o.text;
        EXPECT_EQ(o.text, c.text);
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(peer.Received().find("AUTH") != std::string::npos, c.credentialsSent) << peer.Received();
        if (c.status == 0) {
            EXPECT_EQ(o.deliveredTo, "relay server");
            EXPECT_NE(peer.Received().find("RCPT TO:<rcpt@far.test>\r\nDATA\r\n" + message),
                      std::string::npos)
                << peer.Received();
        }
    }
}

}  // namespace

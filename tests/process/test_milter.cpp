// The milter client against scripted filters (tests/support/milter_peer.py)
// over TCP and Unix sockets: the packets of the conversation, the verdicts
// and the result rules, the modification requests, the protocol flags that
// skip steps, and every way a filter can fail, which yields the default
// action and a warning in the log.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>

#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/unique_fd.h"
#include "core/utils.h"
#include "harness.h"
#include "milter_peer.h"
#include "smtp/milter.h"
#include "testdb.h"

using namespace krvtest;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

const char *const kFilterAddress = "127.0.17.1";

struct Outcome {
    int result = 0;
    std::unique_ptr<Milter> milter;
    std::vector<std::string> packets;
    std::string commands;
    double seconds = 0;
};

class MilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        tdb_ = std::make_unique<TestDatabase>("milter");
        conn_ = std::make_unique<Core::MySQL_DB>("localhost", tdb_->user.c_str(), tdb_->password.c_str(),
                                                 tdb_->name.c_str(), tdb_->socket.c_str(), true);
        Core::ResultPtr(conn_->Query("SET NAMES latin1"));
        config_.reset(Core::MakeEmptyConfig());
        config_->Add("loglevel", "15");
        cfg = config_.get();
        db = conn_.get();
        u_.SetMySQLConnection(conn_.get());
        utils = &u_;
        tdb_->Exec("INSERT INTO vq60_users(id,email,passwort,gruppe,locked,gesperrt) VALUES "
                   "(2,'demo@example.test','x',1,'no','no')");
    }
    void TearDown() override {
        cfg = nullptr;
        db = nullptr;
        utils = nullptr;
    }

    // One conversation with a filter running `script` at `address`
    // ("unix:" + path for a Unix socket).
    Outcome Run(const std::string &script, const std::string &address = kFilterAddress, int defaultAction = 't',
                const std::function<void(Milter &)> &prepare = {}) {
        BaseDir records;
        ScriptedMilter filter(address, records.path(), script);
        const bool unix = address.rfind("unix:", 0) == 0;
        Outcome o;
        o.milter = std::make_unique<Milter>(unix ? address.substr(5) : address, filter.port(), unix, defaultAction);
        MilterConnectionData conn;
        conn.hostName = "client.example.test";
        conn.family = '4';
        conn.address = "192.0.2.7";
        conn.port = 0x1234;
        conn.helo = "helo.example.test";
        o.milter->SetConnection(conn);
        o.milter->SetEnvelope("sender@remote.test", {{"demo@example.test", 2, 0}, {"other@remote.test", 0, 7}});
        o.milter->SetMessage({{"Subject", "Hi"}, {"X-A", "1"}, {"X-B", "2"}}, "line one\r\n");
        if (prepare) prepare(*o.milter);
        const auto start = std::chrono::steady_clock::now();
        o.result = o.milter->process();
        o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        o.packets = filter.Packets();
        o.commands = filter.Commands();
        return o;
    }
    std::string Logged(const std::string &like) {
        return tdb_->Scalar("SELECT GROUP_CONCAT(szEntry SEPARATOR '|') FROM vq60_krv_logs WHERE iComponent=16 "
                            "AND iSeverity=2 AND szEntry LIKE '%" + like + "%'");
    }

    std::unique_ptr<TestDatabase> tdb_;
    std::unique_ptr<Core::MySQL_DB> conn_;
    std::unique_ptr<Core::Config> config_;
    Core::Utils u_;
};

}  // namespace

TEST_F(MilterTest, ConversationReplaysTheTransaction) {
    Outcome o = Run("");
    // "c" to the end of the body is the verdict: nothing waits for more.
    EXPECT_EQ(o.result, 'c');
    EXPECT_LT(o.seconds, 5);
    const std::vector<std::string> expected = {
        R"(O 12 \x00\x00\x00\x02\x00\x00\x00?\x00\x00\x00\x00)",
        R"(C 33 client.example.test\x004\x124192.0.2.7\x00)",
        R"(H 18 helo.example.test\x00)",
        R"(D 14 M{auth_type}\x00\x00)",
        R"(M 19 sender@remote.test\x00)",
        R"(R 18 demo@example.test\x00)",
        R"(R 18 other@remote.test\x00)",
        R"(L 11 Subject\x00Hi\x00)",
        R"(L 6 X-A\x001\x00)",
        R"(L 6 X-B\x002\x00)",
        "N 0 ",
        R"(B 10 line one\r\n)",
        "E 0 ",
    };
    EXPECT_EQ(o.packets, expected);

    // An authenticated session names its method in the macro; an empty
    // body sends only the end of it.
    o = Run("on E a", kFilterAddress, 't', [](Milter &m) {
        MilterConnectionData conn;
        conn.authenticated = true;
        conn.authMethod = "PLAIN";
        m.SetConnection(conn);
        m.SetMessage({}, "");
    });
    EXPECT_EQ(o.result, 'a');
    EXPECT_EQ(o.commands, "OCHDMRRNE");
    EXPECT_EQ(o.packets[1], R"(C 5 \x00U\x00\x00\x00)");
    EXPECT_EQ(o.packets[3], R"(D 19 M{auth_type}\x00PLAIN\x00)");
}

TEST_F(MilterTest, VerdictsEndTheConversation) {
    struct {
        const char *script;
        int result;
        const char *commands;
        int replyCode;
        const char *replyText;
    } cases[] = {
        {"on E r", 'r', "OCHDMRRLLLNBE", 0, ""},
        {"on E t", 't', "OCHDMRRLLLNBE", 0, ""},
        {"on E d", 'd', "OCHDMRRLLLNBE", 0, ""},
        {"on E f", 'f', "OCHDMRRLLLNBE", 0, ""},
        {"on E 4", '4', "OCHDMRRLLLNBE", 0, ""},
        // A verdict to an early step ends it there.
        {"on R r", 'r', "OCHDMR", 0, ""},
        {"on H a", 'a', "OCH", 0, ""},
        {R"(on E y 550 5.7.1 Not with this content\0)", 'y', "OCHDMRRLLLNBE", 550, "5.7.1 Not with this content"},
        {"on E y 451", 'y', "OCHDMRRLLLNBE", 451, ""},
        // Progress, quarantine and unknown answers are passed over.
        {"on E p\non E q held for review\\0\non E z\non E a", 'a', "OCHDMRRLLLNBE", 0, ""},
        // "c" to a step goes on with the next one.
        {"on C c\non M c\non N c\non E r", 'r', "OCHDMRRLLLNBE", 0, ""},
    };
    for (const auto &c : cases) {
        Outcome o = Run(c.script);
        EXPECT_EQ(o.result, c.result) << c.script;
        EXPECT_EQ(o.commands, c.commands) << c.script;
        EXPECT_EQ(o.milter->ReplyCode(), c.replyCode) << c.script;
        EXPECT_EQ(o.milter->ReplyText(), c.replyText) << c.script;
    }
}

TEST_F(MilterTest, FailuresGiveTheDefaultAction) {
    struct {
        const char *script;
        int defaultAction;
        const char *logged;
    } cases[] = {
        {"on M close", 'r', "Failed to read length from milter socket!"},
        {"raw E 00000000", 't', "Invalid milter packet length!"},
        {"raw E 00080001", 'a', "Milter packet too long!"},
        {"raw E 00000005\non E close", 't', "Failed to read command from milter socket!"},
        {"raw E 0000000561\non E close", 't', "Failed to read data from milter socket!"},
        {"optneg-raw \\0\\0\\0\\2\\0\\0\\0\\x3f", 't', "Invalid length of milter OptNeg package"},
        {"optneg 6 63 0", 'r', "Unsupported milter version!"},
        {"on E y 55", 't', "Reply code received from milter is too short"},
        {R"(on E i \0\0\0\1X\0)", 't', "Invalid length of milter header package"},
    };
    for (const auto &c : cases) {
        Outcome o = Run(c.script, kFilterAddress, c.defaultAction);
        EXPECT_EQ(o.result, c.defaultAction) << c.script;
        EXPECT_NE(Logged(c.logged).find("Exception while checking mail via milter: "), std::string::npos)
            << c.script;
    }

    // Changes asked for before the failure are undone.
    Outcome o = Run("on E b first part of a new body\n"
                    "on E h X-New\\0v\\0\n"
                    "on E - <demo@example.test>\\0\n"
                    "on E e <other@remote.test>\\0\n"
                    "on E close",
                    kFilterAddress, 'a');
    EXPECT_EQ(o.result, 'a');
    EXPECT_EQ(o.milter->Body(), "line one\r\n");
    EXPECT_EQ(o.milter->Headers().size(), 3u);
    EXPECT_EQ(o.milter->Recipients().size(), 2u);
    EXPECT_EQ(o.milter->ReturnPath(), "sender@remote.test");

    // Nothing listening: a temporary failure when that is the default.
    const int port = FreePort();
    Milter unreachable(kFilterAddress, port, false, 116);
    EXPECT_EQ(unreachable.process(), 't');
    Milter noSocket("/nonexistent/milter.sock", 0, true, 'a');
    EXPECT_EQ(noSocket.process(), 'a');
    EXPECT_NE(Logged("Failed to connect to Unix socket"), "NULL");
}

TEST_F(MilterTest, UnixSocketFiltersAndTheirTimeouts) {
    BaseDir dir;
    Outcome o = Run("on E a", "unix:" + dir.File("filter.sock"));
    EXPECT_EQ(o.result, 'a');
    EXPECT_EQ(o.commands, "OCHDMRRLLLNBE");

    // A filter that stops answering is given up after the timeout, on a
    // Unix socket as over TCP.
    for (const std::string &address : {"unix:" + dir.File("hang.sock"), std::string(kFilterAddress)}) {
        o = Run("on B hang", address, 'r', [](Milter &m) { m.SetTimeout(1); });
        EXPECT_EQ(o.result, 'r') << address;
        EXPECT_LT(o.seconds, 10) << address;
    }
    EXPECT_NE(Logged("Socket read timeout"), "NULL");

    // A filter that never accepts: its listening socket's backlog is full,
    // so a connect would wait for a place.  It waits out the timeout only.
    const std::string path = dir.File("full.sock");
    Core::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener.get(), 0), 0);
    std::vector<Core::UniqueFd> waiting;
    for (int i = 0; i < 8; ++i) {
        waiting.emplace_back(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
        if (connect(waiting.back().get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) break;
    }
    ASSERT_EQ(errno, EAGAIN);  // the backlog is full
    Milter full(path, 0, true, 't');
    full.SetTimeout(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(full.process(), 't');
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10);
    EXPECT_NE(Logged("Timeout while connecting to Unix socket"), "NULL");
}

TEST_F(MilterTest, ProtocolFlagsSkipSteps) {
    struct {
        const char *optneg;
        const char *commands;
    } cases[] = {
        {"optneg 2 63 16", "OCHDMRRLLLN"},     // no body: neither "B" nor "E"
        {"optneg 2 63 1", "OHDMRRLLLNBE"},     // no connect
        {"optneg 2 63 6", "OCRRLLLNBE"},       // no HELO, no MAIL (and no macro)
        {"optneg 2 63 8", "OCHDMLLLNBE"},      // no RCPT
        {"optneg 2 63 32", "OCHDMRRBE"},       // no headers, no end of them
        {"optneg 2 63 64", "OCHDMRRLLLBE"},    // no end of headers
        {"optneg 2 63 127", "O"},              // nothing at all: waits for a verdict
    };
    for (const auto &c : cases) {
        const bool silent = std::string(c.commands) == "O";
        Outcome o = Run(c.optneg, kFilterAddress, 'r', [silent](Milter &m) {
            if (silent) m.SetTimeout(1);
        });
        EXPECT_EQ(o.commands, c.commands) << c.optneg;
        EXPECT_EQ(o.result, silent ? 'r' : 'c') << c.optneg;
        EXPECT_LT(o.seconds, 10) << c.optneg;
    }

    // A body one byte over a chunk goes as two "B" packets.
    Outcome o = Run("on E a", kFilterAddress, 't', [](Milter &m) { m.SetMessage({}, std::string(65536, 'x')); });
    EXPECT_EQ(o.result, 'a');
    ASSERT_EQ(o.commands, "OCHDMRRNBBE");
    EXPECT_EQ(o.packets[8].substr(0, 10), "B 65535 xx");
    EXPECT_EQ(o.packets[9], "B 1 x");
}

TEST_F(MilterTest, HeaderRequests) {
    struct {
        const char *script;
        Headers expected;
    } cases[] = {
        // "h" lands before the last field; "i" at its index, at most there.
        {R"(on E h X-New\0v\0)", {{"Subject", "Hi"}, {"X-A", "1"}, {"X-New", "v"}, {"X-B", "2"}}},
        {R"(on E i \0\0\0\0X-New\0v\0)", {{"X-New", "v"}, {"Subject", "Hi"}, {"X-A", "1"}, {"X-B", "2"}}},
        {R"(on E i \0\0\0\1X-New\0v\0)", {{"Subject", "Hi"}, {"X-New", "v"}, {"X-A", "1"}, {"X-B", "2"}}},
        {R"(on E i \0\0\0\x63X-New\0v\0)", {{"Subject", "Hi"}, {"X-A", "1"}, {"X-New", "v"}, {"X-B", "2"}}},
        // "m": the index-th field of that name; an empty value removes it.
        {R"(on E m \0\0\0\1subject\0Changed\0)", {{"Subject", "Changed"}, {"X-A", "1"}, {"X-B", "2"}}},
        {R"(on E m \0\0\0\1x-a\0\0)", {{"Subject", "Hi"}, {"X-B", "2"}}},
        {R"(on E m \0\0\0\2Subject\0Changed\0)", {{"Subject", "Hi"}, {"X-A", "1"}, {"X-B", "2"}}},
        {R"(on E m \0\0\0\1X-None\0Changed\0)", {{"Subject", "Hi"}, {"X-A", "1"}, {"X-B", "2"}}},
        // Values folded with bare LF are stored with CR LF.
        {R"(on E m \0\0\0\1X-A\0one\n\ttwo\r\n\tthree\0)",
         {{"Subject", "Hi"}, {"X-A", "one\r\n\ttwo\r\n\tthree"}, {"X-B", "2"}}},
    };
    for (const auto &c : cases) {
        Outcome o = Run(std::string(c.script) + "\non E a");
        EXPECT_EQ(o.result, 'a') << c.script;
        EXPECT_EQ(o.milter->Headers(), c.expected) << c.script;
    }
    // Into an empty header list the field goes as the only one.
    for (const char *script : {R"(on E h X-New\0v\0)", R"(on E i \0\0\0\5X-New\0v\0)"}) {
        Outcome o = Run(std::string(script) + "\non E a", kFilterAddress, 't',
                        [](Milter &m) { m.SetMessage({}, "x\r\n"); });
        EXPECT_EQ(o.milter->Headers(), (Headers{{"X-New", "v"}})) << script;
    }
    // The index counts the fields of that name only, ignoring case.
    Outcome o = Run(R"(on E m \0\0\0\2x-dup\0second\0)" "\non E a", kFilterAddress, 't', [](Milter &m) {
        m.SetMessage({{"X-Dup", "1"}, {"Subject", "s"}, {"x-dup", "2"}}, "");
    });
    EXPECT_EQ(o.milter->Headers(), (Headers{{"X-Dup", "1"}, {"Subject", "s"}, {"x-dup", "second"}}));
}

TEST_F(MilterTest, EnvelopeAndBodyRequests) {
    Outcome o = Run("on E b new body\\r\\n\n"
                    "on E b second part\\r\\n\n"
                    "on E e <changed@remote.test>\\0ESMTP=args\\0\n"
                    "on E - <OTHER@remote.test>\\0\n"
                    "on E + <added@remote.test>\\0\n"
                    "on E + <DEMO@example.test>\\0\n"
                    "on E + demo@example.test\\0\n"
                    "on E a");
    EXPECT_EQ(o.result, 'a');
    EXPECT_EQ(o.milter->Body(), "new body\r\nsecond part\r\n");
    EXPECT_EQ(o.milter->ReturnPath(), "changed@remote.test");
    ASSERT_EQ(o.milter->Recipients().size(), 2u);
    EXPECT_EQ(o.milter->Recipients()[0].address, "demo@example.test");
    EXPECT_EQ(o.milter->Recipients()[0].localUserId, 2);
    EXPECT_EQ(o.milter->Recipients()[1].address, "added@remote.test");
    EXPECT_EQ(o.milter->Recipients()[1].localUserId, 0);

    // A recipient added anew is looked up; the "-" of every match.
    o = Run("on E - <demo@EXAMPLE.test>\\0\non E + <demo@example.test>\\0\non E a");
    ASSERT_EQ(o.milter->Recipients().size(), 2u);
    EXPECT_EQ(o.milter->Recipients()[1].address, "demo@example.test");
    EXPECT_EQ(o.milter->Recipients()[1].localUserId, 2);
    EXPECT_EQ(o.milter->Recipients()[0].deliveryStatusId, 7);

    // Line breaks never reach the envelope.
    o = Run("on E e <evil@remote.test>\\r\\nRCPT TO:<x@y.test>\\0\n"
            "on E + <evil@remote.test>\\nX-Injected: 1\\0\n"
            "on E a");
    EXPECT_EQ(o.result, 'a');
    EXPECT_EQ(o.milter->ReturnPath(), "sender@remote.test");
    EXPECT_EQ(o.milter->Recipients().size(), 2u);
    EXPECT_NE(Logged("asked to change the return path to one with a line break"), "NULL");
    EXPECT_NE(Logged("asked to add a recipient address with a line break"), "NULL");
}

// What the real binary does on a real TCP connection, seen through strace:
// every reply (a multi-line one, a retrieved message, the replies to
// pipelined commands) leaves in one write, in plain text and under TLS
// (implicit, STARTTLS, STLS); the connection has TCP_NODELAY; and the
// session's log lines reach the table in fewer statements than lines.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "harness.h"
#include "server_env.h"

using namespace krvtest;

namespace {

const std::string kChat = KRV_SOURCE_DIR "/tests/support/lockstep_chat.py";

// What strace saw of one session process.
struct Trace {
    // Sizes of the writes to the client, before the TLS handshake and after
    // it (the handshake runs under a receive timeout on standard input,
    // set before and cleared after).
    std::vector<long> plainWrites, tlsWrites;
    bool noDelay = false;
    int logInserts = 0;  // statements into the log table
    std::string pid;
};

Trace ParseTrace(const std::string &text) {
    static const std::regex write(R"(^(\d+) +(?:write|sendto|sendmsg|writev)\(1, .* = (\d+)$)");
    static const std::regex timeout(R"(^\d+ +setsockopt\(0, SOL_SOCKET, SO_RCVTIMEO)");
    static const std::regex logInsert(R"(^\d+ +(?:write|sendto|sendmsg|writev)\([3-9]\d*, .*INSERT INTO `vq60_krv_logs`)");
    Trace t;
    int timeouts = 0;
    std::istringstream in(text);
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_search(line, m, write)) {
            t.pid = m[1];
            // Between the two, the handshake's own writes.
            if (timeouts != 1) (timeouts == 0 ? t.plainWrites : t.tlsWrites).push_back(std::stol(m[2]));
        } else if (std::regex_search(line, timeout)) {
            ++timeouts;
        } else if (std::regex_search(line, logInsert)) {
            ++t.logInserts;
        }
        if (line.find("setsockopt(1, SOL_TCP, TCP_NODELAY, [1], 4) = 0") != std::string::npos) t.noDelay = true;
    }
    return t;
}

class ReplyWritesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        strace_ = Capture("command -v strace | tr -d '\\n'");
        env_ = new ServerEnv("reply_writes");
        env_->base.MakeTLSFiles();
        env_->db.Exec(
            "UPDATE vq60_krv_prefs SET smtp_error_delay=0, smtp_greeting_delay=0, smtp_reversedns=0, loglevel=5, "
            "imap_uids_initialized=1; "
            "DROP TABLE vq60_blobstate; "
            "INSERT INTO vq60_mails(id,userid,folder,body,size) VALUES "
            "(10,1,0,CONCAT('Subject: long\\r\\n\\r\\n',REPEAT('a line of the message body\\r\\n',1200)),33618)");
    }
    static void TearDownTestSuite() {
        delete env_;
        env_ = nullptr;
    }

    // Runs one session of `args` under strace behind an inetd-style
    // launcher, driven by the lockstep client; returns the client's step
    // sizes (before and after the handshake) and the trace.
    struct Session {
        std::vector<long> plainSteps, tlsSteps;
        Trace trace;
    };
    Session Run(const std::vector<std::string> &args, const std::string &mode,
                const std::vector<std::string> &steps) {
        Session s;
        const std::string traceFile = env_->base.File("trace-" + std::to_string(++runs_));
        std::vector<std::string> launch = {"-f", "-q", "-s", "64", "-o", traceFile, "-e",
                                           "trace=write,sendto,sendmsg,writev,setsockopt", "-e",
                                           "signal=none", KRV_EXE};
        launch.insert(launch.end(), args.begin(), args.end());
        Launcher launcher(launch, env_->base.path(), strace_);
        std::string command = "python3 " + kChat + " " + std::to_string(launcher.port()) + " " + mode;
        for (const std::string &step : steps) command += " '" + step + "'";
        std::istringstream out(Capture(command));
        bool tls = mode == "tls", ended = false;
        for (std::string line; std::getline(out, line);) {
            if (line == "tls") tls = true;
            else if (line == "end") ended = true;
            else (tls ? s.tlsSteps : s.plainSteps).push_back(std::stol(line));
        }
        EXPECT_TRUE(ended) << command;
        std::string text;
        EXPECT_TRUE(WaitFor([&] {
            text = FileText(traceFile);
            return text.find("+++ exited with") != std::string::npos;
        }));
        s.trace = ParseTrace(text);
        return s;
    }

    static ServerEnv *env_;
    static std::string strace_;
    int runs_ = 0;
};

ServerEnv *ReplyWritesTest::env_ = nullptr;
std::string ReplyWritesTest::strace_;

}  // namespace

TEST_F(ReplyWritesTest, EveryReplyLeavesInOneWrite) {
    ASSERT_FALSE(strace_.empty()) << "strace is missing (scripts/install-deps.sh installs it)";
    const std::string pop3[] = {"M|CAPA", "1|USER user@example.test", "1|PASS secret", "M|RETR 1",
                                "1|QUIT"};
    struct {
        const char *name;
        std::vector<std::string> args;
        std::string mode;
        std::vector<std::string> steps;
    } cases[] = {
        {"smtp",
         {"--smtp"},
         "plain",
         {"1|EHLO client.example.test",
          // The commands, the message and the next command in one packet:
          // their five replies leave together.
          "5|MAIL FROM:<sender@remote.test>\\nRCPT TO:<user@example.test>\\nDATA\\nSubject: x\\n\\nbody\\n.\\nNOOP",
          "1|QUIT"}},
        {"smtp STARTTLS",
         {"--smtp"},
         "plain",
         {"1|EHLO client.example.test", "1|STARTTLS", "+tls", "1|EHLO client.example.test", "1|QUIT"}},
        {"pop3", {"--pop3"}, "plain", {std::begin(pop3), std::end(pop3)}},
        {"pop3 --ssl", {"--pop3", "--ssl"}, "tls", {std::begin(pop3), std::end(pop3)}},
        {"pop3 STLS", {"--pop3"}, "plain", {"1|STLS", "+tls"}},
    };
    cases[4].steps.insert(cases[4].steps.end(), std::begin(pop3), std::end(pop3));

    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Session s = Run(c.args, c.mode, c.steps);
        EXPECT_TRUE(s.trace.noDelay);
        // In plain text each write is exactly one step's replies.
        EXPECT_EQ(s.trace.plainWrites, s.plainSteps);
        // Under TLS the sizes grow by the records' own bytes; the count stays.
        EXPECT_EQ(s.trace.tlsWrites.size(), s.tlsSteps.size());
        EXPECT_FALSE(s.plainSteps.empty() && s.tlsSteps.empty());
    }
}

// A session's log lines are written at its waits for the client, several to
// a statement, all of them and in order.
TEST_F(ReplyWritesTest, LogLinesTakeFewerStatementsThanLines) {
    ASSERT_FALSE(strace_.empty());
    Session s = Run({"--pop3"}, "plain", {"5|NOOP\\nUSER user@example.test\\nPASS secret\\nSTAT\\nRSET", "M|RETR 1",
                                          "1|QUIT"});
    ASSERT_FALSE(s.trace.pid.empty());
    const std::string where = " FROM vq60_krv_logs WHERE szEntry LIKE '#" + s.trace.pid + " - %'";
    const int lines = std::stoi(env_->db.Scalar("SELECT COUNT(*)" + where));
    EXPECT_GE(lines, 10);
    EXPECT_GE(s.trace.logInserts, 1);
    EXPECT_LE(s.trace.logInserts, 4) << lines << " lines";
    EXPECT_EQ(env_->db.Scalar("SELECT GROUP_CONCAT(SUBSTRING_INDEX(szEntry,'] ',-1) ORDER BY id SEPARATOR '|')" + where),
              "Connected|NOOP|USER|Username user@example.test (local user #1)|PASS|Logged in as "
              "user@example.test|STAT|RSET|RETR|Retrieved message 10|QUIT|Disconnected (deleted: 0 / fetched: 1 / "
              "partialy fetched: 0)");
}

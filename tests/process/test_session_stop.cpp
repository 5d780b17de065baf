// A stop request (SIGUSR1, SIGTERM) ends a session that waits for its
// client at once, whatever the protocol's timeout, with the protocol's
// goodbye: between commands, inside an IMAP literal and in IDLE, and in
// an HTTP request head.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dialog.h"
#include "harness.h"
#include "server_env.h"

using namespace krvtest;

namespace {

// Whether process `pid` has a handler for `signal` (its SigCgt mask).
bool Catches(pid_t pid, int signal) {
    const std::string status = FileText("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("SigCgt:\t");
    if (at == std::string::npos) return false;
    const unsigned long long mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
    return (mask >> (signal - 1)) & 1;
}

}  // namespace

TEST(SessionStop, ASignalEndsAWaitingSessionAtOnceWithItsGoodbye) {
    ServerEnv env("session_stop", {"http_timeout=300"});
    env.db.Exec("UPDATE vq60_krv_prefs SET smtp_timeout=300, smtp_greeting_delay=0, pop3_timeout=300, "
                "imap_timeout=300, ftp_timeout=300, loglevel=15");
    struct {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> lines;  // sent before the signal, each answered by one line
        std::string partial;             // sent last, unanswered
        int signal;
        std::string goodbye;
        std::string logged;
    } cases[] = {
        {"SMTP between commands", {"--smtp"}, {"HELO client.example.test"}, "", SIGUSR1,
         "421 4.3.2 mail.example.test Closing connection\r\n", "Closing connection due to set quit flag"},
        {"SMTP within a line", {"--smtp"}, {}, "MAIL FROM:<a@", SIGTERM,
         "421 4.3.2 mail.example.test Closing connection\r\n", "Closing connection due to set quit flag"},
        {"POP3", {"--pop3"}, {"USER user@example.test"}, "", SIGUSR1, "-ERR Closing connection\r\n",
         "Closing connection due to set quit flag"},
        {"IMAP between commands", {"--imap"}, {"a LOGIN user@example.test secret"}, "", SIGUSR1,
         "* BYE Closing connection\r\n", "Closing connection due to set quit flag"},
        {"IMAP in a literal", {"--imap"}, {"a LOGIN user@example.test {6}"}, "sec", SIGUSR1,
         "* BYE Closing connection\r\n", "Closing connection due to set quit flag"},
        {"IMAP in IDLE", {"--imap"}, {"a LOGIN user@example.test secret", "b SELECT INBOX"}, "c IDLE\r\n",
         SIGTERM, "* BYE Closing connection\r\n", "IDLE aborted because of timeout / connection loss"},
        {"FTP", {"--ftp"}, {"USER user@example.test"}, "", SIGUSR1, "421 Closing connection\r\n",
         "Closing connection due to set quit flag"},
        {"HTTP request head", {"--http"}, {}, "GET / HTTP/1.1\r\nHost: demo.example.test\r\n", SIGUSR1, "",
         "Closing connection due to set quit flag"},
    };
    for (auto &c : cases) {
        env.db.Exec("DELETE FROM vq60_krv_logs");
        Dialog d(c.args, env.base.path());
        if (c.args[0] != "--http") EXPECT_NE(d.Line(), "") << c.name;
        for (const std::string &line : c.lines) {
            d.Send(line + "\r\n");
            // SELECT's untagged lines come before its tagged one.
            std::string reply;
            do reply = d.Line();
            while (reply.rfind("* ", 0) == 0);
            EXPECT_NE(reply, "") << c.name << ": " << line;
        }
        if (!c.partial.empty()) d.Send(c.partial);
        if (c.partial.find("IDLE") != std::string::npos) {
            EXPECT_EQ(d.Line(), "+ idling\r\n") << c.name;
        }
        // The session has its handlers (an HTTP session says nothing
        // before), and is waiting now.
        EXPECT_TRUE(WaitFor([&] { return Catches(d.child().pid, c.signal); })) << c.name;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(d.child().pid, c.signal), 0);
        EXPECT_EQ(d.Rest(), c.goodbye) << c.name;
        EXPECT_EQ(d.Wait(), 0) << c.name;
        EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
        EXPECT_EQ(env.db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE '%" + c.logged + "'"), "1")
            << c.name;
    }
}

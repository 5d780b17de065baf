// Core::Stream's time limits over a socket pair: the idle limit on each
// wait, the deadline with and without renewal while bytes move, the stop
// descriptor, bounded writes to a peer that reads nothing, and under TLS a
// record that arrives only in part.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/stream.h"
#include "harness.h"

using Core::LineRead;
using Core::Stream;
using Core::StreamEnd;
using Clock = std::chrono::steady_clock;

namespace {

std::pair<Core::UniqueFd, Core::UniqueFd> SocketPair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    return {Core::UniqueFd(sv[0]), Core::UniqueFd(sv[1])};
}

long MillisecondsSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// What the peer does: after `delayMs`, send `bytes`, or close its end, or
// write to the stop pipe.
struct Step {
    enum Kind { Send, Close, Stop } kind;
    int delayMs;
    std::string bytes;
};

std::vector<Step> Trickle(const std::string &text, int everyMs) {
    std::vector<Step> steps;
    for (char c : text) steps.push_back({Step::Send, everyMs, std::string(1, c)});
    return steps;
}

}  // namespace

TEST(StreamDeadlines, ReadsEndByTheIdleLimitTheDeadlineOrAStop) {
    struct {
        const char *name;
        int idleMs, deadlineMs;
        bool renew;
        std::vector<Step> peer;
        LineRead expect;
        StreamEnd why;
        long minMs, maxMs;
    } cases[] = {
        {"idle limit, nothing sent", 300, 0, false, {}, LineRead::Closed, StreamEnd::TimedOut, 250, 1500},
        {"idle limit, every byte in time", 300, 0, false, Trickle("NOOP\r\n", 100), LineRead::Complete,
         StreamEnd::Open, 500, 2000},
        {"deadline cuts a line that keeps coming", 300, 500, false, Trickle("NOOOOOOOOOOP\r\n", 100),
         LineRead::Closed, StreamEnd::TimedOut, 450, 1000},
        {"renewed deadline lets a moving line through", 0, 300, true, Trickle("NOOOOOOOOOOP\r\n", 100),
         LineRead::Complete, StreamEnd::Open, 1200, 3000},
        {"renewed deadline ends a stall", 0, 300, true, {{Step::Send, 50, "NO"}}, LineRead::Closed,
         StreamEnd::TimedOut, 550, 1500},
        {"stop during the wait", 0, 0, false, {{Step::Stop, 200, ""}}, LineRead::Closed, StreamEnd::Stopped, 150,
         1500},
        {"stop wins over a long limit", 5000, 5000, false, {{Step::Stop, 200, ""}}, LineRead::Closed,
         StreamEnd::Stopped, 150, 1500},
        {"peer closes", 5000, 0, false, {{Step::Send, 0, "NO"}, {Step::Close, 100, ""}}, LineRead::Closed,
         StreamEnd::Closed, 50, 1500},
    };
    for (auto &c : cases) {
        auto [ours, peer] = SocketPair();
        int stop[2];
        ASSERT_EQ(pipe(stop), 0);
        Core::UniqueFd stopRead(stop[0]), stopWrite(stop[1]);
        Stream s(std::move(ours));
        s.WatchStop(stopRead.get());
        s.SetIdleLimit(c.idleMs);
        s.SetDeadline(c.deadlineMs, c.renew);
        std::thread peerThread([&, steps = c.peer] {
            for (const Step &step : steps) {
                std::this_thread::sleep_for(std::chrono::milliseconds(step.delayMs));
                if (step.kind == Step::Send) krvtest::WriteAll(peer.get(), step.bytes);
                if (step.kind == Step::Close) shutdown(peer.get(), SHUT_WR);
                if (step.kind == Step::Stop) EXPECT_EQ(write(stopWrite.get(), "s", 1), 1);
            }
        });
        const Clock::time_point start = Clock::now();
        std::string line;
        const LineRead got = s.ReadLine(line, 100);
        const long took = MillisecondsSince(start);
        peerThread.join();
        EXPECT_EQ(got, c.expect) << c.name;
        EXPECT_EQ(s.EndReason(), c.why) << c.name;
        EXPECT_GE(took, c.minMs) << c.name;
        EXPECT_LE(took, c.maxMs) << c.name;
        // An ended input stays ended, at once.
        if (got == LineRead::Closed) {
            const Clock::time_point again = Clock::now();
            EXPECT_EQ(s.ReadLine(line, 100), LineRead::Closed) << c.name;
            EXPECT_LT(MillisecondsSince(again), 100) << c.name;
        }
    }
}

// A peer that reads nothing: the write fails after the idle limit, or the
// deadline and its grace, and the input ends with it.
TEST(StreamDeadlines, WritesToAPeerThatReadsNothingEnd) {
    struct {
        const char *name;
        int idleMs, deadlineMs, graceMs;
        long minMs, maxMs;
    } cases[] = {
        {"idle limit", 300, 0, 0, 250, 1500},
        {"deadline and grace", 0, 200, 400, 550, 1500},
    };
    for (auto &c : cases) {
        auto [ours, peer] = SocketPair();
        Stream s(std::move(ours));
        s.SetIdleLimit(c.idleMs);
        s.SetDeadline(c.deadlineMs);
        s.SetWriteGrace(c.graceMs);
        const Clock::time_point start = Clock::now();
        s.Write(std::string(8 * 1024 * 1024, 'x'));
        EXPECT_FALSE(s.Flush()) << c.name;
        const long took = MillisecondsSince(start);
        EXPECT_TRUE(s.Broken()) << c.name;
        EXPECT_EQ(s.EndReason(), StreamEnd::TimedOut) << c.name;
        EXPECT_GE(took, c.minMs) << c.name;
        EXPECT_LE(took, c.maxMs) << c.name;
        EXPECT_GT(s.counters().bytesOut, 0u) << c.name;
    }
}

// The deadline also ends WaitReadable early, as the end of the input.
TEST(StreamDeadlines, WaitReadableEndsAtTheDeadline) {
    auto [ours, peer] = SocketPair();
    Stream s(std::move(ours));
    s.SetDeadline(300);
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(s.WaitReadable(5000));
    EXPECT_LE(MillisecondsSince(start), 1500);
    EXPECT_EQ(s.EndReason(), StreamEnd::TimedOut);
    // Without a deadline the wait's own time runs out: false.
    auto [ours2, peer2] = SocketPair();
    Stream t(std::move(ours2));
    EXPECT_FALSE(t.WaitReadable(100));
    EXPECT_EQ(t.EndReason(), StreamEnd::Open);
}

namespace {

struct SSLCtxFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
struct SSLFree {
    void operator()(SSL *s) const { SSL_free(s); }
};

}  // namespace

// Under TLS a record that arrives in part is waited for under the idle
// limit, not in a blocking read: the rest in time completes the line, no
// rest ends the input by the limit.
TEST(StreamDeadlines, APartialTLSRecordIsWaitedForUnderTheLimit) {
    krvtest::BaseDir dir;
    dir.MakeTLSFiles();
    std::unique_ptr<SSL_CTX, SSLCtxFree> server(SSL_CTX_new(TLS_server_method()));
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(server.get(), dir.File("tls/server.cert").c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server.get(), dir.File("tls/server.key").c_str(), SSL_FILETYPE_PEM), 1);
    std::unique_ptr<SSL_CTX, SSLCtxFree> client(SSL_CTX_new(TLS_client_method()));

    for (const bool restInTime : {true, false}) {
        auto [ours, peer] = SocketPair();
        std::thread peerThread([&, fd = peer.get()] {
            std::unique_ptr<SSL, SSLFree> c(SSL_new(client.get()));
            SSL_set_fd(c.get(), fd);
            ASSERT_EQ(SSL_connect(c.get()), 1);
            // One record into memory, to be sent in two parts.
            BIO *memory = BIO_new(BIO_s_mem());
            SSL_set0_wbio(c.get(), memory);
            ASSERT_EQ(SSL_write(c.get(), "NOOP\r\n", 6), 6);
            char *bytes = nullptr;
            const long size = BIO_get_mem_data(memory, &bytes);
            const std::string record(bytes, static_cast<size_t>(size));
            krvtest::WriteAll(fd, record.substr(0, record.size() / 2));
            std::this_thread::sleep_for(std::chrono::milliseconds(restInTime ? 100 : 1000));
            if (restInTime) krvtest::WriteAll(fd, record.substr(record.size() / 2));
        });
        Stream s(std::move(ours));
        ASSERT_EQ(s.AcceptTLS(server.get(), 5), 0);
        s.SetIdleLimit(400);
        const Clock::time_point start = Clock::now();
        std::string line;
        const LineRead got = s.ReadLine(line, 100);
        const long took = MillisecondsSince(start);
        peerThread.join();
        if (restInTime) {
            EXPECT_EQ(got, LineRead::Complete);
            EXPECT_EQ(line, "NOOP\r\n");
        } else {
            EXPECT_EQ(got, LineRead::Closed);
            EXPECT_EQ(s.EndReason(), StreamEnd::TimedOut);
            EXPECT_LE(took, 900);
        }
    }
}

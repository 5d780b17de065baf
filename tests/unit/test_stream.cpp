// Core::Stream in process: bounded line reading at and around the limit,
// fed whole and byte by byte; literals split across reads; corked output
// counted in writes; and over a socket pair, the buffered input a select on
// the descriptor alone would miss, and pipelined replies leaving together.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/stream.h"
#include "harness.h"

using Core::LineRead;
using Core::Stream;

namespace {

// Every ReadLine result until the input ends: "C:<line>" for a complete
// line, "T" for an over-long one, "X" for the end.
std::string ReadAllLines(Stream &s, size_t limit) {
    std::string trace, line;
    for (;;) {
        const LineRead r = s.ReadLine(line, limit);
        if (r == LineRead::Closed) return trace + "X";
        if (r == LineRead::TooLong) {
            EXPECT_TRUE(line.empty());
            trace += "T|";
        } else {
            trace += "C:" + line + "|";
        }
    }
}

std::pair<Core::UniqueFd, Core::UniqueFd> SocketPair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    return {Core::UniqueFd(sv[0]), Core::UniqueFd(sv[1])};
}

}  // namespace

TEST(Stream, LinesAreBoundedAtTheExactLimitWhateverTheReadSizes) {
    const std::string nul("a\0b\r\n", 5);
    struct {
        const char *name;
        std::string input;
        size_t limit;
        std::string expect;
    } cases[] = {
        {"exactly the limit", "abc\r\n", 5, "C:abc\r\n|X"},
        {"one over the limit", "abcd\r\nok\r\n", 5, "T|C:ok\r\n|X"},
        {"CR at the limit, LF behind it", "abcd\r\nok\n", 5, "T|C:ok\n|X"},
        {"command hidden behind the limit", "xxxxxxQUIT\r\nQUIT\r\n", 6, "T|C:QUIT\r\n|X"},
        {"far over the limit", std::string(40000, 'x') + "\nok\n", 8, "T|C:ok\n|X"},
        {"bare LF and empty lines", "\n\r\na\n", 5, "C:\n|C:\r\n|C:a\n|X"},
        {"NUL bytes stay inside", nul + nul, 5, "C:" + nul + "|C:" + nul + "|X"},
        {"cut off by the end", "abc\r\nab", 5, "C:abc\r\n|X"},
        {"over-long and cut off", "abcdefgh", 5, "X"},
    };
    for (const auto &c : cases) {
        for (size_t piece : {size_t{1}, size_t{2}, size_t{5}, Stream::kReadChunk}) {
            Stream s(Stream::MemoryInput{c.input, piece});
            EXPECT_EQ(ReadAllLines(s, c.limit), c.expect) << c.name << ", pieces of " << piece;
            EXPECT_EQ(s.counters().bytesIn, c.input.size()) << c.name << ": every byte consumed";
        }
    }
}

TEST(Stream, LinePiecesSplitLongLinesAndDropWhatTheEndCutsOff) {
    Stream s(Stream::MemoryInput{"abcdefg\nhi\nxy", 1});
    std::string piece;
    std::vector<std::string> got;
    while (s.ReadLinePiece(piece, 4)) got.push_back(piece);
    EXPECT_EQ(got, (std::vector<std::string>{"abcd", "efg\n", "hi\n"}));
    EXPECT_TRUE(piece.empty());
}

// A literal or DATA block announced on a line and read with ReadExact,
// with the reads split at every possible position.
TEST(Stream, ExactReadsOfLiteralsSurviveEverySplit) {
    const std::string literal("he\0l\nlo", 7);
    const std::string input = "A1 APPEND {7}\r\n" + literal + " tail\r\nnext\r\n";
    for (size_t piece = 1; piece <= input.size(); ++piece) {
        Stream s(Stream::MemoryInput{input, piece});
        std::string line, data;
        ASSERT_EQ(s.ReadLine(line, 100), LineRead::Complete);
        EXPECT_EQ(line, "A1 APPEND {7}\r\n");
        EXPECT_EQ(s.ReadExact(data, 7), 7u) << piece;
        EXPECT_EQ(data, literal) << piece;
        EXPECT_EQ(s.ReadLine(line, 100), LineRead::Complete);
        EXPECT_EQ(line, " tail\r\n") << piece;
        char raw[5];
        EXPECT_EQ(s.ReadExact(raw, sizeof(raw)), 5u);
        EXPECT_EQ(std::string(raw, 5), "next\r");
        EXPECT_EQ(s.ReadExact(raw, sizeof(raw)), 1u) << "short only at the end";
    }
}

TEST(Stream, OutputIsCorkedUntilFlushOrTheNextRead) {
    Stream s(Stream::MemoryInput{"NEXT\r\n"});
    s.Printf("250-%s\r\n", "mail.example.test");
    s.Write("250-SIZE 1000\r\n");
    s.Printf("250 %s\r\n", "8BITMIME");
    EXPECT_EQ(s.counters().writes, 0u);
    EXPECT_EQ(s.Unflushed(), 52u);

    // The reader needs input: what was answered leaves first, in one write.
    std::string line;
    ASSERT_EQ(s.ReadLine(line, 100), LineRead::Complete);
    EXPECT_EQ(s.counters().writes, 1u);
    EXPECT_EQ(s.MemoryOutput(), "250-mail.example.test\r\n250-SIZE 1000\r\n250 8BITMIME\r\n");

    // A 100 KB message in 4 KB chunks leaves in a few large writes.
    const std::string chunk(4096, 'm');
    for (int i = 0; i < 25; ++i) s.Write(chunk);
    s.Write(".\r\n");
    EXPECT_TRUE(s.Flush());
    EXPECT_EQ(s.counters().writes, 3u);
    EXPECT_EQ(s.counters().bytesOut, s.MemoryOutput().size());
    EXPECT_EQ(s.MemoryOutput().size(), 52 + 25 * 4096 + 3u);

    // A block larger than the cork goes out behind the corked bytes.
    s.Write("+OK\r\n");
    s.Write(std::string(Stream::kOutputFlushSize, 'b'));
    EXPECT_EQ(s.counters().writes, 5u);
    EXPECT_EQ(s.MemoryOutput().substr(52 + 25 * 4096 + 3, 6), "+OK\r\nb");
}

// A command already read into the buffer makes the stream readable even
// though its descriptor is not; replies to pipelined commands leave in one
// write, when the stream has to wait for more.
TEST(Stream, PipelinedCommandsOverASocket) {
    auto [ours, peer] = SocketPair();
    const int peerFd = peer.get();
    Stream s(std::move(ours));
    EXPECT_FALSE(s.WaitReadable(0));

    krvtest::WriteAll(peerFd, "NOOP\r\nNOOP\r\nNOOP\r\n");
    std::string line;
    ASSERT_EQ(s.ReadLine(line, 100), LineRead::Complete);
    EXPECT_EQ(s.counters().reads, 1u);
    EXPECT_TRUE(s.WaitReadable(0));  // nothing left on the descriptor
    s.Write("250 OK\r\n");
    while (s.InputPending()) {
        ASSERT_EQ(s.ReadLine(line, 100), LineRead::Complete);
        s.Write("250 OK\r\n");
    }
    EXPECT_EQ(s.counters().writes, 0u);

    // Waiting for the next command sends the three replies at once.
    EXPECT_FALSE(s.WaitReadable(50));
    EXPECT_EQ(s.counters().writes, 1u);
    EXPECT_EQ(krvtest::ReadLine(peerFd) + krvtest::ReadLine(peerFd) + krvtest::ReadLine(peerFd),
              "250 OK\r\n250 OK\r\n250 OK\r\n");

    shutdown(peerFd, SHUT_WR);
    EXPECT_TRUE(s.WaitReadable(1000));  // the end of input is readable
    EXPECT_EQ(s.ReadLine(line, 100), LineRead::Closed);
}

TEST(Stream, WritesToAGonePeerBreakTheStreamWithoutASignal) {
    auto [ours, peer] = SocketPair();
    Stream s(std::move(ours));
    peer.reset();
    s.Write("221 Bye\r\n");
    EXPECT_FALSE(s.Flush());
    EXPECT_TRUE(s.Broken());
    s.Write("more");
    EXPECT_EQ(s.Unflushed(), 0u);
}

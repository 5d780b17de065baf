// The IMAP command-line tokenizer with literals read from a stream over
// memory (fed in one piece and byte by byte), its bounds, the list parser
// and the SASL PLAIN decoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/stream.h"
#include "core/utils.h"
#include "imap/imap_helper.h"

using Core::Stream;
using IMAPHelper::CommandLimits;
using IMAPHelper::CommandRefused;

namespace {

const CommandLimits kPreLogin{8192, 24 * 1024};

std::string Join(const std::vector<std::string> &tokens) {
    std::string out;
    for (const std::string &t : tokens) out += "[" + t + "]";
    return out;
}

}  // namespace

TEST(IMAPParseLine, TokensQuotesEscapesGroupsAndLiterals) {
    struct {
        const char *name;
        std::string line, input;
        std::string tokens, sent;
    } cases[] = {
        {"plain words", "a LOGIN user secret\r\n", "", "[a][LOGIN][user][secret]", ""},
        {"two blanks give an empty token", "a  NOOP\n", "", "[a][][NOOP]", ""},
        {"quoted blank and escaped quote", "a LOGIN \"u s\" \"p w\\\"x\\\\y\"\r\n", "",
         "[a][LOGIN][u s][p w\"x\\y]", ""},
        {"backslash dropped outside quotes", "a STORE 1 +FLAGS (\\Seen \\Deleted)\r\n", "",
         "[a][STORE][1][+FLAGS][(Seen Deleted)]", ""},
        {"nested groups stay whole", "a FETCH 1 (FLAGS BODY[HEADER.FIELDS (FROM TO)])\r\n", "",
         "[a][FETCH][1][(FLAGS BODY[HEADER.FIELDS (FROM TO)])]", ""},
        {"quoted parenthesis is plain", "a X \"(\" b\r\n", "", "[a][X][(][b]", ""},
        {"unbalanced close does not go negative", "a X ) b\r\n", "", "[a][X][)][b]", ""},
        {"close brace alone is plain", "a X b}c\r\n", "", "[a][X][b}c]", ""},
        {"text without a line end is dropped", "a NOOP", "", "[a]", ""},
        {"literal password", "a LOGIN user {6}\r\n", "se cr\"\r\n", "[a][LOGIN][user][se cr\"]",
         "+ Ok, reading 6 bytes\r\n"},
        {"binary literal with CRLF inside, more after it", "a APPEND box {5}\r\n",
         std::string("x\0\r\ny", 5) + " (Seen)\r\n", std::string("[a][APPEND][box][x") + '\0' + "\r\ny][(Seen)]",
         "+ Ok, reading 5 bytes\r\n"},
        {"two literals", "a LOGIN {1}\r\n", "u {2}\r\npw\r\n", "[a][LOGIN][u][pw]",
         "+ Ok, reading 1 bytes\r\n+ Ok, reading 2 bytes\r\n"},
    };
    for (auto &c : cases) {
        for (size_t piece : {Stream::kReadChunk, size_t{1}}) {
            Stream client(Stream::MemoryInput{c.input, piece});
            EXPECT_EQ(Join(IMAPHelper::ParseLine(c.line.c_str(), kPreLogin, client)), c.tokens)
                << c.name << " piece " << piece;
            client.Flush();
            EXPECT_EQ(client.MemoryOutput(), c.sent) << c.name;
        }
    }
}

// A literal the input ends inside is never used cut short, whether the
// client went away or the session's deadline ended the input.
TEST(IMAPParseLine, LiteralCutByTheEndOfInputIsDropped) {
    for (size_t piece : {Stream::kReadChunk, size_t{1}}) {
        Stream client(Stream::MemoryInput{"abc", piece});
        EXPECT_THROW(IMAPHelper::ParseLine("a APPEND INBOX {9}\r\n", kPreLogin, client), IMAPHelper::InputEnded)
            << "piece " << piece;
    }
}

// A large literal the caller asks to spool is written whole into the
// spool file, its token left empty, and the command goes on after it; a
// small one stays a token, and of two large ones the spool holds the last.
// A large literal cut by the end of input leaves no file open.
TEST(IMAPParseLine, LargeLiteralsAreSpooledToAFile) {
    const CommandLimits limits{1 << 20, 2 << 20};
    std::string big, other;
    for (size_t i = 0; i < IMAPHelper::kSpoolLiteralAbove + 1; ++i) {
        big += static_cast<char>(i % 251);
        other += static_cast<char>('a' + i % 26);
    }
    const std::string size = std::to_string(big.size());
    struct {
        const char *name;
        std::string line, input, tokens, spooled;
        size_t token;
    } cases[] = {
        {"large message last", "a APPEND box (\\Seen) {" + size + "}\r\n", big + "\r\n",
         "[a][APPEND][box][(Seen)][]", big, 4},
        {"small literal stays", "a APPEND box {3}\r\n", "abc\r\n", "[a][APPEND][box][abc]", "", 0},
        {"two large ones", "a X {" + size + "}\r\n", big + " {" + size + "}\r\n" + other + " y\r\n",
         "[a][X][" + big + "][][y]", other, 3},
    };
    for (auto &c : cases) {
        for (size_t piece : {Stream::kReadChunk, size_t{4093}}) {
            Stream client(Stream::MemoryInput{c.input, piece});
            IMAPHelper::SpooledLiteral spool;
            EXPECT_EQ(Join(IMAPHelper::ParseLine(c.line.c_str(), limits, client, &spool)), c.tokens)
                << c.name << " piece " << piece;
            EXPECT_FALSE(spool.failed) << c.name;
            if (c.spooled.empty()) {
                EXPECT_FALSE(spool.file) << c.name;
                continue;
            }
            ASSERT_TRUE(spool.file) << c.name;
            EXPECT_EQ(spool.token, c.token) << c.name;
            EXPECT_EQ(spool.size, c.spooled.size()) << c.name;
            std::string read(c.spooled.size() + 1, '\0');
            read.resize(fread(read.data(), 1, read.size(), spool.file.get()));
            EXPECT_TRUE(read == c.spooled) << c.name << ": " << read.size() << " bytes spooled";
        }
    }

    auto openFiles = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    const auto before = openFiles();
    Stream cut(Stream::MemoryInput{big.substr(0, 100000)});
    IMAPHelper::SpooledLiteral spool;
    EXPECT_THROW(IMAPHelper::ParseLine(("a APPEND box {" + size + "}\r\n").c_str(), limits, cut, &spool),
                 IMAPHelper::InputEnded);
    EXPECT_FALSE(spool.file);
    EXPECT_EQ(openFiles(), before);
}

// The tag of a line, as far as one can be read (also from the first part
// of an over-long line).
TEST(IMAPLineTag, TagCharactersEndedByABlankOrTheLineEnd) {
    struct {
        std::string line, tag;
    } cases[] = {
        {"a1 NOOP\r\n", "a1"},
        {"A.b-7] LOGIN x y\r\n", "A.b-7]"},
        {"a1\r\n", "a1"},
        {"a1\n", "a1"},
        {"t ID ((((((((", "t"},
        {"xxxxxxxxxxxxxxxx", ""},  // cut off before its end
        {" a NOOP\r\n", ""},
        {"\r\n", ""},
        {"", ""},
        {"* NOOP\r\n", ""},
        {"+ NOOP\r\n", ""},
        {"a(1 NOOP\r\n", ""},
        {"a{1 NOOP\r\n", ""},
        {"a\"1 NOOP\r\n", ""},
        {"a\\1 NOOP\r\n", ""},
        {"a%1 NOOP\r\n", ""},
        {std::string("a\x01 NOOP\r\n"), ""},
        {std::string("\xe4 NOOP\r\n"), ""},
        {std::string("a\0 NOOP\r\n", 10), ""},
        {"a\tNOOP\r\n", ""},
    };
    for (auto &c : cases) EXPECT_EQ(IMAPHelper::LineTag(c.line), c.tag) << c.line;
}

// A literal over a bound, of no size or of a size that is no number is
// refused before any of it is read: the bytes the client might send stay
// unread, and nothing is announced but the refusal.
TEST(IMAPParseLine, RefusedLiteralsAreNeverRead) {
    struct {
        const char *name;
        std::string line;
        CommandLimits limits;
        const char *reason;
    } cases[] = {
        {"over the literal bound", "a LOGIN user {8193}\r\n", kPreLogin, "Parameter too big"},
        {"zero", "a LOGIN user {0}\r\n", kPreLogin, "Parameter too big"},
        {"empty", "a LOGIN user {}\r\n", kPreLogin, "Parameter too big"},
        {"not a number", "a LOGIN user {12a}\r\n", kPreLogin, "Parameter too big"},
        {"signed", "a LOGIN user {+5}\r\n", kPreLogin, "Parameter too big"},
        {"would overflow", "a LOGIN user {18446744073709551621}\r\n", {SIZE_MAX, SIZE_MAX}, "Parameter too big"},
        {"over the command bound", "a LOGIN user {100}\r\n", {200, 110}, "Parameter too big"},
        {"line alone over the command bound", "a LOGIN user {5}\r\n", {200, 10}, "Parameter too big"},
    };
    for (auto &c : cases) {
        Stream client(Stream::MemoryInput{std::string(9000, 'x')});
        try {
            IMAPHelper::ParseLine(c.line.c_str(), c.limits, client);
            ADD_FAILURE() << c.name << ": not refused";
        } catch (const CommandRefused &e) {
            EXPECT_STREQ(e.what(), c.reason) << c.name;
        }
        client.Flush();
        EXPECT_EQ(client.MemoryOutput(), "* NO Parameter too big\r\n") << c.name;
        EXPECT_EQ(client.Buffered(), 0u) << c.name;  // nothing read
    }

    // The lines and literals of one command count together.
    Stream many(Stream::MemoryInput{"aaaa {4}\r\nbbbb {4}\r\ncccc\r\n"});
    EXPECT_THROW(IMAPHelper::ParseLine("a X {4}\r\n", CommandLimits{8, 24}, many), CommandRefused);

    // A continuation line over the line bound ends the command too.
    Stream longLine(Stream::MemoryInput{"ab " + std::string(9000, 'y') + "\r\n"});
    try {
        IMAPHelper::ParseLine("a X {2}\r\n", kPreLogin, longLine);
        ADD_FAILURE() << "long continuation line accepted";
    } catch (const CommandRefused &e) {
        EXPECT_STREQ(e.what(), "Line too long");
    }
}

TEST(IMAPParseList, ItemsAtTheTopLevelKeepTheirInnerBrackets) {
    struct {
        const char *text, *items;
    } cases[] = {
        {"(FLAGS BODY[HEADER.FIELDS (FROM TO)])", "[FLAGS][BODY[HEADER.FIELDS (FROM TO)]]"},
        {"(Seen Deleted)", "[Seen][Deleted]"},
        {"(\rSeen)", "[Seen]"},
        {"()", "[]"},
        {"(a  b)", "[a][][b]"},
        {"FLAGS UID", "[FLAGS]"},  // an item no blank or bracket ends is dropped
        {"", ""},
    };
    for (auto &c : cases) EXPECT_EQ(Join(IMAPHelper::ParseList(c.text)), c.items) << c.text;

    EXPECT_TRUE(IMAPHelper::IsList("(a)"));
    EXPECT_FALSE(IMAPHelper::IsList("()"));
    EXPECT_FALSE(IMAPHelper::IsList("(a"));
    EXPECT_FALSE(IMAPHelper::IsList(nullptr));
    EXPECT_EQ(IMAPHelper::Trim(" \t\r\nab c\r\n "), "ab c");
    EXPECT_EQ(IMAPHelper::RTrim(" ab \r\n"), " ab");
    EXPECT_EQ(IMAPHelper::Trim(" \r\n"), "");
}

TEST(IMAPAuthPlain, UserAndPasswordFromTheResponse) {
    Core::Utils utils;
    auto encode = [&](const std::string &raw) {
        std::unique_ptr<char, decltype(&free)> text(
            utils.Base64Encode(raw.data(), false, static_cast<int>(raw.size())), &free);
        return std::string(text.get());
    };
    struct {
        const char *name;
        std::string token, user, password;
    } cases[] = {
        {"no authorisation identity", encode(std::string("\0user@x\0secret", 14)), "user@x", "secret"},
        {"authorisation identity ignored", encode(std::string("admin\0u\0p w", 11)), "u", "p w"},
        {"after a third NUL ignored", encode(std::string("\0u\0pw\0junk", 10)), "u", "pw"},
        {"line end stripped", encode(std::string("\0u\0pw", 5)) + "\r\n", "u", "pw"},
        {"no NUL at all", encode("userpassword"), "", ""},
        {"user only", encode(std::string("\0u", 2)), "u", ""},
        {"empty", "", "", ""},
    };
    for (auto &c : cases) {
        std::string user = "old", password = "old";
        utils.ParseIMAPAuthPlain(c.token, user, password);
        EXPECT_EQ(user, c.user) << c.name;
        EXPECT_EQ(password, c.password) << c.name;
    }
}

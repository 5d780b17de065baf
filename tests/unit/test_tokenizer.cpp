// Unit tests for the command line tokenizer: words from memory, the folded
// and clipped command word, subcommand shifting, and %d-style numbers.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tokenizer.h"

namespace {

using Core::CommandLine;
using Core::Tokenize;

// Copies the parsed words into strings so they compare directly with the expected vectors.
std::vector<std::string> Words(const CommandLine &c) { return {c.args.begin(), c.args.end()}; }

// Each case gives the input line, the verb limit, and the expected folded verb, typed verb and
// words. The verb is clipped to the limit before folding, and the clipped tail is dropped rather
// than becoming a word: "RETRIEVE 1" with limit 5 gives RETRI and {"1"}. Only ASCII letters are
// uppercased, so the bytes 0xE4 and 0xF6 pass through unchanged. A NUL byte ends all tokenizing.
TEST(Tokenizer, SplitsLinesIntoVerbAndWords) {
    struct Case {
        const char *name;
        std::string line;
        size_t verbLimit;
        std::string verb, typedVerb;
        std::vector<std::string> args;
    };
    const std::string longWord(600, 'h');
    const Case cases[] = {
        {"empty input", "", 5, "", "", {}},
        {"line end only", "\r\n", 5, "", "", {}},
        {"blanks only", " \t \v\f \r\n", 5, "", "", {}},
        {"verb folded, typed kept", "list\r\n", 5, "LIST", "list", {}},
        {"mixed case", "sTaRtTlS\r\n", 10, "STARTTLS", "sTaRtTlS", {}},
        {"extra spaces everywhere", "   LiSt    3     \r\n", 5, "LIST", "LiSt", {"3"}},
        {"tabs separate", "TOP\t1\t10\r\n", 5, "TOP", "TOP", {"1", "10"}},
        {"bare LF", "noop\n", 5, "NOOP", "noop", {}},
        {"no line end", "RETR 2", 5, "RETR", "RETR", {"2"}},
        {"verb clipped, rest of it no argument", "RETRIEVE 1\r\n", 5, "RETRI", "RETRI", {"1"}},
        {"verb of exactly the limit", "XYZZY\r\n", 5, "XYZZY", "XYZZY", {}},
        {"over-long argument kept whole", "HELO " + longWord + "\r\n", 10, "HELO", "HELO", {longWord}},
        {"only ASCII letters fold", "\xe4q\xf6 x\r\n", 5, "\xe4Q\xf6", "\xe4q\xf6", {"x"}},
        {"NUL ends the words", std::string("NOOP\0 more\r\n", 12), 10, "NOOP", "NOOP", {}},
        {"NUL inside a word cuts it", std::string("AUTH PL\0AIN\r\n", 13), 10, "AUTH", "AUTH", {"PL"}},
        {"NUL first: no word", std::string("\0NOOP\r\n", 7), 10, "", "", {}},
    };
    for (const Case &c : cases) {
        const CommandLine command = Tokenize(c.line, c.verbLimit);
        EXPECT_EQ(command.verb, c.verb) << c.name;
        EXPECT_EQ(command.typedVerb, c.typedVerb) << c.name;
        EXPECT_EQ(Words(command), c.args) << c.name;
        // A line is empty exactly when it yields no verb, so blank lines and lines starting with
        // NUL count as empty.
        EXPECT_EQ(command.Empty(), c.verb.empty()) << c.name;
        // The whole line stays at hand for handlers that read it positionally.
        EXPECT_EQ(command.line.size(), c.line.size()) << c.name;
    }
}

// `Arg()` past the last word returns an empty view rather than failing. `Clip()` cuts to at most
// the given length: 200 characters clipped to 128 gives 128, while a 500 limit leaves all 200.
TEST(Tokenizer, MissingArgumentsAreEmptyAndClipBoundsTheRest) {
    const std::string line = "HELO " + std::string(200, 'x') + "\r\n";
    const CommandLine command = Tokenize(line, 10);
    EXPECT_EQ(command.Arg(0).size(), 200u);
    EXPECT_EQ(Core::Clip(command.Arg(0), 128), std::string(128, 'x'));
    EXPECT_EQ(Core::Clip(command.Arg(0), 500).size(), 200u);
    EXPECT_TRUE(command.Arg(1).empty());
    EXPECT_TRUE(command.Arg(99).empty());
}

// `Shifted()` tokenizes the first argument as the new verb, folding and clipping it with the
// original limit. The later words become the arguments, and the whole line is unchanged. With no
// argument, the shifted command is empty.
TEST(Tokenizer, ShiftedMakesTheSubcommandTheVerb) {
    const CommandLine uid = Tokenize("UID fetch 1:* (FLAGS)\r\n", 19);
    const CommandLine sub = uid.Shifted();
    EXPECT_EQ(sub.verb, "FETCH");
    EXPECT_EQ(sub.typedVerb, "fetch");
    EXPECT_EQ(Words(sub), (std::vector<std::string>{"1:*", "(FLAGS)"}));
    EXPECT_EQ(sub.line, uid.line);

    EXPECT_TRUE(Tokenize("UID\r\n", 19).Shifted().Empty());
    EXPECT_EQ(Tokenize("X ABCDEFGHIJ\r\n", 5).Shifted().verb, "ABCDE");  // the same verb limit
}

// Expected values: an optional sign then decimal digits, stopping at the first non-digit, so
// "0x10" reads 0. A sign with no digit directly after it, including "- 1", gives no value. Values
// beyond the int range are clamped to INT_MAX or INT_MIN.
TEST(Tokenizer, LeadingIntReadsLikePercentD) {
    struct Case {
        const char *word;
        std::optional<int> value;
    };
    const Case cases[] = {
        {"3", 3},
        {"007", 7},
        {"+3", 3},
        {"-1", -1},
        {"0", 0},
        {"3abc", 3},
        {"0x10", 0},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"- 1", std::nullopt},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        // Out of range: held at the limit, never wrapped (4294967297 must
        // not become message 1).
        {"2147483648", INT_MAX},
        {"4294967297", INT_MAX},
        {"-2147483649", INT_MIN},
        {"99999999999999999999999999", INT_MAX},
    };
    // The word is quoted in the failure message so that the empty case is visible.
    for (const Case &c : cases) EXPECT_EQ(Core::LeadingInt(c.word), c.value) << '"' << c.word << '"';
}

}  // namespace

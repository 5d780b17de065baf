// Unit tests for the text, encoding, file and random helpers of Core::Utils
// and the process-wide compiled patterns.
#define PCRE2_CODE_UNIT_WIDTH 8

#include <gtest/gtest.h>
#include <pcre2.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/utils.h"

namespace {

using Core::Utils;

// Owns the buffers that Base64Encode and Base64Decode return and releases them with free rather
// than delete, so each result is freed when the Malloced goes out of scope.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using Malloced = std::unique_ptr<char, FreeDeleter>;

// The instance methods of Core::Utils need an object; none of the tested
// ones touches the database.
class UtilsTest : public ::testing::Test {
protected:
    // A default-constructed Utils shared by each test of the fixture; the Base64, string, random
    // key, file and sleep helpers are called on it.
    Utils utils_;

    // Copies the returned C string into a std::string before the Malloced frees it, so an encoding
    // can never hold an embedded NUL.
    std::string Encode(const std::string &data, bool modified) {
        Malloced out(utils_.Base64Encode(data.data(), modified, static_cast<int>(data.size())));
        return out.get();
    }
    // Decoded bytes including the two terminating zero bytes.
    std::string Decode(const char *text, bool modified) {
        // Base64Decode stores the decoded byte count here; building the string from this length
        // keeps the zero bytes that a C-string copy would cut off.
        int length = -1;
        Malloced out(utils_.Base64Decode(text, modified, &length));
        return std::string(out.get(), length);
    }
};

// --- Base64 ----------------------------------------------------------------

TEST_F(UtilsTest, Base64EncodeKnownValues) {
    struct Case {
        std::string data;
        bool modified;
        const char *expected;
    };
    // The modified alphabet drops the '=' padding: "a" is one byte, so two characters "YQ" carry
    // its 8 bits and the plain form adds two '=' to reach a group of four.
    const Case cases[] = {
        {"", false, ""},
        {"abc", false, "YWJj"},
        {"abc", true, "YWJj"},
        {"a", false, "YQ=="},
        {"a", true, "YQ"},
        {"ab", false, "YWI="},
        {"ab", true, "YWI"},
        {"\xfb\xff", false, "+/8="},  // the two alphabets differ in value 63
        {"\xfb\xff", true, "+,8"},
        {std::string("\x00\x01\x02\xfd\xfe\xff\x80", 7), false, "AAEC/f7/gA=="},
    };
    // SCOPED_TRACE names the expected text in any failure message, since the cases share one loop.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(Encode(c.data, c.modified), c.expected);
    }
}

// A length of -1 makes the encoder stop at the first NUL, so only "a" is encoded, while the
// explicit length 3 takes all of "a\0b".
TEST_F(UtilsTest, Base64EncodeLengthMinusOneStopsAtNul) {
    const char data[] = "a\0b";
    Malloced whole(utils_.Base64Encode(data, false, 3));
    Malloced toNul(utils_.Base64Encode(data, false, -1));
    EXPECT_STREQ(whole.get(), "YQBi");
    EXPECT_STREQ(toNul.get(), "YQ==");
}

TEST_F(UtilsTest, Base64DecodeCountsFillerAndTerminator) {
    struct Case {
        const char *text;
        bool modified;
        std::string expected;  // including filler and the two terminating zeros
    };
    // The decoder always fills a whole group of three bytes. For example "YWJjY" decodes "YWJj" to
    // "abc", then the lone 'Y' (value 24) gives 24 shifted left by 2, which is 96 or '`', plus two
    // filler zeros and the two terminators, for 8 bytes.
    const Case cases[] = {
        {"YWJj", false, std::string("abc\0\0", 5)},
        {"YQ==", false, std::string("a\0\0\0\0", 5)},
        {"YQ", true, std::string("a\0\0\0\0", 5)},
        {"", false, std::string("\0\0", 2)},
        {"YWJjY", false, std::string("abc`\0\0\0\0", 8)},  // a lone last character
        {"YW\r\nJj ", false, std::string("abc\0\0", 5)},  // line breaks and blanks skipped
        {"+,8", true, std::string("\xfb\xff\0\0\0", 5)},
        {"+/8=", false, std::string("\xfb\xff\0\0\0", 5)},
        // A character of the other alphabet is skipped: "+8" is decoded.
        {"+/8", true, std::string("\xfb\xc0\0\0\0", 5)},
        {"+,8=", false, std::string("\xfb\xc0\0\0\0", 5)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Decode(c.text, c.modified), c.expected);
    }

    // A null length pointer is accepted; the result is still terminated, so it can be compared as
    // a C string.
    Malloced noLength(utils_.Base64Decode("YWJj", false, nullptr));
    EXPECT_STREQ(noLength.get(), "abc");
}

TEST_F(UtilsTest, Base64RoundTripsBinaryOfEveryRemainder) {
    for (const bool modified : {false, true}) {
        for (size_t n = 0; n <= 10; ++n) {
            std::string data;
            // Each byte is 255 minus a multiple of 37 taken modulo 256, so the data mixes high and
            // low values and no two of its first ten bytes are equal.
            for (size_t i = 0; i < n; ++i) data += static_cast<char>(255 - i * 37);
            SCOPED_TRACE(testing::Message() << "modified=" << modified << " n=" << n);

            const std::string decoded = Decode(Encode(data, modified).c_str(), modified);
            // Whole groups of three bytes plus the two terminating zeros.
            ASSERT_EQ(decoded.size(), (n + 2) / 3 * 3 + 2);
            EXPECT_EQ(decoded.substr(0, n), data);
            // Every byte past the data, whether filler or terminator, must be zero.
            EXPECT_EQ(decoded.substr(n), std::string(decoded.size() - n, '\0'));
        }
    }
}

// --- MD5, trimming, splitting, escaping -------------------------------------

TEST(TextTest, MD5IsLowerCaseHexOfAllBytes) {
    EXPECT_EQ(Utils::MD5(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Utils::MD5("The quick brown fox jumps over the lazy dog"),
              "9e107d9d372bb6826bd81d3542a419d6");
    // The NUL in the middle must be hashed too, so the digest differs from that of "a".
    EXPECT_EQ(Utils::MD5(std::string("a\0b", 3)), "70350f6027bce3713f6b76473084309b");
}

TEST(TextTest, TrimAndRTrimChangeTheTextAndReturnIt) {
    struct Case {
        std::string text, characters, trimmed, rtrimmed;
    };
    // Trim strips the given characters from both ends and RTrim from the right only; an empty set
    // of characters leaves the text as it was.
    const Case cases[] = {
        {"  hello \r\n", " \r\n\t", "hello", "  hello"},
        {"\t a b \t", "\t ", "a b", "\t a b"},
        {" \t \r\n", " \r\n\t", "", ""},
        {"", " ", "", ""},
        {"xxaxx", "x", "a", "xxa"},
        {"keep", "", "keep", "keep"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        // Both functions change the string passed in and return it, so the return value and the
        // variable are each checked.
        EXPECT_EQ(Utils::Trim(text, c.characters), c.trimmed);
        EXPECT_EQ(text, c.trimmed);
        text = c.text;
        EXPECT_EQ(Utils::RTrim(text, c.characters), c.rtrimmed);
        EXPECT_EQ(text, c.rtrimmed);
    }
}

TEST(TextTest, ExplodeOutsideOfQuotation) {
    struct Case {
        const char *text;
        char separator;
        bool keepQuotes;
        std::vector<std::string> expected;
    };
    // Blanks and tabs around each piece are removed, and pieces left empty are not stored at all.
    const Case cases[] = {
        {R"(a,"b,c",d)", ',', false, {"a", "b,c", "d"}},
        {R"(a,"b,c",d)", ',', true, {"a", R"("b,c")", "d"}},
        {"a,,b, \t ,c,", ',', false, {"a", "b", "c"}},  // empty pieces dropped
        {" a \t,\tb ", ',', false, {"a", "b"}},
        {R"(say \"hi\", x)", ',', false, {R"(say "hi")", "x"}},
        {R"(a\\b)", ',', false, {R"(a\b)"}},
        // The separator still splits after a backslash; the escape then
        // applies to the next character, here a quote taken literally.
        {R"(x\,"y,z")", ',', false, {"x", "\"y", "z"}},
        {R"(one "two three" four)", ' ', false, {"one", "two three", "four"}},
        {"", ',', false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The vector starts with an entry so that the expected lists prove the function clears it
        // before adding pieces.
        std::vector<std::string> parts = {"left over"};
        Utils::ExplodeOutsideOfQuotation(c.text, parts, c.separator, c.keepQuotes);
        EXPECT_EQ(parts, c.expected);
    }
}

TEST(TextTest, PCREEscapeMakesTextMatchLiterally) {
    EXPECT_EQ(Utils::PCREEscape("a.b*c"), "a\\.b\\*c");
    // '-', '#' and the space are left unescaped.
    EXPECT_EQ(Utils::PCREEscape("-#x y"), "-#x y");
    const std::string special = "!$()*+./:<=>?[\\]^{|}";
    std::string expected;
    // Every character of the special set gets one backslash in front of it.
    for (const char c : special) expected += std::string("\\") + c;
    EXPECT_EQ(Utils::PCREEscape(special), expected);

    // The escaped text matches itself and nothing that merely fits it as a pattern.
    for (const std::string &text : {special, std::string("*.example.com"), std::string("a+b")}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(Utils::Match("^" + Utils::PCREEscape(text) + "$", text, false));
    }
    // Unescaped, "a.c" would match "abc" through the dot; escaped, it must not.
    EXPECT_FALSE(Utils::Match("^" + Utils::PCREEscape("a.c") + "$", "abc", false));
}

TEST(TextTest, Match) {
    struct Case {
        const char *pattern, *subject;
        bool caseless, expected;
    };
    // A pattern that fails to compile makes Match return false rather than raise an error.
    const Case cases[] = {
        {"^abc$", "abc", false, true},
        {"b", "abc", false, true},  // anywhere in the subject
        {"ABC", "xabcx", true, true},
        {"ABC", "xabcx", false, false},
        {"^.*@example\\.com$", "user@example.com", false, true},
        {"([", "([", false, false},  // does not compile
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(Utils::Match(c.pattern, c.subject, c.caseless), c.expected);
    }
}

TEST(TextTest, DomainMatches) {
    struct Case {
        const char *a, *b;
        bool expected;
    };
    // The cases show matching that ignores case and compares whole labels: a name matches its own
    // subdomains in either order, and "evilexample.com" does not match "example.com" because the
    // label boundary differs.
    const Case cases[] = {
        {"example.com", "EXAMPLE.Com", true},
        {"mail.example.com", "example.com", true},
        {"example.com", "mail.example.com", true},
        {"a.example.com", "B.example.COM", true},
        {"x.mail.example.com", "y.example.com", true},
        {"localhost", "localhost", true},
        {"example.com", "evilexample.com", false},
        {"mail.evilexample.com", "example.com", false},
        {"mail.example.org", "example.com", false},
        {"host", "otherhost", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " ~ " << c.b);
        EXPECT_EQ(Utils::DomainMatches(c.a, c.b), c.expected);
    }
}

TEST(TextTest, IsNumeric) {
    // The empty string counts as numeric, and only a leading '-' is allowed as a sign; '+', a
    // leading blank and a decimal point are not.
    for (const char *yes : {"-12", "0", "007", ""}) EXPECT_TRUE(Utils::IsNumeric(yes)) << yes;
    for (const char *no : {"1-2", "12a", " 1", "+1", "1.5"}) EXPECT_FALSE(Utils::IsNumeric(no)) << no;
}

TEST_F(UtilsTest, StringHelpers) {
    // Any text with a non-zero numeric value counts as true, as "10" shows; words such as "yes"
    // and "true" do not, and a null pointer gives false.
    EXPECT_TRUE(utils_.StrToBool("1"));
    EXPECT_TRUE(utils_.StrToBool("10"));
    for (const char *no : {"0", "", "yes", "true", " 1"}) EXPECT_FALSE(utils_.StrToBool(no)) << no;
    EXPECT_FALSE(utils_.StrToBool(nullptr));

    // The byte above 127 must come through both conversions unchanged, as only ASCII letters
    // change case.
    char text[] = "MiXeD 123 \xc4";
    // Both conversions work in place and return the same pointer they were given.
    EXPECT_EQ(utils_.StrToLower(text), text);
    EXPECT_STREQ(text, "mixed 123 \xc4");
    EXPECT_EQ(utils_.StrToUpper(text), text);
    EXPECT_STREQ(text, "MIXED 123 \xc4");
}

// --- Random keys ---------------------------------------------------------------

TEST_F(UtilsTest, MakeRandomKeyWritesOnlyTheTerminatorForNoLength) {
    // For zero or negative lengths only the first byte becomes the terminator; the second byte
    // staying 'x' shows nothing else is written.
    for (const int length : {0, -5}) {
        char buffer[4] = {'x', 'x', 'x', 'x'};
        utils_.MakeRandomKey(buffer, length);
        EXPECT_EQ(buffer[0], '\0');
        EXPECT_EQ(buffer[1], 'x');
    }
}

TEST_F(UtilsTest, MakeRandomKeyUsesTheWholeAlphabetAndStaysInBounds) {
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::set<char> seen;
    std::set<std::string> keys;
    for (int round = 0; round < 200; ++round) {
        // Two spare bytes: index 32 must hold the terminator and index 33 must keep its '#' fill,
        // which catches any write past the key.
        char buffer[34];
        memset(buffer, '#', sizeof(buffer));
        utils_.MakeRandomKey(buffer, 32);
        ASSERT_EQ(buffer[32], '\0');
        ASSERT_EQ(buffer[33], '#');
        const std::string key(buffer);
        ASSERT_EQ(key.find_first_not_of(alphabet), std::string::npos) << key;
        seen.insert(key.begin(), key.end());
        // 200 distinct keys out of 200 rounds shows that the keys differ from call to call.
        keys.insert(key);
    }
    EXPECT_EQ(seen.size(), alphabet.size());  // 6400 draws leave none out
    EXPECT_EQ(keys.size(), 200u);
}

// --- Memory -------------------------------------------------------------------

TEST(TextDeathTest, SafeMallocEndsTheProcessWhenOutOfMemory) {
    // Half of SIZE_MAX bytes cannot be allocated, so SafeMalloc has to print the message on stderr
    // and exit with code 1 instead of returning.
    EXPECT_EXIT(Utils::SafeMalloc(SIZE_MAX / 2), testing::ExitedWithCode(1),
                "Out of memory \\(tried to allocate [0-9]+ bytes\\)\n$");
}

// --- Files and sleeping -------------------------------------------------------

class FileHelpersTest : public UtilsTest {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the array must be writable.
        char pattern[] = "/tmp/krv_test_text.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The directory is removed only when SetUp got as far as creating it.
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    std::string dir_;
};

TEST_F(FileHelpersTest, ExistenceAndSize) {
    const std::string path = dir_ + "/data";
    EXPECT_FALSE(utils_.FileExists(path.c_str()));
    // A missing file reports a size of 0 instead of failing.
    EXPECT_EQ(utils_.FileSize(path.c_str()), 0);

    std::ofstream(path) << std::string(5000, 'x');
    EXPECT_TRUE(utils_.FileExists(path.c_str()));
    EXPECT_EQ(utils_.FileSize(path.c_str()), 5000);
    // FileExists also holds for a directory.
    EXPECT_TRUE(utils_.FileExists(dir_.c_str()));
}

TEST_F(FileHelpersTest, TouchCreatesOrRefreshesWithoutTruncating) {
    const std::string path = dir_ + "/state";
    ASSERT_TRUE(utils_.Touch(path.c_str()));
    EXPECT_TRUE(utils_.FileExists(path.c_str()));
    EXPECT_EQ(utils_.FileSize(path.c_str()), 0);

    std::ofstream(path) << "content";
    // Setting both times to a fixed moment far in the past lets the next check tell whether Touch
    // renewed the modification time.
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);

    ASSERT_TRUE(utils_.Touch(path.c_str()));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_GE(st.st_mtime, time(nullptr) - 60);
    // Seven bytes is the length of "content", which shows Touch left the data in place.
    EXPECT_EQ(st.st_size, 7);

    // Touch fails when the parent directory does not exist.
    EXPECT_FALSE(utils_.Touch((dir_ + "/missing/state").c_str()));
}

// Without a handler, the default action for SIGALRM would end the test process.
void IgnoreAlarm(int) {}

TEST_F(UtilsTest, MilliSleepLastsTheFullTimeDespiteSignals) {
    struct sigaction action {}, previous {};
    action.sa_handler = IgnoreAlarm;  // no SA_RESTART: nanosleep is interrupted
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    // The timer fires every 10 ms, so about eight signals land inside the 80 ms sleep, each
    // cutting a nanosleep short.
    const itimerval timer{{0, 10000}, {0, 10000}};  // every 10 ms
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

    const auto start = std::chrono::steady_clock::now();
    utils_.MilliSleep(80);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    // The timer and handler are restored before the check, so a failure does not leave signals
    // running into later tests.
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_GE(elapsed, std::chrono::milliseconds(80));
}

// --- Compiled patterns --------------------------------------------------------

// The captured groups of the first match, or nothing.
std::vector<std::string> FirstMatch(pcre2_code *pattern, const std::string &subject) {
    // The match data is sized from the pattern, so it has room for all of the pattern's groups.
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(pattern, nullptr), &pcre2_match_data_free);
    const int rc = pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                               subject.size(), 0, 0, data.get(), nullptr);
    std::vector<std::string> groups;
    const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(data.get());
    // On no match rc is negative and the loop does not run, which gives the empty result;
    // otherwise pair i of the ovector holds the start and end of group i, with group 0 being the
    // whole match.
    for (int i = 0; i < rc; ++i)
        groups.push_back(subject.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
    return groups;
}

TEST(TextTest, CompiledPatternsFindTheirTargets) {
    // CompilePatterns sets the shared pointers in Core, and the tests below read them directly.
    Utils::CompilePatterns();
    ASSERT_NE(Core::pMailPattern, nullptr);

    EXPECT_EQ(FirstMatch(Core::pMailPattern, "To: \"J\" <john.o'neil+x@mail.example.com>")[0],
              "john.o'neil+x@mail.example.com");
    EXPECT_TRUE(FirstMatch(Core::pMailPattern, "no address@here").empty());
    EXPECT_EQ(FirstMatch(Core::pIPPattern, "from [192.168.10.254] by")[0], "192.168.10.254");
    // The groups are the whole match, an outer capture of the same text, then charset, encoding
    // and encoded text.
    EXPECT_EQ(FirstMatch(Core::pHeaderPattern, "Subject: =?utf-8?B?SGk=?= there"),
              (std::vector<std::string>{"=?utf-8?B?SGk=?=", "=?utf-8?B?SGk=?=", "utf-8", "B",
                                        "SGk="}));
    // Group 1 holds the id without its angle brackets; at() throws instead of reading past the end
    // when nothing matched.
    EXPECT_EQ(FirstMatch(Core::pMsgIdPattern, "In-Reply-To: <abc.123@host>").at(1), "abc.123@host");

    Utils::CompilePatterns();  // compiling again replaces the set
    Utils::FreePatterns();
    // FreePatterns sets every shared pointer back to null, so a later caller can check whether the
    // patterns were compiled.
    EXPECT_EQ(Core::pMailPattern, nullptr);
    EXPECT_EQ(Core::pIPPattern, nullptr);
    EXPECT_EQ(Core::pHeaderPattern, nullptr);
    EXPECT_EQ(Core::pMsgIdPattern, nullptr);
}

}  // namespace

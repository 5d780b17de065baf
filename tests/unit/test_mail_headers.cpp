// Unit tests for Mail and MailHeader: unfolding and merging of header
// lines, RFC 2047 decoding, the multipart flag and priority, and the
// extraction of mail addresses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/utils.h"
#include "mime/mail.h"

namespace {

// The encoded-word and address patterns are compiled once per process.
class PatternEnvironment : public ::testing::Environment {
public:
    // gtest runs this once before the first test in the binary and TearDown once after the last,
    // so every test here parses with the patterns already compiled.
    void SetUp() override { Core::Utils::CompilePatterns(); }
    void TearDown() override { Core::Utils::FreePatterns(); }
};
// Registering from a namespace-scope initializer adds the environment during static
// initialisation, before RUN_ALL_TESTS starts; gtest owns the object from then on, and the pointer
// is kept only to have something to initialise.
const auto *const kPatterns = ::testing::AddGlobalTestEnvironment(new PatternEnvironment);

// Feeds `block` to `mail` one LF-separated line at a time, CRs included.
void ParseBlock(Korvane::Mail &mail, const std::string &block) {
    size_t start = 0;
    // `<=` rather than `<` makes a block that ends in LF feed one last empty line, and makes an
    // empty block feed one empty line: "a\nb" feeds "a" and "b", and "a\n" feeds "a" and "". CRs
    // are not stripped, so "Subject: x\r" reaches Parse with its CR.
    while (start <= block.size()) {
        size_t end = block.find('\n', start);
        // The last line, having no LF, runs to the end of the block.
        if (end == std::string::npos) end = block.size();
        std::string line = block.substr(start, end - start);
        mail.Parse(line.data());
        // Steps past the LF; after the last line start becomes size()+1, which ends the loop.
        start = end + 1;
    }
}

// Takes ownership of the malloc'd entries.
std::vector<std::string> TakeAll(std::vector<char *> &entries) {
    std::vector<std::string> result;
    for (char *entry : entries) {
        // Each entry is copied into a std::string before it is freed, so the result owns its text.
        result.emplace_back(entry);
        free(entry);
    }
    // Clearing leaves the caller's vector without pointers to freed memory, so it can be filled
    // again.
    entries.clear();
    return result;
}

// --- Parsing and decoding ------------------------------------------------

struct HeaderCase {
    // Used only as the case name, for PrintTo and the instantiation name generator; it must stay
    // letters and digits, because gtest accepts nothing else in a test name.
    const char *title;
    std::string block;
    // Passed to SetDecode before any line is parsed; the decode flag only affects fields created
    // after it is set.
    bool decode;
    const char *field;
    const char *expected;  // null: the field must not exist
};

// gtest finds this overload by argument-dependent lookup, so a failing case is reported by its
// title instead of a dump of the struct's bytes.
void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.title; }

class HeaderValueTest : public ::testing::TestWithParam<HeaderCase> {};

// Each case parses its block into a fresh Mail and checks the value GetHeader returns for one
// field, or that the field is absent.
TEST_P(HeaderValueTest, ValueAfterParsing) {
    const HeaderCase &c = GetParam();
    Mail mail;
    mail.SetDecode(c.decode);
    ParseBlock(mail, c.block);
    const char *value = mail.GetHeader(c.field);
    if (c.expected == nullptr) {
        // The streamed value is printed only when the check fails, and then it is non-null.
        EXPECT_EQ(value, nullptr) << value;
    } else {
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(std::string(value), c.expected);
    }
}

const HeaderCase kHeaderCases[] = {
    // Unfolding: the joining blank plus the continuation's own white space.
    {"FoldedWithTab", "Subject: Quarterly figures\r\n\tfor the board\r", false, "subject",
     "Quarterly figures \tfor the board"},
    {"FoldedWithSpaces",
     "Received: from mx1.example.net (mx1.example.net [192.0.2.7])\r\n"
     "        by relay.example.org with ESMTPS id 4Qx1\r\n"
     "        for <anna@example.org>; Tue, 4 Mar 2025 10:15:02 +0100\r",
     false, "received",
     "from mx1.example.net (mx1.example.net [192.0.2.7])         by relay.example.org with "
     "ESMTPS id 4Qx1         for <anna@example.org>; Tue, 4 Mar 2025 10:15:02 +0100"},
    {"TrailingWhiteSpaceTrimmed", "Subject: Lunch?  \t\r", false, "subject", "Lunch?"},
    {"ColonsInsideValue", "Date: Tue, 4 Mar 2025 10:15:02 +0100", false, "date",
     "Tue, 4 Mar 2025 10:15:02 +0100"},
    {"LineEndingAtColon", "X-Spam-Flag:\r\nX-Other: 1", false, "x-spam-flag", ""},
    {"BlankBeforeColonContinues", "Subject: Hello\nNot a field: really", false, "subject",
     "Hello Not a field: really"},
    {"BlankBeforeColonIsNoField", "Subject: Hello\nNot a field: really", false, "not a field",
     nullptr},
    {"ContinuationBeforeAnyFieldIgnored", "\tstray text\nSubject: Hi", false, "subject", "Hi"},
    {"ContinuationGoesToCurrentField",
     "To: a@x.example\nCc: c@x.example\nTo: b@y.example\n d@y.example\nCc: e@x.example", false,
     "to", "a@x.example b@y.example  d@y.example"},

    // Repeated fields are merged in order; identical repeats count once.
    {"TwoToLines", "To: Anna <anna@example.org>\r\nTo: bert@example.net\r", false, "to",
     "Anna <anna@example.org> bert@example.net"},
    {"IdenticalRepeatDropped", "X-Mailer: Mailwerk 2.1\nX-Mailer: Mailwerk 2.1", false, "x-mailer",
     "Mailwerk 2.1"},
    {"SeveralReceived",
     "Received: from c by d; Tue, 4 Mar 2025 10:15:03 +0100\n"
     "Received: from b by c; Tue, 4 Mar 2025 10:15:02 +0100\n"
     "Received: from a by b; Tue, 4 Mar 2025 10:15:01 +0100",
     false, "received",
     "from c by d; Tue, 4 Mar 2025 10:15:03 +0100 from b by c; Tue, 4 Mar 2025 10:15:02 +0100 "
     "from a by b; Tue, 4 Mar 2025 10:15:01 +0100"},
    {"RepeatWithOtherCaseMerged", "Received: one\nRECEIVED: two", false, "received", "one two"},

    // Encoded words.
    {"QLatin1WithUnderscores", "Subject: =?iso-8859-1?Q?Gr=FC=DFe_aus_M=FCnchen?=", true, "subject",
     "Gr\xFC\xDF" "e aus M\xFC" "nchen"},
    {"QLatin1KeptWithoutDecoding", "Subject: =?iso-8859-1?Q?Gr=FC=DFe_aus_M=FCnchen?=", false,
     "subject", "=?iso-8859-1?Q?Gr=FC=DFe_aus_M=FCnchen?="},
    {"QLowerCaseHex", "Subject: =?ISO-8859-15?Q?=a4_=fc?=", true, "subject", "\xA4 \xFC"},
    {"QWindows1252", "Subject: Rechnung =?windows-1252?Q?=8020_=96_caf=E9?= offen", true, "subject",
     "Rechnung \x80" "20 \x96 caf\xE9 offen"},
    {"QUnderscoreBeforeEnd", "Subject: =?iso-8859-1?Q?Hallo_?=Welt", true, "subject", "Hallo Welt"},
    {"QIncompleteEscapesCopied", "Subject: =?utf-8?Q?100=ZZ_=4?=", true, "subject", "100=ZZ =4"},
    {"BUtf8", "Subject: =?UTF-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=", true, "subject",
     "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln"},
    {"AdjacentWordsKeepWhiteSpace", "Subject: Re: =?utf-8?Q?caf=C3=A9?= =?utf-8?B?R3LDvMOfZQ==?=",
     true, "subject", "Re: caf\xC3\xA9 Gr\xC3\xBC\xC3\x9F" "e"},
    {"SameWordTwice", "From: =?utf-8?Q?J=C3=B6rg?= / =?utf-8?Q?J=C3=B6rg?= <j@example.de>", true,
     "from", "J\xC3\xB6rg / J\xC3\xB6rg <j@example.de>"},
    {"DecodedAgainAfterFolding", "Subject: =?utf-8?Q?Gr=C3=BC?=\r\n =?utf-8?Q?=C3=9Fe?=\r", true,
     "subject", "Gr\xC3\xBC  \xC3\x9F" "e"},
    {"UnknownEncodingLeft", "Subject: =?utf-8?X?abc?= tail", true, "subject",
     "=?utf-8?X?abc?= tail"},
    {"LowerCaseEncodingLetterLeft", "Subject: =?utf-8?q?abc?=", true, "subject", "=?utf-8?q?abc?="},
    {"UnterminatedWordLeft", "Subject: =?utf-8?Q?Gr=C3=BC", true, "subject", "=?utf-8?Q?Gr=C3=BC"},
    {"BWithoutAlphabetRemoved", "Subject: before =?utf-8?B?*?= after", true, "subject",
     "before  after"},
};

// The generator names each instance after its title, for example
// Mail/HeaderValueTest.FoldedWithTab/…
INSTANTIATE_TEST_SUITE_P(Mail, HeaderValueTest, ::testing::ValuesIn(kHeaderCases),
                         [](const auto &info) { return std::string(info.param.title); });

// Decoding changes only what GetHeader returns. GetRawHeader keeps the encoded word, and both
// values get the same folded continuation " \tQ1".
TEST(MailTest, DecodedFieldKeepsRawValue) {
    Mail mail;
    mail.SetDecode(true);
    ParseBlock(mail, "Subject: =?iso-8859-1?Q?=DCbersicht?=\n\tQ1");
    EXPECT_STREQ(mail.GetHeader("subject"), "\xDC" "bersicht \tQ1");
    EXPECT_STREQ(mail.GetRawHeader("subject"), "=?iso-8859-1?Q?=DCbersicht?= \tQ1");
}

// Names are stored in lower case and looked up without regard to case. A prefix such as "subjec"
// does not match, and Headers() lists the fields in the order they were parsed.
TEST(MailTest, NamesAreLowerCaseAndLookupIgnoresCase) {
    Mail mail;
    ParseBlock(mail, "Subject: Hi\nMessage-ID: <1@x.example>");
    EXPECT_STREQ(mail.GetHeader("SUBJECT"), "Hi");
    EXPECT_STREQ(mail.GetRawHeader("message-id"), "<1@x.example>");
    EXPECT_EQ(mail.GetHeader("subjec"), nullptr);
    EXPECT_EQ(mail.GetRawHeader("x-missing"), nullptr);
    ASSERT_EQ(mail.Headers().size(), 2u);
    EXPECT_STREQ(mail.Headers()[0]->GetName(), "subject");
    EXPECT_STREQ(mail.Headers()[1]->GetName(), "message-id");
}

// A repeated field stays at the position it first appeared, and its later values are appended to
// that entry: "r1 r2".
TEST(MailTest, MergedFieldsKeepOrderOfFirstAppearance) {
    Mail mail;
    ParseBlock(mail, "Received: r1\nTo: t1\nReceived: r2\nSubject: s\nTo: t2");
    std::vector<std::string> names;
    for (const auto &header : mail.Headers()) names.emplace_back(header->GetName());
    EXPECT_EQ(names, (std::vector<std::string>{"received", "to", "subject"}));
    EXPECT_STREQ(mail.GetHeader("received"), "r1 r2");
}

// Subject is created while decoding is off, so it stays encoded even after a decoded line is
// merged into it. Comments is created after SetDecode(true), so "=?utf-8?Q?a=3Db?=" becomes "a=b".
TEST(MailTest, DecodeFlagAppliesToFieldsCreatedAfterIt) {
    Mail mail;
    ParseBlock(mail, "Subject: =?utf-8?Q?a=3Db?=");
    mail.SetDecode(true);
    ParseBlock(mail, "Comments: =?utf-8?Q?a=3Db?=\nSubject: =?utf-8?Q?c?=");
    EXPECT_STREQ(mail.GetHeader("comments"), "a=b");
    EXPECT_STREQ(mail.GetHeader("subject"), "=?utf-8?Q?a=3Db?= =?utf-8?Q?c?=");
}

// --- Multipart flag and priority ----------------------------------------

struct InfoCase {
    const char *title;
    std::string block;
    bool multipart;
    // The priority text ParseInfo must yield; in every case it is one of "high", "normal" or
    // "low".
    const char *priority;
};

void PrintTo(const InfoCase &c, std::ostream *os) { *os << c.title; }

class ParseInfoTest : public ::testing::TestWithParam<InfoCase> {};

TEST_P(ParseInfoTest, DerivesFlagAndPriority) {
    const InfoCase &c = GetParam();
    Mail mail;
    ParseBlock(mail, c.block);
    // Before ParseInfo no priority has been derived, whatever the header says.
    EXPECT_EQ(mail.GetPriority(), nullptr);
    mail.ParseInfo();
    EXPECT_EQ(mail.IsMultipart(), c.multipart);
    ASSERT_NE(mail.GetPriority(), nullptr);
    EXPECT_STREQ(mail.GetPriority(), c.priority);
}

// The cases show the mapping: X-Priority 1 gives "high", 5 gives "low", and 2, 3, text or a
// missing field give "normal". The multipart flag is set for multipart/mixed in any letter case
// but not for multipart/alternative.
const InfoCase kInfoCases[] = {
    {"HighestWithComment", "X-Priority: 1 (Highest)", false, "high"},
    {"Normal", "X-Priority: 3 (Normal)", false, "normal"},
    {"Missing", "Subject: x", false, "normal"},
    {"Lowest", "X-Priority: 5 (Lowest)", false, "low"},
    {"High2IsNormal", "X-Priority: 2", false, "normal"},
    {"NotANumber", "X-Priority: urgent", false, "normal"},
    {"MultipartMixedAnyCase", "Content-Type: Multipart/Mixed;\r\n\tboundary=\"=_b1\"\r", true,
     "normal"},
    {"MultipartAlternative", "Content-Type: multipart/alternative; boundary=x", false, "normal"},
    {"PlainText", "Content-Type: text/plain; charset=us-ascii\nX-Priority: 1", false, "high"},
};

INSTANTIATE_TEST_SUITE_P(Mail, ParseInfoTest, ::testing::ValuesIn(kInfoCases),
                         [](const auto &info) { return std::string(info.param.title); });

// After ParseInfo, GetHeader returns the whole Content-Type value lower-cased, parameters
// included, while GetRawHeader keeps the original case.
TEST(MailTest, ParseInfoLowersContentTypeValueOnly) {
    Mail mail;
    ParseBlock(mail, "Content-Type: Multipart/Mixed; boundary=\"AbC\"");
    mail.ParseInfo();
    EXPECT_STREQ(mail.GetHeader("content-type"), "multipart/mixed; boundary=\"abc\"");
    EXPECT_STREQ(mail.GetRawHeader("content-type"), "Multipart/Mixed; boundary=\"AbC\"");

    // A line added afterwards rebuilds the value from the raw value.
    ParseBlock(mail, "\tcharset=X");
    // The lowering is lost once a continuation arrives, because the value is rebuilt from the raw
    // value with the new line appended.
    EXPECT_STREQ(mail.GetHeader("content-type"), "Multipart/Mixed; boundary=\"AbC\" \tcharset=X");
    EXPECT_STREQ(mail.GetRawHeader("content-type"), "Multipart/Mixed; boundary=\"AbC\" \tcharset=X");
}

TEST(MailTest, ManyFieldsAndLinesKeepEveryValue) {
    // Thousands of fields and continuation lines; each value stays whole.
    Mail mail;
    // Each continuation " l" adds the joining blank plus its own leading blank, so folded grows by
    // "  l" per line: "f  l  l…".
    std::string block, folded = "f";
    for (int i = 0; i < 20000; ++i) block += "X-" + std::to_string(i) + ": v" + std::to_string(i) + "\n";
    block += "Subject: f";
    for (int i = 0; i < 20000; ++i) {
        block += "\n l";
        folded += "  l";
    }
    ParseBlock(mail, block);
    // 20000 X- fields plus Subject.
    EXPECT_EQ(mail.Headers().size(), 20001u);
    EXPECT_STREQ(mail.GetHeader("x-19999"), "v19999");
    EXPECT_EQ(mail.GetHeader("subject"), folded);
    // Without encoded words and with decoding off, the raw value equals the value.
    EXPECT_EQ(mail.GetRawHeader("subject"), folded);
}

// --- Addresses -------------------------------------------------------------

struct AddressCase {
    const char *title;
    const char *text;
    // Every address, in order; the first entry is also what ExtractMailAddress must return, and an
    // empty list means it returns null.
    std::vector<std::string> expected;
};

void PrintTo(const AddressCase &c, std::ostream *os) { *os << c.title; }

class AddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressTest, ExtractsAllAndFirst) {
    const AddressCase &c = GetParam();
    Mail mail;
    std::vector<char *> found;
    mail.ExtractMailAddresses(c.text, &found);
    EXPECT_EQ(TakeAll(found), c.expected);

    // Both extractors return malloc'd text, so the single result is released with free.
    std::unique_ptr<char, decltype(&free)> first(Mail::ExtractMailAddress(c.text), &free);
    if (c.expected.empty()) {
        EXPECT_EQ(first.get(), nullptr);
    } else {
        ASSERT_NE(first.get(), nullptr);
        EXPECT_EQ(std::string(first.get()), c.expected.front());
    }
}

// A one-digit prefix before a hyphen makes the extractor report the address without the prefix,
// followed by the address as written: "2-bob@…" gives "bob@…" and then "2-bob@…". The
// TwoDigitsNoPrefix case shows that a two-digit prefix is not split. Commas inside quoted names do
// not split addresses, and "user@localhost" yields nothing.
const AddressCase kAddressCases[] = {
    {"NameAndDigitPrefix", "Jane Doe <jane.doe@mail.example.com>, 2-bob@lists.example.org",
     {"jane.doe@mail.example.com", "bob@lists.example.org", "2-bob@lists.example.org"}},
    {"PrefixFirstGivesBareAddress", "<7-bounce@list.example.net>",
     {"bounce@list.example.net", "7-bounce@list.example.net"}},
    {"QuotedNamesWithCommas",
     "\"Doe, Jane\" <jane@example.com>, \"M\xFCller, K.\" <k.mueller@example.de>",
     {"jane@example.com", "k.mueller@example.de"}},
    {"TwoDigitsNoPrefix", "12-x@example.com", {"12-x@example.com"}},
    {"SpecialLocalPart", "o'brien+news=1@example.ie", {"o'brien+news=1@example.ie"}},
    {"SmtpCommand", "FROM:<MAILER-DAEMON@Relay.Example.NET> SIZE=1024",
     {"MAILER-DAEMON@Relay.Example.NET"}},
    {"NoAddress", "undisclosed-recipients:;", {}},
    {"BareDomainIsNoAddress", "user@localhost", {}},
};

INSTANTIATE_TEST_SUITE_P(Mail, AddressTest, ::testing::ValuesIn(kAddressCases),
                         [](const auto &info) { return std::string(info.param.title); });

// A second call adds to the vector the first call filled; nothing is cleared.
TEST(MailTest, ExtractMailAddressesAppends) {
    Mail mail;
    std::vector<char *> found;
    mail.ExtractMailAddresses("a@x.example", &found);
    mail.ExtractMailAddresses("b@y.example", &found);
    EXPECT_EQ(TakeAll(found), (std::vector<std::string>{"a@x.example", "b@y.example"}));
}

// --- Plugin interface ------------------------------------------------------

TEST(MailTest, FactoryInstanceWorksThroughPluginInterface) {
    Core::Utils::SetObjectFactories(nullptr, &NewMailInstance);  // as the program does
    Core::Utils utils;
    // The instance comes from the factory registered above; the test owns it and deletes it
    // through a Korvane::Mail pointer.
    std::unique_ptr<Korvane::Mail> mail(utils.CreateMailInstance());
    ASSERT_NE(mail, nullptr);
    ParseBlock(*mail, "From: Anna <anna@example.org>\nsubject: =?utf-8?Q?x?=");
    // The lookup uses "From" in mixed case although the stored name is lower case.
    EXPECT_STREQ(mail->GetHeader("From"), "Anna <anna@example.org>");
    EXPECT_STREQ(mail->GetRawHeader("Subject"), "=?utf-8?Q?x?=");
    std::vector<char *> found;
    // GetHeader's result is fed straight back into the extractor, which appends a malloc'd copy
    // that TakeAll frees.
    mail->ExtractMailAddresses(mail->GetHeader("from"), &found);
    EXPECT_EQ(TakeAll(found), (std::vector<std::string>{"anna@example.org"}));
}

}  // namespace

// Unit tests for the one-pass reading of a message source by SEARCH: the
// keys that look into a message (TEXT, BODY, HEADER, SENT*) give the same
// answers fed in chunks of any size as the MIME parser's tree of the whole
// source gives, across chunk borders, for LF-only and headerless sources,
// enclosed messages and NUL bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "imap/imap_helper.h"
#include "imap/imap_search.h"
#include "mime/mail_parser.h"

namespace {

using namespace std::string_literals;

// Sizes 1, 2, 3 and 5 put chunk borders at every offset inside short tokens such as "\r\n\r\n" and
// "Content-Type:". 64 KiB is larger than any source here, so the whole source arrives in one Feed.
const size_t kChunks[] = {1, 2, 3, 5, 64 * 1024};

// The keys evaluated for `source` fed in chunks of `chunk` bytes (reading
// stops once the scan is complete, as the server's does).
bool Matches(const std::vector<std::string> &keys, const std::string &source, size_t chunk) {
    // The parsed request is shared by the matcher and the scan, so the scan keeps exactly the
    // parts of the source that these keys look at.
    const IMAPSearchRequest request = IMAPSearch::ParseKeys(keys);
    const IMAPSearch::Matcher matcher(request.keys, 1, 1);
    // The scan is built fresh for each call, so no state carries over between chunk sizes or
    // cases.
    IMAPSearch::SourceScan scan(request);
    // Once Complete reports true, no further bytes are fed. substr trims the last chunk to what is
    // left: a 7-byte source in chunks of 3 is fed as 3, 3 and 1 bytes.
    for (size_t at = 0; at < source.size() && !scan.Complete(); at += chunk)
        scan.Feed(std::string_view(source).substr(at, chunk));
    // Finish hands over the message built from whatever was fed. It is held here until the matcher
    // has answered.
    const std::unique_ptr<IMAPSearchMessage> message = scan.Finish();
    // The row is empty, so only the message-reading keys can decide. The lambda gives the matcher
    // the scanned message only when a key asks for it.
    return matcher.Matches(IMAPSearchRow{}, 1, [&] { return message.get(); });
}

// The same key answered from the parsed tree of the whole source.
bool FromTree(const std::vector<std::string> &keys, const std::string &source) {
    // The reference answer comes from the MIME parser run once over the complete source, with no
    // chunking.
    const auto tree = MailParser::Parse(source);
    // TEXT is matched against the raw source, so header, separator and body all count, and so do
    // bytes after a NUL.
    if (keys[0] == "TEXT") return IMAPHelper::InString(source, keys[1]);
    // BODY is matched against the parser's body string. The header and its empty separator line
    // are not part of it.
    if (keys[0] == "BODY") return IMAPHelper::InString(tree->body, keys[1]);
    // Any other form is taken as HEADER: keys[1] is the field name and keys[2] the text. An absent
    // field gives null, so "field not there" is false even for empty text.
    const char *value = tree->mail->GetRawHeader(keys[1].c_str());
    return value && IMAPHelper::InString(value, keys[2]);
}

// One table row: the source, the search keys as the client would send them, and the one answer
// expected for every chunk size.
struct Case {
    const char *title;
    std::string source;
    std::vector<std::string> keys;
    // The expected result. Single-key TEXT, BODY and HEADER rows are also checked against the
    // parsed tree.
    bool matches;
};

TEST(IMAPSearchScan, KeysOnMessageSourcesInChunksOfAnySize) {
    // Shared header: X-Tag is folded onto a tab-led continuation line, and the header ends with
    // the empty CRLF line. Cases append their body after it.
    const std::string crlf = "Subject: Quarterly figures\r\nX-Tag: red\r\n\tgreen\r\n\r\n";
    const Case cases[] = {
        {"text in the body", crlf + "the quarterly report\r\n", {"TEXT", "quarterly report"}, true},
        {"text ignores the case of ASCII letters", crlf + "QUARTERLY\r\n", {"TEXT", "quaRterly"}, true},
        {"but not of 8-bit letters", crlf + "\xC4pfel\r\n", {"TEXT", "\xE4pfel"}, false},
        {"text finds the header", crlf + "nothing\r\n", {"TEXT", "figures"}, true},
        {"text not there", crlf + "nothing\r\n", {"TEXT", "nothing at all"}, false},
        {"body: no hit in the header", crlf + "nothing\r\n", {"BODY", "figures"}, false},
        {"body: the separator itself is no body", crlf + "x", {"BODY", "green\r\n\r\nx"}, false},
        {"body right after the separator", crlf + "apple", {"BODY", "apple"}, true},
        {"body matched as stored: base64", crlf + "YXBwbGUgcGll\r\n", {"BODY", "apple"}, false},
        {"body matched as stored: base64 text", crlf + "YXBwbGUgcGll\r\n", {"BODY", "yxbwbgugcgll"}, true},
        {"body matched as stored: quoted-printable", crlf + "ap=70le\r\n", {"BODY", "apple"}, false},
        {"multipart: the whole body, boundaries too",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nAn Apple\r\n--b--\r\n", {"BODY", "--b--"}, true},
        {"LF-only header", "Subject: apple\n\nbanana\n", {"BODY", "apple"}, false},
        {"LF-only body", "Subject: apple\n\nbanana\n", {"BODY", "banana"}, true},
        {"a later CRLF separator wins over an LF one", "X: 1\n\nSubject: apple\r\n\r\nbody", {"BODY", "apple"}, false},
        {"... and its lines are header lines", "X: 1\n\nSubject: apple\r\n\r\nbody", {"HEADER", "Subject", "apple"},
         true},
        {"an empty first line: no header", "\r\nSubject: apple\r\n", {"BODY", "subject"}, true},
        {"an LF empty first line", "\nSubject: apple\r\n\r\nx", {"HEADER", "subject", "apple"}, false},
        {"no separator: all is body", "Subject: apple", {"BODY", "apple"}, true},
        {"no separator: all is header", "Subject: apple", {"HEADER", "subject", "APPLE"}, true},
        {"folded field", crlf, {"HEADER", "x-tag", "red \tgreen"}, true},
        {"repeated field", "X-Tag: red\r\nX-Tag: blue\r\n\r\n", {"HEADER", "X-TAG", "red blue"}, true},
        {"a blank before the colon continues a field", "Subject: a\r\nX Tag: green\r\n\r\n",
         {"HEADER", "subject", "green"}, true},
        {"field not there", crlf, {"HEADER", "X-Other", ""}, false},
        {"empty text in a field there", crlf, {"HEADER", "X-Tag", ""}, true},
        {"a NUL ends what is read of a field", "X-Tag: red\0green\r\n\r\n"s, {"HEADER", "x-tag", "green"}, false},
        {"text after a NUL", "X-Tag: red\0green\r\n\r\n"s, {"TEXT", "green"}, true},
        {"enclosed message: its header", "Content-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\napple",
         {"HEADER", "subject", "inner"}, true},
        {"enclosed message: its body", "Content-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\napple",
         {"BODY", "inner"}, false},
        {"enclosed LF-only message", "Content-Type: Message/RFC822\n\nSubject: inner\n\napple\n",
         {"HEADER", "subject", "inner"}, true},
        {"enclosed twice, LF-only", "Content-Type: message/rfc822\n\nContent-Type: message/rfc822\n\nSubject: in\n\nx",
         {"BODY", "subject"}, false},
        {"multipart is not followed in", "Content-Type: multipart/x; message/rfc822\r\n\r\nSubject: in\r\n\r\n",
         {"HEADER", "subject", "in"}, false},
        {"sent date", "Date: Tue, 5 Mar 2024 10:00:00 +0000\r\n\r\n", {"SENTSINCE", "1-Mar-2024"}, true},
        {"sent date, before", "Date: Tue, 5 Mar 2024 10:00:00 +0000\r\n\r\n", {"SENTBEFORE", "1-Mar-2024"}, false},
        {"no date", "Subject: x\r\n\r\nDate: Tue, 5 Mar 2024 10:00:00 +0000\r\n", {"SENTSINCE", "1-Mar-2024"}, false},
        {"empty text", "", {"BODY", ""}, true},
        {"two keys in one pass", crlf + "apple", {"TEXT", "figures", "BODY", "APPLE", "HEADER", "x-tag", "gree"}, true},
        {"... all must hold", crlf + "apple", {"TEXT", "figures", "BODY", "figures"}, false},
    };
    // Every case is run in every chunk size, so each chunk border lands somewhere inside its
    // header, separator and body.
    for (const Case &c : cases) {
        for (const size_t chunk : kChunks)
            EXPECT_EQ(Matches(c.keys, c.source, chunk), c.matches) << c.title << ", chunks of " << chunk;
        // The tree of the whole source agrees.
        const bool single = (c.keys.size() == 2 && (c.keys[0] == "TEXT" || c.keys[0] == "BODY")) ||
                            (c.keys.size() == 3 && c.keys[0] == "HEADER");
        // Only one-key TEXT, BODY or HEADER cases go to FromTree, because it handles nothing else.
        // SENT* and multi-key cases are checked through the scan alone.
        if (single) {
            EXPECT_EQ(FromTree(c.keys, c.source), c.matches) << c.title << " (tree)";
        }
    }
}

// Sources pieced together from fragments that move the end of the header
// (CRLF and LF empty lines, enclosed messages, continuation lines, NULs):
// every key answers as the parsed tree does, in every chunk size.
TEST(IMAPSearchScan, AgreesWithTheParsedTree) {
    const std::string pieces[] = {"\r\n", "\n", "\r", "\r\n\r\n", "\n\n", "Subject: apple",
                                  "Content-Type: message/rfc822",
                                  "Content-Type: multipart/mixed; boundary=b", "--b\r\n", " pie", "X Y: ", "apple",
                                  "Subject: APPLE tart", std::string("\0apple", 6), ":", "subject:apple"};
    const std::vector<std::string> keys[] = {
        {"TEXT", "apple"}, {"BODY", "apple"}, {"BODY", "\napple"}, {"HEADER", "subject", "apple"},
        {"HEADER", "subject", "pie"}, {"HEADER", "content-type", "rfc822"},
    };
    std::mt19937 random(29);
    for (int n = 0; n < 3000; ++n) {
        std::string source;
        const int count = 1 + static_cast<int>(random() % 10);
        for (int i = 0; i < count; ++i) source += pieces[random() % std::size(pieces)];
        for (const auto &key : keys) {
            const bool expected = FromTree(key, source);
            for (const size_t chunk : {size_t{1}, size_t{3}, size_t{64 * 1024}})
                ASSERT_EQ(Matches(key, source, chunk), expected)
                    << testing::PrintToString(source) << " " << key[0] << " " << key[1] << ", chunks of " << chunk;
        }
    }
}

}  // namespace

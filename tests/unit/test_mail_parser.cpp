// Unit tests for MailParser: the tree of parts of small messages, its BODY
// and BODYSTRUCTURE forms, section lookup, parameter lists, and the nesting
// cap.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/utils.h"
#include "mime/mail_parser.h"

namespace {

class PatternEnvironment : public ::testing::Environment {
public:
    // Compiles the patterns once before any test in this binary runs; they are freed only after
    // the last one.
    void SetUp() override { Core::Utils::CompilePatterns(); }
    void TearDown() override { Core::Utils::FreePatterns(); }
};
// Registration happens at static initialisation; gtest owns the environment, and the pointer is
// not used again.
const auto *const kPatterns = ::testing::AddGlobalTestEnvironment(new PatternEnvironment);

std::string Body(const MailStructItem &root) {
    std::string out;
    // false selects the BODY form: for each leaf, type, subtype, parameters, id, description,
    // encoding, size and, for text parts, a line count.
    MailParser::BodyStructure(false, root, out);
    return out;
}

std::string BodyStructure(const MailStructItem &root) {
    std::string out;
    // true selects BODYSTRUCTURE. Each leaf gains four more fields (the single-part case ends "20
    // 3 NIL NIL NIL NIL"), and each multipart gains its parameters and three more fields after the
    // subtype.
    MailParser::BodyStructure(true, root, out);
    return out;
}

// --- Messages and their structure ------------------------------------------

struct StructureCase {
    const char *title;
    std::string source;
    std::string body;           // expected BODY
    // An empty expectation skips the BODYSTRUCTURE check for that case.
    std::string bodyStructure;  // expected BODYSTRUCTURE; empty: not checked
    // Part paths with the body they must name.
    std::vector<std::pair<std::string, std::string>> sections;
};

// gtest uses this to print a case by its title; these titles contain blanks, so they are not used
// as test names.
void PrintTo(const StructureCase &c, std::ostream *os) { *os << c.title; }

// Builds a mixed multipart with a preamble and an epilogue, both outside every part, holding an
// alternative (plain and html) and a base64 attachment. The cases show that the CRLF before a
// delimiter belongs to the delimiter, so part 1.1's body is "plain", while the CRLF after
// "<b>html</b>" survives because "--inner--" is followed by an empty line.
const std::string kNested =
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--outer\r\n"
    "Content-Type: multipart/alternative; boundary=inner\r\n"
    "\r\n"
    "--inner\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "plain\r\n"
    "--inner\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<b>html</b>\r\n"
    "--inner--\r\n"
    "\r\n"
    "--outer\r\n"
    "Content-Type: application/pdf; name=a.pdf\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment; filename=\"a.pdf\"\r\n"
    "\r\n"
    "QUJD\r\n"
    "--outer--\r\n"
    "epilogue\r\n";

// The second part is message/rfc822. In BODY it is described by the enclosed message's own
// text/plain type, with its charset written as in the inner header, and section 2 names the inner
// message's body.
const std::string kAttachedMessage =
    "Content-Type: multipart/mixed; boundary=b\r\n"
    "\r\n"
    "--b\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "see attached\r\n"
    "--b\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "Subject: inner\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "\r\n"
    "inner body\r\n"
    "--b--\r\n";

class StructureTest : public ::testing::TestWithParam<StructureCase> {};

// Parses one message, compares both forms, and resolves each listed section path against the tree.
TEST_P(StructureTest, BodyBodyStructureAndSections) {
    const StructureCase &c = GetParam();
    // Parse returns the owning root of the part tree.
    const auto root = MailParser::Parse(c.source);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Body(*root), c.body);
    if (!c.bodyStructure.empty()) {
        EXPECT_EQ(BodyStructure(*root), c.bodyStructure);
    }
    for (const auto &[path, body] : c.sections) {
        // The result is dereferenced without a check; every listed path resolves, because a
        // component that names no child leaves the lookup where it is.
        EXPECT_EQ(MailParser::FindPart(*root, path)->body, body) << "section " << path;
    }
}

// No name generator is given, so gtest numbers the instances. Among the worked cases: without a
// Content-Type a part is described as "TEXT" "PLAIN" with "CHARSET" "us-ascii", all upper case as
// written there. A declared type keeps its own case, and the default charset is added where none
// is given. "Gr\xfc\xdf.txt" is 8 bytes of 8-bit text, so it goes out as the literal {8}. A
// parameter list with no key=value pair becomes NIL.
INSTANTIATE_TEST_SUITE_P(
    Messages, StructureTest,
    ::testing::Values(
        StructureCase{"single part without Content-Type",
                      "Subject: hi\r\n\r\nline one\r\nline two\r\n",
                      "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL NIL 20 3)",
                      "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL NIL 20 3 NIL NIL NIL NIL)",
                      {{"", "line one\r\nline two\r\n"}, {"1", "line one\r\nline two\r\n"}}},
        StructureCase{"quoted and unquoted parameters",
                      "Content-Type: text/plain; charset=\"utf-8\"; format=flowed\r\n\r\nHi\r\n",
                      "(\"text\" \"plain\" (\"charset\" \"utf-8\" \"format\" \"flowed\") NIL NIL NIL 4 2)",
                      "",
                      {}},
        StructureCase{"alternative inside mixed, with a base64 attachment",
                      kNested,
                      "(((\"text\" \"plain\" (\"CHARSET\" \"us-ascii\") NIL NIL NIL 5 2)"
                      "(\"text\" \"html\" (\"CHARSET\" \"us-ascii\") NIL NIL NIL 13 2) \"alternative\")"
                      "(\"application\" \"pdf\" (\"name\" \"a.pdf\") NIL NIL \"base64\" 6) \"mixed\")",
                      "(((\"text\" \"plain\" (\"CHARSET\" \"us-ascii\") NIL NIL NIL 5 2 NIL NIL NIL NIL)"
                      "(\"text\" \"html\" (\"CHARSET\" \"us-ascii\") NIL NIL NIL 13 2 NIL NIL NIL NIL)"
                      " \"alternative\" (\"boundary\" \"inner\") NIL NIL NIL)"
                      "(\"application\" \"pdf\" (\"name\" \"a.pdf\") NIL NIL \"base64\" 6 NIL"
                      " (\"attachment\" (\"filename\" \"a.pdf\")) NIL NIL)"
                      " \"mixed\" (\"boundary\" \"outer\") NIL NIL NIL)",
                      {{"1.1", "plain"}, {"1.2", "<b>html</b>\r\n"}, {"2", "QUJD\r\n"}, {"2.1", "QUJD\r\n"},
                       {"1.3", "--inner\r\nContent-Type: text/plain\r\n\r\nplain\r\n--inner\r\n"
                               "Content-Type: text/html\r\n\r\n<b>html</b>\r\n--inner--\r\n"}}},
        StructureCase{"message/rfc822 described by the enclosed message",
                      kAttachedMessage,
                      "((\"text\" \"plain\" (\"CHARSET\" \"us-ascii\") NIL NIL NIL 12 2)"
                      "(\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL NIL 12 2) \"mixed\")",
                      "",
                      {{"1", "see attached"}, {"2", "inner body\r\n"}}},
        StructureCase{"quoted-printable single part",
                      "Content-Type: text/plain; charset=iso-8859-1\r\n"
                      "Content-Transfer-Encoding: quoted-printable\r\n\r\nGr=FC=DFe\r\n",
                      "(\"text\" \"plain\" (\"charset\" \"iso-8859-1\") NIL NIL \"quoted-printable\" 11 2)",
                      "",
                      {{"1", "Gr=FC=DFe\r\n"}}},
        StructureCase{"missing close delimiter: the last part runs to the end",
                      "Content-Type: multipart/mixed; boundary=x\r\n\r\n"
                      "--x\r\nContent-Type: text/plain\r\n\r\none\r\n"
                      "--x\r\nContent-Type: text/html\r\n\r\ntwo\r\n",
                      "((\"text\" \"plain\" (\"CHARSET\" \"us-ascii\") NIL NIL NIL 3 2)"
                      "(\"text\" \"html\" (\"CHARSET\" \"us-ascii\") NIL NIL NIL 5 2) \"mixed\")",
                      "",
                      {{"1", "one"}, {"2", "two\r\n"}}},
        StructureCase{"multipart without any delimiter is a single part",
                      "Content-Type: multipart/mixed; boundary=zz\r\n\r\nno parts here\r\n",
                      "(\"multipart\" \"mixed\" (\"boundary\" \"zz\") NIL NIL NIL 15)",
                      "",
                      {{"1", "no parts here\r\n"}}},
        StructureCase{"a part with an empty header",
                      "Content-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\n\r\none\r\n--x--\r\n",
                      "((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL NIL 5 2) \"mixed\")",
                      "",
                      {{"1", "one\r\n"}}},
        StructureCase{"header and body separated by two LFs",
                      "Subject: lf\n\nbody\nmore\n",
                      "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL NIL 10 3)",
                      "",
                      {{"1", "body\nmore\n"}}},
        StructureCase{"8-bit header values go out as literals",
                      "Content-Type: text/plain; name=\"Gr\xfc\xdf.txt\"\r\n"
                      "Content-Description: caf\xe9\r\n\r\nbody\r\n",
                      "(\"text\" \"plain\" (\"name\" {8}\r\nGr\xfc\xdf.txt) NIL {4}\r\ncaf\xe9 NIL 6 2)",
                      "",
                      {}},
        StructureCase{"quote and backslash in parameters and fields stay inside their strings",
                      "Content-Type: text/plain; name=\"a\\\"b\\\\c.txt\"; x=a\"b\r\n"
                      "Content-Description: say \"hi\" \\ ok\r\n\r\nz",
                      "(\"text\" \"plain\" (\"name\" \"a\\\"b\\\\c.txt\" \"x\" \"a\\\"b\")"
                      " NIL \"say \\\"hi\\\" \\\\ ok\" NIL 1 2)",
                      "",
                      {}},
        StructureCase{"disposition and parameter lists that hold no pair are NIL",
                      "Content-Type: image/png;\r\nContent-Disposition: inline; foo\r\n\r\nPNG",
                      "(\"image\" \"png\" NIL NIL NIL NIL 3)",
                      "(\"image\" \"png\" NIL NIL NIL NIL 3 NIL (\"inline\" NIL) NIL NIL)",
                      {}}));

// --- The tree itself -------------------------------------------------------

TEST(MailParserTree, PartsShareOneSourceAndCopyOnlyHeaders) {
    // Parses the nested message and checks part numbers, the shared source and the header copies
    // on the whole tree.
    auto root = MailParser::Parse(kNested);
    ASSERT_EQ(root->children.size(), 2u);
    const MailStructItem &alternative = *root->children[0];
    ASSERT_EQ(alternative.children.size(), 2u);
    // The root has part 0, and children are numbered from 1 within their own parent, so both the
    // html part and the attachment are part 2.
    EXPECT_EQ(root->part, 0);
    EXPECT_EQ(alternative.part, 1);
    EXPECT_EQ(alternative.children[1]->part, 2);
    EXPECT_EQ(root->children[1]->part, 2);

    // Every view lies inside the one source the whole tree holds.
    const std::string &source = *root->source;
    const std::vector<const MailStructItem *> nodes = {root.get(), &alternative, alternative.children[0].get(),
                                                       alternative.children[1].get(), root->children[1].get()};
    for (const MailStructItem *node : nodes) {
        EXPECT_EQ(node->source.get(), root->source.get());
        EXPECT_GE(node->body.data(), source.data());
        EXPECT_LE(node->body.data() + node->body.size(), source.data() + source.size());
        // Every node, leaves included, has its own Mail parsed from its header.
        ASSERT_NE(node->mail, nullptr);
    }

    // A node's header is a copy of its header text and includes the empty separator line.
    EXPECT_EQ(root->header, "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n");
    EXPECT_EQ(root->children[1]->header,
              "Content-Type: application/pdf; name=a.pdf\r\nContent-Transfer-Encoding: base64\r\n"
              "Content-Disposition: attachment; filename=\"a.pdf\"\r\n\r\n");
    EXPECT_STREQ(root->children[1]->mail->GetRawHeader("content-transfer-encoding"), "base64");

    // A subtree outlives the root it came from.
    std::unique_ptr<MailStructItem> part = std::move(root->children[1]);
    // Free takes the pointer by reference and leaves it null.
    MailParser::Free(root);
    EXPECT_EQ(root, nullptr);
    // The part's own pointer to the source keeps the text alive, so its body view stays valid
    // after the root is freed.
    EXPECT_EQ(part->body, "QUJD\r\n");
}

// The enclosed message becomes the node for the message/rfc822 part: it keeps the part number 2,
// but its Mail and header come from the inner message.
TEST(MailParserTree, AttachedMessageTakesThePlaceOfItsPart) {
    const auto root = MailParser::Parse(kAttachedMessage);
    ASSERT_EQ(root->children.size(), 2u);
    const MailStructItem &inner = *root->children[1];
    EXPECT_EQ(inner.part, 2);
    EXPECT_STREQ(inner.mail->GetRawHeader("subject"), "inner");
    EXPECT_EQ(inner.header, "Subject: inner\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n");
}

TEST(MailParserTree, HeaderAndBodyOfTheMessageEdges) {
    struct Case {
        const char *source;
        const char *header;
        const char *body;
    };
    const Case cases[] = {
        {"Subject: a\r\n\r\nb", "Subject: a\r\n\r\n", "b"},
        {"Subject: a\r\n\r\n", "Subject: a\r\n\r\n", ""},  // nothing after the separator
        {"Subject: a\n\nb", "Subject: a\n\r\n", "b"},
        {"Subject: a\r\n", "", "Subject: a\r\n"},  // no separator: no header, all body
        {"", "", ""},
    };
    for (const Case &c : cases) {
        const auto root = MailParser::Parse(c.source);
        EXPECT_EQ(root->header, c.header) << c.source;
        EXPECT_EQ(root->body, c.body) << c.source;
        // Without a separator the text is still read for header fields.
        if (std::string(c.source).find("Subject") != std::string::npos) {
            EXPECT_STREQ(root->mail->GetRawHeader("subject"), "a") << c.source;
        }
    }
}

// Builds `levels` multiparts, one inside the other, around a text part.
std::string NestedMultiparts(int levels) {
    std::string text = "Content-Type: text/plain\r\n\r\ndeepest\r\n";
    // Wraps from the inside out, so the outermost multipart uses boundary b1 and the innermost
    // uses b<levels>; with levels 2 the text reads b1 around b2 around the text part.
    for (int level = levels; level >= 1; --level) {
        const std::string b = "b" + std::to_string(level);
        text = "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n" + text + "\r\n--" + b +
               "--\r\n";
    }
    return text;
}

TEST(MailParserTree, NestingStopsAtTheCap) {
    // Ten levels past the cap, so the parser must stop before reaching the text part.
    const int levels = MailParser::kMaxDepth + 10;
    const auto root = MailParser::Parse(NestedMultiparts(levels));
    int depth = 0;
    const MailStructItem *node = root.get();
    while (!node->children.empty()) {
        ASSERT_EQ(node->children.size(), 1u);
        node = node->children[0].get();
        ++depth;
    }
    // depth counts the steps from the root to the leaf, and the root is at depth 0.
    EXPECT_EQ(depth, MailParser::kMaxDepth);
    // The leaf at the cap is described by its own type.
    const std::string body = Body(*node);
    // The node at depth d has boundary b<d+1>, so at the cap the leaf is an unsplit multipart with
    // boundary b51; this holds only while kMaxDepth is 50.
    EXPECT_EQ(body.rfind("(\"multipart\" \"mixed\" (\"boundary\" \"b51\") NIL NIL NIL ", 0), 0u) << body;

    std::string path = "1";
    for (int i = 1; i < levels; ++i) path += ".1";
    // The path has levels components, more than the tree is deep; the components past the leaf
    // stay put, so the lookup still ends at the leaf.
    EXPECT_EQ(MailParser::FindPart(*root, path), node);

    // The forms stay balanced however deep the tree is.
    const std::string structure = BodyStructure(*root);
    int open = 0;
    // Counts '(' as +1 and ')' as -1 across the whole form; none of the strings in this message
    // contains a parenthesis.
    for (const char c : structure) open += c == '(' ? 1 : c == ')' ? -1 : 0;
    EXPECT_EQ(open, 0);
}

TEST(MailParserTree, AttachedMessagesNestedPastTheCap) {
    // Thousands of message/rfc822 wrappers: no deep recursion, one leaf.
    std::string text;
    // 5000 headers, each announcing message/rfc822 and followed by an empty line, before the
    // innermost message.
    for (int i = 0; i < 5000; ++i) text += "Content-Type: message/rfc822\r\n\r\n";
    text += "Subject: last\r\n\r\nx";
    const auto root = MailParser::Parse(text);
    // The root gets no children: it stays a leaf, described by its own message/rfc822 type.
    EXPECT_TRUE(root->children.empty());
    EXPECT_STREQ(root->mail->GetRawHeader("content-type"), "message/rfc822");
    EXPECT_EQ(Body(*root).rfind("(\"message\" \"rfc822\" (\"CHARSET\" \"us-ascii\") NIL NIL NIL ", 0), 0u);
}

// --- Section lookup and parameter lists -----------------------------------

TEST(MailParserSections, PathsThatNameNoChildStayPut) {
    // Paths that name no child leave the lookup at the current node: empty, 0, out of range, too
    // large a number and non-digits all give the root. An empty or 0 component is skipped ("1..2"
    // and "1.0.2" both reach the html part), and a component below a leaf stays at the leaf.
    const auto root = MailParser::Parse(kNested);
    const MailStructItem *alternative = root->children[0].get();
    const std::pair<const char *, const MailStructItem *> cases[] = {
        {"", root.get()},
        {"0", root.get()},
        {"3", root.get()},
        {"99999999999999999999", root.get()},
        {"x", root.get()},
        {"1", alternative},
        {"1.0.2", alternative->children[1].get()},
        {"1..2", alternative->children[1].get()},
        {"2.1.1", root->children[1].get()},
    };
    for (const auto &[path, node] : cases) EXPECT_EQ(MailParser::FindPart(*root, path), node) << path;
}

TEST(MailParserParameters, ParseKeyValPieces) {
    // Pieces are split at ';', with blanks around keys and values trimmed. Empty pieces and pieces
    // without '=' ("junk", "foo") are dropped, a key keeps its case, only the first '=' splits
    // ("k=v=w"), and an unterminated quote runs to the end. Each key and value is written as an
    // IMAP string, so a backslash comes out doubled.
    const std::pair<const char *, const char *> cases[] = {
        {"charset=us-ascii", "\"charset\" \"us-ascii\""},
        {" a = 1 ;; b=\"x y\" ; junk ; C=Mixed", "\"a\" \"1\" \"b\" \"x y\" \"C\" \"Mixed\""},
        {"name=\"unterminated", "\"name\" \"unterminated\""},
        {"name=\"\"", "\"name\" \"\""},
        {"name=\"trailing\\\"", "\"name\" \"trailing\\\\\""},
        {"k=v=w", "\"k\" \"v=w\""},
        {"", ""},
        {"; ;nothing", ""},
    };
    for (const auto &[params, expected] : cases) {
        // ParseKeyVal appends to what out already holds; the prefix shows it neither clears out
        // nor adds anything when no pair is found.
        std::string out = "prefix ";
        MailParser::ParseKeyVal(params, out);
        EXPECT_EQ(out, std::string("prefix ") + expected) << params;
    }
}

TEST(MailParserParameters, IMAPStrings) {
    // Quote and backslash are escaped inside a quoted string, and a tab stays quoted. CR, LF, NUL
    // or 8-bit bytes force a literal of the form {n} CRLF text, with n the byte count: "cr\rlf"
    // gives {5}. The NUL case gives explicit lengths so the NUL is kept, and 10 is the 5 bytes of
    // "{5}\r\n" plus 5 bytes of text.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\there", "\"tab\there\""},
        {"cr\rlf", "{5}\r\ncr\rlf"},
        {std::string("nul\0x", 5), std::string("{5}\r\nnul\0x", 10)},
        {"\xe9t\xe9", "{3}\r\n\xe9t\xe9"},
    };
    for (const auto &[text, expected] : cases) {
        std::string out;
        AppendIMAPString(text, out);
        EXPECT_EQ(out, expected);
    }
}

}  // namespace

// MailParser and MailStructItem: the MIME structure of one message, and its
// IMAP BODY and BODYSTRUCTURE forms.
//
// Parse() takes the whole source and returns the tree of its parts: one
// node per MIME part, multipart parts with their subparts as children, and
// an attached message/rfc822 part replaced by the tree of the message it
// encloses.  Each node's header is parsed into a Mail with raw values (no
// decoding).  Multipart boundaries are found only as CRLF-delimited lines.
//
// Ownership: the caller owns the root; every node owns its children and its
// Mail.  The source is held once, shared by all nodes of the tree: `text`
// and `body` are views into it, valid while any node of the tree lives.
// Only the header section of each part is copied (into `header`), so a
// deeply nested message costs about its own size, not size times depth.
//
// Failure: parsing never fails.  Missing pieces take defaults; a multipart
// part without a delimiter has no children.  Nesting stops at kMaxDepth
// levels (multipart and message/rfc822 levels alike): a part at that depth
// is a leaf, described by its own type and subtype.
//
// The writers append text ready to be sent as part of one response line.
// A value that a quoted string cannot carry (CR, LF, NUL or 8-bit bytes) is
// written as an IMAP literal, "{n}\r\n" followed by the n bytes, in place;
// every other value is a quoted string with backslash and double quote
// escaped.  So the caller sends the appended text as it is, with no further
// quoting or literal framing of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mail.h"

struct MailStructItem {
    // 1-based position among the parent's children; 0 for the root.
    int part = 0;
    // The part's whole text (header, separator and body) within the source.
    std::string_view text;
    // The part's header lines followed by "\r\n"; empty when the part has no
    // header/body separator.
    std::string header;
    // The part's body within the source: after the separator, or the whole
    // text when there is no separator.
    std::string_view body;
    // The subparts of a multipart part, in order; empty otherwise.
    std::vector<std::unique_ptr<MailStructItem>> children;
    // The header fields, raw values.  Never null in a parsed tree.
    std::unique_ptr<Mail> mail;
    // Keeps the source alive for the views above.
    std::shared_ptr<const std::string> source;
};

class MailParser {
public:
    // Deepest nesting of parts the parser follows; the root is level 0.
    static constexpr int kMaxDepth = 50;

    // The tree of a message (or part) source.  Never null.
    static std::unique_ptr<MailStructItem> Parse(std::string text);

    // Releases a tree.  (A unique_ptr going out of scope does the same.)
    static void Free(std::unique_ptr<MailStructItem> &node) { node.reset(); }

    // Appends the BODY form (`extended` false) or the BODYSTRUCTURE form
    // (`extended` true) of `node`, from "(" to ")".
    static void BodyStructure(bool extended, const MailStructItem &node, std::string &out);

    // Appends a MIME parameter list ("charset=us-ascii; name=\"a b\"") in
    // IMAP form: key and value strings separated by blanks, without the
    // enclosing parentheses.  Quoted values are unquoted (their backslash
    // escapes resolved) before they are written as IMAP strings.  Appends
    // nothing when the list holds no "key=value" piece.
    static void ParseKeyVal(std::string_view params, std::string &out);

    // The node a section part path ("1", "2.1", "" for the root) names:
    // from the root, each number n goes to child n when the current node has
    // at least n children, and stays where it is otherwise.  Never null.
    static const MailStructItem *FindPart(const MailStructItem &root, std::string_view path);
};

// The IMAP string form of `text`, appended to `out`: a quoted string with
// backslash and double quote escaped, or a literal ("{n}\r\n" and the
// bytes) when the text holds CR, LF, NUL or 8-bit bytes.
void AppendIMAPString(std::string_view text, std::string &out);

// Fuzz target: MailParser, its BODY and BODYSTRUCTURE writers, section
// lookup, and the ENVELOPE that FETCH writes from the root's fields.
//
// The input is a message source.  Checked: every node's views lie inside
// the one shared source, the tree is no deeper than the cap and its parts
// are numbered 1, 2, ...; each node's path leads back to it; both forms
// and ENVELOPE read as one well-formed IMAP parenthesized list (quoted strings with
// only backslash-escaped quote and backslash, literals of exactly their
// count, atoms, NIL and numbers), with no CR, LF or 8-bit byte outside a
// literal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/utils.h"
#include "imap/imap_fetch.h"
#include "mime/mail_parser.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// Reads one IMAP value at `pos` of `text`; false when it is malformed.
bool ReadValue(std::string_view text, size_t &pos, int depth) {
    if (pos >= text.size() || depth > 200) return false;
    const char c = text[pos];
    if (c == '(') {
        ++pos;
        bool first = true;
        while (pos < text.size() && text[pos] != ')') {
            if (!first && text[pos] == ' ') ++pos;
            if (!ReadValue(text, pos, depth + 1)) return false;
            first = false;
        }
        if (pos >= text.size()) return false;
        ++pos;
        return true;
    }
    if (c == '"') {
        for (++pos; pos < text.size(); ++pos) {
            const unsigned char u = static_cast<unsigned char>(text[pos]);
            if (u == '"') {
                ++pos;
                return true;
            }
            if (u == '\\') {
                if (++pos >= text.size() || (text[pos] != '"' && text[pos] != '\\')) return false;
                continue;
            }
            if (u == '\r' || u == '\n' || u == 0 || u >= 0x80) return false;
        }
        return false;
    }
    if (c == '{') {
        const size_t close = text.find("}\r\n", pos);
        if (close == std::string_view::npos || close == pos + 1) return false;
        size_t count = 0;
        for (size_t i = pos + 1; i < close; ++i) {
            if (text[i] < '0' || text[i] > '9' || count > text.size()) return false;
            count = count * 10 + static_cast<size_t>(text[i] - '0');
        }
        pos = close + 3;
        if (count > text.size() - pos) return false;
        pos += count;
        return true;
    }
    // An atom: NIL or a number.
    const size_t start = pos;
    while (pos < text.size() && text[pos] != ' ' && text[pos] != ')' && text[pos] != '(') {
        const unsigned char u = static_cast<unsigned char>(text[pos]);
        if (u == '"' || u == '\\' || u == '{' || u < 0x21 || u >= 0x7f) return false;
        ++pos;
    }
    const std::string_view atom = text.substr(start, pos - start);
    if (atom == "NIL") return true;
    if (atom.empty()) return false;
    for (const char d : atom)
        if (d < '0' || d > '9') return false;
    return true;
}

void CheckForm(const std::string &form) {
    size_t pos = 0;
    FUZZ_CHECK(!form.empty() && form.front() == '(');
    FUZZ_CHECK(ReadValue(form, pos, 0));
    FUZZ_CHECK(pos == form.size());
}

bool Inside(std::string_view view, const std::string &source) {
    if (view.empty()) return true;
    return view.data() >= source.data() && view.data() + view.size() <= source.data() + source.size();
}

void CheckNode(const MailStructItem &root, const MailStructItem &node, const std::string &path, int depth) {
    FUZZ_CHECK(depth <= MailParser::kMaxDepth);
    FUZZ_CHECK(node.mail != nullptr);
    FUZZ_CHECK(node.source == root.source);
    FUZZ_CHECK(Inside(node.text, *root.source));
    FUZZ_CHECK(Inside(node.body, *root.source));
    FUZZ_CHECK(node.header.empty() || node.header.size() >= 2);
    if (!path.empty()) FUZZ_CHECK(MailParser::FindPart(root, path) == &node);
    for (size_t i = 0; i < node.children.size(); ++i) {
        const MailStructItem &child = *node.children[i];
        FUZZ_CHECK(child.part == static_cast<int>(i + 1));
        CheckNode(root, child, path + (path.empty() ? "" : ".") + std::to_string(i + 1), depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Core::Utils::CompilePatterns();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    auto root = MailParser::Parse(std::string(reinterpret_cast<const char *>(bytes), size));
    FUZZ_CHECK(root != nullptr && root->part == 0);
    CheckNode(*root, *root, "", 0);

    for (const bool extended : {false, true}) {
        std::string form;
        MailParser::BodyStructure(extended, *root, form);
        CheckForm(form);
    }
    CheckForm(IMAPFetch::Envelope(*root->mail));
    MailParser::Free(root);
    return 0;
}

// MailParser::Parse: splitting a message source into its tree of parts.
//
// The source is moved into one shared buffer; every node refers to its part
// of it by views, and only the header section of a part is copied.  Strings
// are searched with memmem (linear in the text searched), and each part is
// searched once per level, so the work grows with size times nesting depth,
// and the depth is capped at MailParser::kMaxDepth.
#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "mail_parser.h"

namespace {

using Source = std::shared_ptr<const std::string>;
constexpr size_t npos = std::string_view::npos;

size_t FindBytes(std::string_view text, size_t from, std::string_view needle) {
    if (from > text.size()) return npos;
    if (needle.empty()) return from;
    const void *hit = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    return hit ? static_cast<const char *>(hit) - text.data() : npos;
}

size_t FindIgnoringCase(std::string_view text, std::string_view needle) {
    if (needle.size() > text.size()) return npos;
    for (size_t at = 0; at + needle.size() <= text.size(); ++at) {
        if (strncasecmp(text.data() + at, needle.data(), needle.size()) == 0) return at;
    }
    return npos;
}

// Feeds every non-empty LF-separated line of `lines` to `mail`.
void ParseHeaderLines(std::string_view lines, Mail &mail) {
    std::string line;
    size_t start = 0;
    while (start < lines.size()) {
        size_t end = lines.find('\n', start);
        if (end == npos) end = lines.size();
        if (end > start) {
            line.assign(lines.substr(start, end - start));
            mail.Parse(line.data());
        }
        start = end + 1;
    }
}

// The boundary of a multipart Content-Type value, or false when it names
// none: after "boundary=" and an opening double quote, up to the next double
// quote, else the next blank, else the next LF; then up to the first ";".
bool FindBoundary(std::string_view contentType, std::string &boundary) {
    const size_t at = FindIgnoringCase(contentType, "boundary=");
    if (at == npos) return false;
    std::string_view rest = contentType.substr(at + strlen("boundary="));
    if (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    size_t end = rest.find('"');
    if (end == npos) end = rest.find(' ');
    if (end == npos) end = rest.find('\n');
    rest = rest.substr(0, end);
    rest = rest.substr(0, rest.find(';'));
    boundary.assign(rest);
    return true;
}

// The subpart texts of a multipart body.  Positions are taken in the body
// with "\r\n" put in front (so that a delimiter line at the very start is
// found), without building that text: position p there is p - 2 in `body`.
std::vector<std::string_view> SplitParts(std::string_view body, const std::string &boundary) {
    const std::string delimiter = "\r\n--" + boundary + "\r\n";
    const std::string closeDelimiter = "--" + boundary + "--";
    const size_t length = body.size() + 2;

    // The first delimiter at or after `from` that ends by `limit`.
    auto findDelimiter = [&](size_t from, size_t limit) -> size_t {
        if (from == 0 && delimiter.size() <= limit && body.starts_with(std::string_view(delimiter).substr(2)))
            return 0;
        const size_t hit = FindBytes(body.substr(0, limit - 2), from >= 2 ? from - 2 : 0, delimiter);
        return hit == npos ? npos : hit + 2;
    };
    auto findClose = [&](size_t from, size_t limit) -> size_t {
        const size_t hit = FindBytes(body.substr(0, limit - 2), from >= 2 ? from - 2 : 0, closeDelimiter);
        return hit == npos ? npos : hit + 2;
    };

    // The text ends at the first close delimiter after the first delimiter
    // (the epilogue is dropped); each delimiter ends the part before it
    // (the preamble is dropped) and starts the next.
    size_t limit = length;
    bool closed = false;
    std::vector<size_t> starts, ends;
    for (size_t from = 0;;) {
        const size_t hit = findDelimiter(from, limit);
        if (hit == npos) break;
        if (!closed) {
            const size_t close = findClose(hit, limit);
            if (close != npos) limit = close;
            closed = true;  // a later search would find the same close delimiter, or none
        }
        if (!starts.empty()) ends.push_back(hit);
        starts.push_back(hit + delimiter.size());
        from = hit + 1;
    }
    if (!starts.empty()) ends.push_back(limit);

    std::vector<std::string_view> parts;
    parts.reserve(starts.size());
    for (size_t i = 0; i < starts.size(); ++i) {
        // A delimiter may begin inside the one before it (an empty part), or
        // the close delimiter inside the last one: such parts are empty.
        const size_t start = std::min(starts[i], limit);
        const size_t end = std::max(start, std::min(ends[i], limit));
        parts.push_back(body.substr(start - 2, end - start));
    }
    return parts;
}

std::unique_ptr<MailStructItem> ParseNode(const Source &source, std::string_view text, int depth) {
    auto node = std::make_unique<MailStructItem>();
    node->source = source;
    node->text = text;
    node->mail = std::make_unique<Mail>();

    // The header ends at the first empty line: "\r\n\r\n", else "\n\n".  It
    // keeps its last line end and gets CRLF appended.
    size_t separator = FindBytes(text, 0, "\r\n\r\n");
    size_t separatorLength = 4, lineEnd = 2;
    if (separator == npos) {
        separator = FindBytes(text, 0, "\n\n");
        separatorLength = 2;
        lineEnd = 1;
    }
    std::string_view headerLines;
    if (text.starts_with("\r\n") || text.starts_with("\n")) {
        // An empty line first: no header fields, the body follows it.
        node->header = "\r\n";
        node->body = text.substr(text.front() == '\r' ? 2 : 1);
    } else if (separator == npos) {
        headerLines = text;  // no header: the whole text is the body, and read as header lines too
        node->body = text;
    } else {
        headerLines = text.substr(0, separator + lineEnd);
        node->header.reserve(headerLines.size() + 2);
        node->header.assign(headerLines);
        node->header += "\r\n";
        node->body = text.substr(separator + separatorLength);  // empty when the text ends there
    }
    ParseHeaderLines(headerLines, *node->mail);

    const char *contentType = node->mail->GetRawHeader("content-type");
    if (contentType == nullptr || depth >= MailParser::kMaxDepth) return node;

    const std::string_view type(contentType);
    if (FindIgnoringCase(type, "multipart/") != npos) {
        std::string boundary;
        if (!FindBoundary(type, boundary)) return node;
        const std::vector<std::string_view> parts = SplitParts(node->body, boundary);
        node->children.reserve(parts.size());
        for (const std::string_view part : parts) {
            node->children.push_back(ParseNode(source, part, depth + 1));
            node->children.back()->part = static_cast<int>(node->children.size());
        }
    } else if (FindIgnoringCase(type, "message/rfc822") != npos) {
        // The enclosed message takes the place of the part.
        return ParseNode(source, node->body, depth + 1);
    }
    return node;
}

}  // namespace

std::unique_ptr<MailStructItem> MailParser::Parse(std::string text) {
    const auto source = std::make_shared<const std::string>(std::move(text));
    return ParseNode(source, *source, 0);
}

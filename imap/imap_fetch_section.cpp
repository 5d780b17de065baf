// BODY[section]<partial>: the name the response gives the section and the
// bytes it holds.  A part path leads through the message's tree of MIME
// parts (MailParser::FindPart); the section kinds then read that part.
// Header texts go out with 8-bit words encoded as "=?UNKNOWN?B?...?="
// words; the HEADER section's partial range counts in the text before that
// encoding.  HEADER.FIELDS and HEADER.FIELDS.NOT send the chosen fields as
// the message has them (the case of their names, their folding, their
// order), followed by the empty line.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/utils.h"
#include "imap.h"
#include "imap_fetch.h"

namespace {

using Core::Utils;

bool StartsWithIgnoringCase(const std::string &text, const std::string &prefix) {
    return text.size() >= prefix.size() && Utils::EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// The lines of a header text without their line ends, empty ones left out.
std::vector<std::string> HeaderLines(std::string_view header) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < header.size()) {
        size_t end = header.find('\n', start);
        if (end == std::string::npos) end = header.size();
        std::string line(header.substr(start, end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

const char *RawHeader(const MailStructItem &node, const char *name) { return node.mail->GetRawHeader(name); }

// One field of a header text: its name and its lines as they stand (the
// first line and its continuation lines, without line ends).
struct HeaderField {
    std::string name;
    std::vector<std::string> lines;
};

// The fields of a header text in message order, up to its empty line.  A
// line without a colon is a field of its own whose name is the whole line.
std::vector<HeaderField> FieldsOf(std::string_view header) {
    std::vector<HeaderField> fields;
    size_t start = 0;
    while (start < header.size()) {
        size_t end = header.find('\n', start);
        if (end == std::string::npos) end = header.size();
        std::string line(header.substr(start, end - start));
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
            fields.back().lines.push_back(line);
            continue;
        }
        std::string name = line.substr(0, line.find(':'));
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        fields.push_back({name, {line}});
    }
    return fields;
}

bool Listed(const std::string &name, const std::vector<std::string> &names) {
    for (const std::string &listed : names)
        if (!listed.empty() && Utils::EqualsIgnoringCase(name, listed)) return true;
    return false;
}

// A field's lines with CRLF ends, in their own case and folding; a line
// with 8-bit bytes gets encoded words, after its leading blanks so that
// a continuation line stays one.
std::string FieldText(const HeaderField &field) {
    std::string out;
    for (const std::string &line : field.lines) {
        const size_t indent = std::min(line.find_first_not_of(" \t"), line.size());
        out += line.substr(0, indent) + IMAPHelper::HeaderEncode(line.substr(indent), "UNKNOWN") + "\r\n";
    }
    return out;
}

// HEADER.FIELDS (listed) and HEADER.FIELDS.NOT (not listed): the fields
// chosen, each once and in message order whatever the list repeats, then
// the empty line that ends a header.
std::string ChosenFields(const IMAPFetchItem &item, std::string_view header, bool listed) {
    const std::vector<std::string> names = IMAPHelper::ParseList(item.fieldList.c_str());
    std::string out;
    for (const HeaderField &field : FieldsOf(header))
        if (Listed(field.name, names) == listed) out += FieldText(field);
    return out + "\r\n";
}

std::string MimeFields(const MailStructItem &node) {
    static const char *const kFields[] = {"mime-version",        "content-type",        "content-id",
                                          "content-description", "content-transfer-encoding",
                                          "content-disposition", "content-location",    "content-language",
                                          "content-md5"};
    std::string out;
    for (const std::string &line : HeaderLines(node.header))
        for (const char *field : kFields)
            if (StartsWithIgnoringCase(line, std::string(field) + ":")) {
                const char *value = RawHeader(node, field);
                out += std::string(field) + ": " + IMAPHelper::HeaderEncode(value ? value : "", "UNKNOWN") + "\r\n";
            }
    return out + "\r\n";
}

}  // namespace

namespace IMAPFetch {

std::string SectionName(const IMAPFetchItem &item) {
    static const char *const kNames[] = {"", "", "HEADER", "HEADER.FIELDS ", "HEADER.FIELDS.NOT ", "MIME", "TEXT"};
    std::string name = "BODY[" + item.partPath;
    const std::string kind = kNames[item.kind] + (item.kind == IMAPFetchItem::HEADER_FIELDS ||
                                                          item.kind == IMAPFetchItem::HEADER_FIELDS_NOT
                                                      ? item.fieldList
                                                      : std::string());
    if (!item.partPath.empty() && !kind.empty()) name += ".";
    name += kind + "]";
    if (item.partialStart != -1) name += "<" + std::to_string(std::max(item.partialStart, 0)) + ">";
    return name;
}

std::pair<size_t, size_t> PartialRange(size_t total, int start, int length) {
    if (start < 0 && length < 0) return {0, total};
    size_t from = start < 0 ? 0 : static_cast<size_t>(start);
    if (from >= total) {
        // A start at or one byte beyond the end yields nothing; a start
        // further out begins at the last byte.
        if (total == 0 || from <= total + 1) return {0, 0};
        from = total - 1;
    }
    const size_t rest = total - from;
    return {from, length < 0 ? rest : std::min(rest, static_cast<size_t>(length))};
}

std::string Partial(std::string_view data, int start, int length) {
    const auto [from, count] = PartialRange(data.size(), start, length);
    return std::string(data.substr(from, count));
}

std::string HeaderSectionData(const IMAPFetchItem &item, std::string_view header) {
    switch (item.kind) {
        case IMAPFetchItem::HEADER:
            return IMAPHelper::HeaderEncode(Partial(header, item.partialStart, item.partialLength), "UNKNOWN");
        case IMAPFetchItem::HEADER_FIELDS:
        case IMAPFetchItem::HEADER_FIELDS_NOT: {
            const bool listed = item.kind == IMAPFetchItem::HEADER_FIELDS;
            return Partial(ChosenFields(item, header, listed), item.partialStart, item.partialLength);
        }
    }
    return std::string();
}

std::string SectionData(const IMAPFetchItem &item, const FetchMessage &message) {
    if (item.kind == IMAPFetchItem::WHOLE) return Partial(message.Source(), item.partialStart, item.partialLength);
    const MailStructItem &node = *MailParser::FindPart(message.Root(), item.partPath);
    switch (item.kind) {
        case IMAPFetchItem::PART:
        case IMAPFetchItem::TEXT:
            return Partial(node.body, item.partialStart, item.partialLength);
        case IMAPFetchItem::HEADER:
        case IMAPFetchItem::HEADER_FIELDS:
        case IMAPFetchItem::HEADER_FIELDS_NOT:
            return HeaderSectionData(item, node.header);
        case IMAPFetchItem::MIME:
            return Partial(MimeFields(node), item.partialStart, item.partialLength);
    }
    return std::string();
}

}  // namespace IMAPFetch

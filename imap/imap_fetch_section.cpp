// BODY[section]<partial>: the name the response gives the section and the
// bytes it holds.  A part path leads through the message's tree of MIME
// parts (MailParser::FindPart); the section kinds then read that part.  Header texts go out with 8-bit words encoded as
// "=?UNKNOWN?B?...?=" words; the HEADER section's partial range counts in
// the text before that encoding.
#include <algorithm>
#include <string>
#include <string_view>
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

std::string HeaderFields(const IMAPFetchItem &item, const MailStructItem &node) {
    std::string out;
    for (std::string name : IMAPHelper::ParseList(item.fieldList.c_str())) {
        if (name.empty()) continue;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return tolower(c); });
        const char *value = RawHeader(node, name.c_str());
        if (value) out += name + ": " + IMAPHelper::HeaderEncode(value, "UNKNOWN") + "\r\n";
    }
    return out;
}

std::string HeaderFieldsNot(const IMAPFetchItem &item, const MailStructItem &node) {
    const std::vector<std::string> names = IMAPHelper::ParseList(item.fieldList.c_str());
    std::string out;
    for (const std::string &line : HeaderLines(node.header)) {
        bool listed = false;
        for (const std::string &name : names)
            if (!name.empty() && StartsWithIgnoringCase(line, name)) listed = true;
        if (!listed) out += line + "\r\n";
    }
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

std::string Partial(std::string_view data, int start, int length) {
    if (start < 0 && length < 0) return std::string(data);
    size_t from = start < 0 ? 0 : static_cast<size_t>(start);
    if (from >= data.size()) {
        // A start at or one byte beyond the end yields nothing; a start
        // further out begins at the last byte.
        if (data.empty() || from <= data.size() + 1) return std::string();
        from = data.size() - 1;
    }
    const size_t count = length < 0 ? std::string::npos : static_cast<size_t>(length);
    return std::string(data.substr(from, count));
}

std::string SectionData(const IMAPFetchItem &item, const FetchMessage &message) {
    if (item.kind == IMAPFetchItem::WHOLE) return Partial(message.Source(), item.partialStart, item.partialLength);
    const MailStructItem &node = *MailParser::FindPart(message.Root(), item.partPath);
    switch (item.kind) {
        case IMAPFetchItem::PART:
        case IMAPFetchItem::TEXT:
            return Partial(node.body, item.partialStart, item.partialLength);
        case IMAPFetchItem::HEADER:
            return IMAPHelper::HeaderEncode(Partial(node.header, item.partialStart, item.partialLength), "UNKNOWN");
        case IMAPFetchItem::HEADER_FIELDS:
            return Partial(HeaderFields(item, node), item.partialStart, item.partialLength);
        case IMAPFetchItem::HEADER_FIELDS_NOT:
            return Partial(HeaderFieldsNot(item, node), item.partialStart, item.partialLength);
        case IMAPFetchItem::MIME:
            return Partial(MimeFields(node), item.partialStart, item.partialLength);
    }
    return std::string();
}

}  // namespace IMAPFetch

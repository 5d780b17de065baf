// FETCH request parsing: the item argument becomes the list of items in
// request order, with the macros ALL, FAST and FULL expanded and the
// section and partial range of BODY[...] items taken apart.
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/utils.h"
#include "imap.h"
#include "imap_fetch.h"

namespace {

using Core::Utils;

// Only the type is set; kind stays WHOLE, both partial fields stay -1 (no range) and peek stays
// false.
IMAPFetchItem Item(int type) {
    IMAPFetchItem item;
    item.type = type;
    return item;
}

bool StartsWithIgnoringCase(const std::string &text, const std::string &prefix) {
    return text.size() >= prefix.size() && Utils::EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// The section between "[" and "]": part path, kind and field list.
void ParseSection(const std::string &section, IMAPFetchItem &item) {
    // Where the kind name begins in the section; it stays 0 when the section does not open with a
    // digit, so "HEADER" is read whole.
    size_t pos = 0;
    if (!section.empty() && isdigit(static_cast<unsigned char>(section[0]))) {
        // The leading run of dot-separated numbers; a dot before anything
        // but a digit ends the path.
        size_t end = 0;
        // Example "1.2.HEADER": the run "1" ends at 1, the dot is followed by "2" so the path goes
        // on, "2" ends at 3, and the dot there is followed by "H", so the path is "1.2".
        while (end < section.size()) {
            size_t digits = end;
            while (digits < section.size() && isdigit(static_cast<unsigned char>(section[digits]))) ++digits;
            if (digits == end) break;
            end = digits;
            if (end + 1 < section.size() && section[end] == '.' &&
                isdigit(static_cast<unsigned char>(section[end + 1])))
                ++end;
            else
                break;
        }
        item.partPath = section.substr(0, end);
        // Steps over the dot between the path and the kind name, so "1.2.TEXT" leaves "TEXT"; a
        // bare "1.2" leaves an empty name.
        pos = end < section.size() && section[end] == '.' ? end + 1 : end;
    }
    const std::string name = section.substr(pos);
    // The longer names are tested first because each is a prefix of the next; "header" before
    // "header.fields.not" would class HEADER.FIELDS.NOT as HEADER. Only "mime" must match exactly;
    // a name nothing matches gives WHOLE or PART.
    if (StartsWithIgnoringCase(name, "header.fields.not"))
        item.kind = IMAPFetchItem::HEADER_FIELDS_NOT;
    else if (StartsWithIgnoringCase(name, "header.fields"))
        item.kind = IMAPFetchItem::HEADER_FIELDS;
    else if (StartsWithIgnoringCase(name, "header"))
        item.kind = IMAPFetchItem::HEADER;
    else if (Utils::EqualsIgnoringCase(name, "mime"))
        item.kind = IMAPFetchItem::MIME;
    else if (StartsWithIgnoringCase(name, "text"))
        item.kind = IMAPFetchItem::TEXT;
    else
        item.kind = item.partPath.empty() ? IMAPFetchItem::WHOLE : IMAPFetchItem::PART;
    if (item.kind == IMAPFetchItem::HEADER_FIELDS || item.kind == IMAPFetchItem::HEADER_FIELDS_NOT) {
        // The list is kept from "(" to the section's end, closing parenthesis included; without
        // "(" it stays empty.
        const size_t open = name.find('(');
        if (open != std::string::npos) item.fieldList = name.substr(open);
    }
}

// "body[...]<start.length>" and "body.peek[...]"; false without "]".
bool ParseBodySection(const std::string &text, bool peek, IMAPFetchItem &item) {
    // Callers pass only text starting with "body[" or "body.peek[", so "[" is found; "]" is
    // searched from there on.
    const size_t open = text.find('[');
    const size_t close = text.find(']', open);
    if (close == std::string::npos) return false;
    item = Item(IMAPFetchItem::BODY_SECTION);
    item.peek = peek;
    ParseSection(text.substr(open + 1, close - open - 1), item);
    // "<5.100>" gives start 5 and length 100; "<5>" leaves the length at -1. Without a ">" after
    // the "<" both stay -1, and digits that do not parse give 0.
    const size_t lt = text.find('<', close);
    if (lt != std::string::npos && text.find('>', lt) != std::string::npos) {
        char *end = nullptr;
        item.partialStart = static_cast<int>(strtol(text.c_str() + lt + 1, &end, 10));
        if (end && *end == '.') item.partialLength = static_cast<int>(strtol(end + 1, nullptr, 10));
    }
    return true;
}

}  // namespace

// These four are answered without the message's bytes; every other item reads its source.
bool IMAPFetchItem::NeedsSource() const {
    return type != FLAGS && type != INTERNALDATE && type != RFC822_SIZE && type != UID;
}

// RFC822 sends the source as it stands, so it is the only source item that needs no parse.
bool IMAPFetchItem::NeedsTree() const { return NeedsSource() && type != RFC822; }

IMAPFetchItems ParseFetchItems(const std::string &argument, bool uid) {
    std::vector<std::string> requested;
    if (IMAPHelper::IsList(argument.c_str()))
        requested = IMAPHelper::ParseList(argument.c_str());
    else
        requested.push_back(argument);

    IMAPFetchItems items;
    bool haveUid = false;
    // For UID FETCH, UID is the first item; haveUid keeps an explicit "uid" in the list from
    // adding a second one.
    if (uid) {
        items.push_back(Item(IMAPFetchItem::UID));
        haveUid = true;
    }
    static const struct {
        const char *name;
        int type;
    } simple[] = {
        {"body", IMAPFetchItem::BODY},
        {"bodystructure", IMAPFetchItem::BODYSTRUCTURE},
        {"envelope", IMAPFetchItem::ENVELOPE},
        {"flags", IMAPFetchItem::FLAGS},
        {"internaldate", IMAPFetchItem::INTERNALDATE},
        {"rfc822", IMAPFetchItem::RFC822},
        {"rfc822.header", IMAPFetchItem::RFC822_HEADER},
        {"rfc822.size", IMAPFetchItem::RFC822_SIZE},
        {"rfc822.text", IMAPFetchItem::RFC822_TEXT},
    };
    for (const std::string &text : requested) {
        if (text.empty()) continue;
        if (Utils::EqualsIgnoringCase(text, "all") || Utils::EqualsIgnoringCase(text, "fast") ||
            Utils::EqualsIgnoringCase(text, "full")) {
            // FAST is FLAGS, INTERNALDATE and RFC822.SIZE; ALL adds ENVELOPE, and FULL adds
            // ENVELOPE and BODY.
            for (int type : {IMAPFetchItem::FLAGS, IMAPFetchItem::INTERNALDATE, IMAPFetchItem::RFC822_SIZE})
                items.push_back(Item(type));
            if (!Utils::EqualsIgnoringCase(text, "fast")) items.push_back(Item(IMAPFetchItem::ENVELOPE));
            if (Utils::EqualsIgnoringCase(text, "full")) items.push_back(Item(IMAPFetchItem::BODY));
            continue;
        }
        if (Utils::EqualsIgnoringCase(text, "uid")) {
            if (!haveUid) items.push_back(Item(IMAPFetchItem::UID));
            haveUid = true;
            continue;
        }
        bool known = false;
        for (const auto &s : simple)
            if (Utils::EqualsIgnoringCase(text, s.name)) {
                IMAPFetchItem item = Item(s.type);
                // RFC822.HEADER is the only simple item marked as a peek.
                item.peek = s.type == IMAPFetchItem::RFC822_HEADER;
                items.push_back(item);
                known = true;
            }
        if (known) continue;
        // "body.peek[" and "body[" cannot both match; anything else unknown is dropped, as is a
        // section ParseBodySection rejects.
        const bool peek = StartsWithIgnoringCase(text, "body.peek[");
        if (peek || StartsWithIgnoringCase(text, "body[")) {
            IMAPFetchItem item;
            if (ParseBodySection(text, peek, item)) items.push_back(item);
        }
    }
    return items;
}

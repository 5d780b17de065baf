// The search keys: the table of key names with their numbers and argument
// counts, and the parsing of a SEARCH line into keys.
//
// A word that is no key and does not begin with a digit (ALL, CHARSET and
// its argument, a parenthesized group, which the tokenizer delivers as one
// word) is left out, so it matches every message.  A word beginning with a
// digit is a message set.  Parsing never fails; a key left short of its
// arguments shows in `missing`.
#include <cctype>
#include <string>
#include <vector>

#include "core/utils.h"
#include "imap_search.h"

namespace {

struct KeyName {
    const char *name;
    int type;
    int arguments;
};

using Item = IMAPSearchItem;

constexpr KeyName kKeys[] = {
    {"ANSWERED", Item::ANSWERED, 0},     {"BCC", Item::BCC, 1},
    {"BEFORE", Item::BEFORE, 1},         {"BODY", Item::BODY, 1},
    {"CC", Item::CC, 1},                 {"DELETED", Item::DELETED, 0},
    {"DRAFT", Item::DRAFT, 0},           {"FLAGGED", Item::FLAGGED, 0},
    {"FROM", Item::FROM, 1},             {"HEADER", Item::HEADER, 2},
    {"KEYWORD", Item::KEYWORD, 1},       {"LARGER", Item::LARGER, 1},
    {"NEW", Item::NEW, 0},               {"NOT", Item::NOT, 0},
    {"OLD", Item::OLD, 0},               {"ON", Item::ON, 1},
    {"OR", Item::OR, 0},                 {"RECENT", Item::RECENT, 0},
    {"SEEN", Item::SEEN, 0},             {"SENTBEFORE", Item::SENTBEFORE, 1},
    {"SENTON", Item::SENTON, 1},         {"SENTSINCE", Item::SENTSINCE, 1},
    {"SINCE", Item::SINCE, 1},           {"SMALLER", Item::SMALLER, 1},
    {"SUBJECT", Item::SUBJECT, 1},       {"TEXT", Item::TEXT, 1},
    {"TO", Item::TO, 1},                 {"UID", Item::UID, 1},
    {"UNANSWERED", Item::UNANSWERED, 0}, {"UNDELETED", Item::UNDELETED, 0},
    {"UNDRAFT", Item::UNDRAFT, 0},       {"UNFLAGGED", Item::UNFLAGGED, 0},
    {"UNKEYWORD", Item::UNKEYWORD, 1},   {"UNSEEN", Item::UNSEEN, 0},
};

const KeyName *FindKey(const std::string &word) {
    for (const KeyName &key : kKeys)
        if (Core::Utils::EqualsIgnoringCase(word, key.name)) return &key;
    return nullptr;
}

}  // namespace

namespace IMAPSearch {

IMAPSearchRequest ParseKeys(const std::vector<std::string> &tokens) {
    IMAPSearchRequest request;
    IMAPSearchItems &keys = request.keys;
    for (const std::string &token : tokens) {
        if (!keys.empty() && keys.back().missing > 0) {
            IMAPSearchItem &key = keys.back();
            // Only HEADER takes two: the field name, then the text.
            const bool firstArgument = key.type != Item::HEADER || key.missing == 2;
            (firstArgument ? key.first : key.second) = token;
            --key.missing;
            continue;
        }
        IMAPSearchItem item;
        if (const KeyName *key = FindKey(token)) {
            item.type = key->type;
            item.missing = key->arguments;
        } else if (!token.empty() && isdigit(static_cast<unsigned char>(token[0]))) {
            item.type = Item::MESSAGE_SET;
            item.first = token;
        } else {
            continue;
        }
        keys.push_back(std::move(item));
    }
    request.missing = keys.empty() ? 0 : keys.back().missing;
    const auto addField = [&](const std::string &name) {
        request.needsStructure = true;
        // Looked up as a C string, as Mail::GetRawHeader takes it.
        const std::string field(name.c_str());
        for (const std::string &known : request.fields)
            if (Core::Utils::EqualsIgnoringCase(known, field)) return;
        request.fields.push_back(field);
    };
    for (IMAPSearchItem &key : keys) {
        if (key.type == Item::TEXT || key.type == Item::BODY) {
            key.slot = static_cast<int>(request.texts.size());
            request.texts.push_back({key.type == Item::BODY, key.first});
            request.needsStructure |= key.type == Item::BODY;
        } else if (key.type == Item::HEADER) {
            addField(key.first);
        } else if (key.type == Item::SENTBEFORE || key.type == Item::SENTON || key.type == Item::SENTSINCE) {
            addField("date");
        }
    }
    return request;
}

}  // namespace IMAPSearch

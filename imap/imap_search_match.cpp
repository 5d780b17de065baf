// The evaluation of search keys for one row.
//
// Flags, sizes, receipt times and the index columns come from the row;
// only BODY, HEADER, TEXT and the SENT* keys open the message, and only
// when the evaluation reaches them.  The evaluation is flat: NOT negates
// exactly the next key, OR pairs the next two keys (NOT OR a b is
// (NOT a) OR b, OR OR a b c is (a OR b) AND c), every other key must hold.
// A row whose message is needed but cannot be read never matches.
#include <cstdlib>
#include <string>

#include "imap_search.h"

namespace IMAPSearch {

namespace {

using Item = IMAPSearchItem;
constexpr int64_t kDay = 86400;

bool IsDateKey(int type) {
    return type == Item::BEFORE || type == Item::ON || type == Item::SINCE || type == Item::SENTBEFORE ||
           type == Item::SENTON || type == Item::SENTSINCE;
}

}  // namespace

Matcher::Matcher(const IMAPSearchItems &keys, int highestSequence, int highestUID) {
    for (const IMAPSearchItem &item : keys) {
        Key key;
        key.type = item.type;
        key.first = item.first;
        key.second = item.second;
        key.slot = item.slot;
        if (item.type == Item::MESSAGE_SET) key.set = IMAPHelper::ParseMSGSet(item.first.c_str(), highestSequence);
        if (item.type == Item::UID) key.set = IMAPHelper::ParseMSGSet(item.first.c_str(), highestUID);
        if (IsDateKey(item.type)) key.date = IMAPHelper::ParseDate(item.first.c_str());
        if (item.type == Item::LARGER || item.type == Item::SMALLER) key.number = strtol(item.first.c_str(), nullptr, 10);
        keys_.push_back(std::move(key));
    }
}

bool Matcher::Test(const Key &key, const IMAPSearchRow &row, int sequence,
                   const std::function<const IMAPSearchMessage *()> &open, bool &readable) const {
    const int f = row.flags;
    switch (key.type) {
    case Item::MESSAGE_SET: return sequence > 0 && IMAPHelper::InMSGSet(key.set, sequence);
    case Item::UID: return IMAPHelper::InMSGSet(key.set, row.uid);
    case Item::ANSWERED: return f & kFlagAnswered;
    case Item::UNANSWERED: return !(f & kFlagAnswered);
    case Item::DELETED: return f & kFlagDeleted;
    case Item::UNDELETED: return !(f & kFlagDeleted);
    case Item::DRAFT: return f & kFlagDraft;
    case Item::UNDRAFT: return !(f & kFlagDraft);
    case Item::FLAGGED: return f & kFlagFlagged;
    case Item::UNFLAGGED: return !(f & kFlagFlagged);
    case Item::SEEN: return !(f & kFlagUnread);
    case Item::UNSEEN: return f & kFlagUnread;
    case Item::NEW: return !(f & kFlagNotRecent) && (f & kFlagUnread);
    case Item::OLD: return f & kFlagNotRecent;
    case Item::RECENT: return !(f & kFlagNotRecent);
    // No message carries a keyword: KEYWORD never holds, UNKEYWORD always.
    case Item::KEYWORD: return false;
    case Item::UNKEYWORD: return true;
    case Item::BCC: return false;
    case Item::LARGER: return row.size > key.number;
    case Item::SMALLER: return row.size < key.number;
    case Item::BEFORE: return row.fetched < key.date;
    case Item::ON: return key.date <= row.fetched && row.fetched <= key.date + kDay;
    case Item::SINCE: return row.fetched >= key.date;
    case Item::FROM: return IMAPHelper::InString(row.from, key.first);
    case Item::TO: return IMAPHelper::InString(row.to, key.first);
    case Item::CC: return IMAPHelper::InString(row.cc, key.first);
    case Item::SUBJECT: return IMAPHelper::InString(row.subject, key.first);
    default: break;
    }

    // The keys that look into the message.
    const IMAPSearchMessage *message = open();
    if (!message) {
        readable = false;
        return false;
    }
    switch (key.type) {
    case Item::TEXT:
    case Item::BODY: return key.slot >= 0 && static_cast<size_t>(key.slot) < message->found.size() &&
                            message->found[key.slot];
    case Item::HEADER: {
        const char *value = message->header ? message->header->GetRawHeader(key.first.c_str()) : nullptr;
        return value && IMAPHelper::InString(value, key.second);
    }
    case Item::SENTBEFORE:
    case Item::SENTON:
    case Item::SENTSINCE: {
        const char *date = message->header ? message->header->GetHeader("date") : nullptr;
        if (!date) return false;
        const int64_t sent = IMAPHelper::ParseRFC822Date(date);
        if (key.type == Item::SENTBEFORE) return sent < key.date;
        if (key.type == Item::SENTSINCE) return sent >= key.date;
        return key.date <= sent && sent <= key.date + kDay;
    }
    default: return true;
    }
}

bool Matcher::Matches(const IMAPSearchRow &row, int sequence,
                      const std::function<const IMAPSearchMessage *()> &open) const {
    bool negate = false;
    bool nextIsFirstHalf = false;
    bool nextIsSecondHalf = false;
    bool firstHalf = false;
    for (const Key &key : keys_) {
        if (key.type == Item::NOT) {
            negate = true;
            continue;
        }
        if (key.type == Item::OR) {
            nextIsFirstHalf = true;
            continue;
        }
        bool readable = true;
        const bool value = Test(key, row, sequence, open, readable) != negate;
        if (!readable) return false;
        negate = false;
        if (nextIsFirstHalf) {
            firstHalf = value;
            nextIsFirstHalf = false;
            nextIsSecondHalf = true;
        } else if (nextIsSecondHalf) {
            nextIsSecondHalf = false;
            if (!firstHalf && !value) return false;
        } else if (!value) {
            return false;
        }
    }
    return true;
}

}  // namespace IMAPSearch

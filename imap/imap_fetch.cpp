// FETCH and UID FETCH: message data of the selected folder.
//
// Each item takes its data from the cheapest place that has it:
//   - FLAGS, UID, INTERNALDATE and RFC822.SIZE from the message list;
//   - ENVELOPE, BODY, BODYSTRUCTURE, and the root's header (RFC822.HEADER,
//     BODY[HEADER], BODY[HEADER.FIELDS ...]) from the parsed-message cache
//     (store/message_cache.h), whose rows for the messages of a batch are
//     read in one statement;
//   - RFC822, BODY[] and the root's text (RFC822.TEXT, BODY[TEXT], with
//     the body's offset from the cache) as literals sent from the source
//     in chunks, never held whole;
//   - anything else (part sections, MIME) from the message parsed.
// A message is read and parsed only when an item needs the tree, or its
// cache row is missing or out of date; the row is then made and stored
// (the rows of a batch together), so
// the next FETCH reads no source for it.  The source is read at most to
// its listed size.
//
// A message whose source cannot be read gets an untagged NO instead of its
// FETCH response and the command goes on.  A BODY[...] item without PEEK
// marks the message read, except in a folder opened with EXAMINE; the new
// flags follow in their own FETCH response (with the UID for UID FETCH).
// The message list itself is never reloaded here.  Each response is built
// in one buffer and handed to the session's corked output; literals from
// the source go behind it.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/exception.h"
#include "core/globals.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "imap.h"
#include "imap_fetch.h"
#include "store/blob_separate_files.h"
#include "store/message_cache.h"

namespace {

struct FileCloser {
    void operator()(FILE *file) const { fclose(file); }
};
using SourceFile = std::unique_ptr<FILE, FileCloser>;

// Where an item's data comes from.
enum class From { List, Cache, CacheHeader, CacheText, Source, Tree };

From DataOf(const IMAPFetchItem &item) {
    switch (item.type) {
        case IMAPFetchItem::ENVELOPE:
        case IMAPFetchItem::BODY:
        case IMAPFetchItem::BODYSTRUCTURE:
            return From::Cache;
        case IMAPFetchItem::RFC822_HEADER:
            return From::CacheHeader;
        case IMAPFetchItem::RFC822_TEXT:
            return From::CacheText;
        case IMAPFetchItem::RFC822:
            return From::Source;
        case IMAPFetchItem::BODY_SECTION:
            if (item.kind == IMAPFetchItem::WHOLE) return From::Source;
            if (!item.partPath.empty()) return From::Tree;
            if (item.kind == IMAPFetchItem::TEXT) return From::CacheText;
            if (item.kind == IMAPFetchItem::HEADER || item.kind == IMAPFetchItem::HEADER_FIELDS ||
                item.kind == IMAPFetchItem::HEADER_FIELDS_NOT)
                return From::CacheHeader;
            return From::Tree;
    }
    return From::List;
}

// What the items of one FETCH need of each message.
struct Needs {
    bool cache = false;   // a cache row (or the parsed message)
    bool header = false;  // ... with the root header block
    bool source = false;  // the open source
    bool tree = false;    // the parsed message, whatever the cache holds
    bool marksRead = false;
};

// One message as the items of a FETCH see it: its cache row, the source
// open for literals, and the parsed message when it had to be parsed.
struct MessageData {
    const Core::MessageCacheEntry *entry = nullptr;
    Core::MessageCacheEntry made;
    std::unique_ptr<FetchMessage> message;
    SourceFile file;
    int64_t length = 0;  // bytes of the source to send (file)
};

// The source of a message, positioned at its start; null when it cannot
// be opened.
SourceFile OpenMessageSource(const IMAPMsg &m, int userId, Core::LodestoreClient *node) {
    return SourceFile(utils->GetMessageFP(m.mailId, userId, node));
}

void AppendNumber(std::string &out, int64_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), n).ptr;
    out.append(digits, end);
}

void AppendLiteralHead(std::string &out, size_t size) {
    out += '{';
    AppendNumber(out, static_cast<int64_t>(size));
    out += "}\r\n";
}

// Sends `out` and then the literal of `data`.
void SendLiteral(std::string &out, std::string_view data) {
    AppendLiteralHead(out, data.size());
    my_fwrite(out.data(), 1, out.size(), stdout);
    out.clear();
    my_fwrite(data.data(), 1, data.size(), stdout);
}

// The literal of the message's source from `offset` to its end (a partial
// range of that when one is given): from memory when the source was read,
// else from the open source in chunks.
void SendSourceLiteral(std::string &out, MessageData &d, int64_t offset, int start, int length) {
    if (d.message) {
        std::string_view data(d.message->Source());
        data = data.substr(std::min<size_t>(static_cast<size_t>(offset), data.size()));
        const auto [from, count] = IMAPFetch::PartialRange(data.size(), start, length);
        SendLiteral(out, data.substr(from, count));
        return;
    }
    const int64_t total = std::max<int64_t>(d.length - offset, 0);
    const auto [from, count] = IMAPFetch::PartialRange(static_cast<size_t>(total), start, length);
    AppendLiteralHead(out, count);
    my_fwrite(out.data(), 1, out.size(), stdout);
    out.clear();
    IMAPFetch::SendFromSource(d.file.get(), offset + static_cast<int64_t>(from), static_cast<int64_t>(count));
}

// The header block of the root: the cache row's or the parsed message's.
std::string_view RootHeader(const MessageData &d) {
    if (d.entry && d.entry->hasHeader) return d.entry->header;
    return d.message->Root().header;
}

// Appends (or, for literals, sends) one item, without the separating blank.
void SendItem(std::string &out, const IMAPFetchItem &item, const IMAPMsg &m, MessageData &d) {
    switch (item.type) {
        case IMAPFetchItem::UID:
            out += "UID ";
            AppendNumber(out, m.uid);
            return;
        case IMAPFetchItem::FLAGS:
            out += "FLAGS (";
            out += IMAPHelper::PrintFlags(m.flags);
            out += ')';
            return;
        case IMAPFetchItem::INTERNALDATE:
            out += "INTERNALDATE \"";
            out += IMAPHelper::Date(static_cast<long>(m.internalDate));
            out += '"';
            return;
        case IMAPFetchItem::RFC822_SIZE:
            out += "RFC822.SIZE ";
            AppendNumber(out, m.size);
            return;
        case IMAPFetchItem::RFC822:
            out += "RFC822 ";
            SendSourceLiteral(out, d, 0, -1, -1);
            return;
        case IMAPFetchItem::RFC822_HEADER:
            out += "RFC822.HEADER ";
            SendLiteral(out, RootHeader(d));
            return;
        case IMAPFetchItem::RFC822_TEXT:
            out += "RFC822.TEXT ";
            SendSourceLiteral(out, d, d.entry ? d.entry->bodyOffset : 0, -1, -1);
            return;
        case IMAPFetchItem::BODY:
            out += "BODY ";
            out += d.entry->body;
            return;
        case IMAPFetchItem::BODYSTRUCTURE:
            out += "BODYSTRUCTURE ";
            out += d.entry->bodyStructure;
            return;
        case IMAPFetchItem::ENVELOPE:
            out += "ENVELOPE ";
            out += d.entry->envelope;
            return;
        case IMAPFetchItem::BODY_SECTION:
            out += IMAPFetch::SectionName(item) + " ";
            switch (DataOf(item)) {
                case From::Source:
                    SendSourceLiteral(out, d, 0, item.partialStart, item.partialLength);
                    return;
                case From::CacheText:
                    SendSourceLiteral(out, d, d.entry->bodyOffset, item.partialStart, item.partialLength);
                    return;
                case From::CacheHeader:
                    SendLiteral(out, IMAPFetch::HeaderSectionData(item, RootHeader(d)));
                    return;
                default:
                    if (item.kind == IMAPFetchItem::PART || item.kind == IMAPFetchItem::TEXT) {
                        // A part's body goes out from the source it lies in.
                        const std::string_view body = MailParser::FindPart(d.message->Root(), item.partPath)->body;
                        const auto [from, count] =
                            IMAPFetch::PartialRange(body.size(), item.partialStart, item.partialLength);
                        SendLiteral(out, body.substr(from, count));
                    } else {
                        SendLiteral(out, IMAPFetch::SectionData(item, *d.message));
                    }
                    return;
            }
    }
}

// The cache rows of a batch of messages (id and listed size); none when
// the cache cannot be read, which then stays off for the session.  For a
// mailbox on a storage node the rows of messages the node no longer lists
// are swept first, once a session.
std::unordered_map<int, Core::MessageCacheEntry> LoadCacheRows(IMAP &s,
                                                               const std::vector<std::pair<int, int64_t>> &ids,
                                                               bool withHeader) {
    if (s.fetchCacheOff_) return {};
    try {
        Core::MessageCache cache(db, s.userId_, s.node_ != nullptr);
        if (s.node_ && !s.fetchCacheSwept_) {
            s.fetchCacheSwept_ = true;
            const int swept = cache.Sweep(Core::NodeMessageIds(*s.node_));
            if (swept) s.Log(8, "FETCH: %d cache rows of removed messages swept", swept);
        }
        return cache.Load(ids, IMAPFetch::kCacheVersion, withHeader);
    } catch (const Core::Exception &e) {
        s.fetchCacheOff_ = true;
        s.Log(2, "FETCH: message cache not available: %s", e.Text().c_str());
        return {};
    }
}

// The rows a batch of messages made, in few statements.  A row that cannot
// be stored (its message was deleted meanwhile) costs only the next FETCH
// a parse.
void StoreCacheRows(IMAP &s, std::vector<Core::MessageCacheEntry> &made) {
    if (!s.fetchCacheOff_ && !made.empty()) {
        Core::MessageCache cache(db, s.userId_, s.node_ != nullptr);
        const int failed = cache.Store(made);
        if (failed) s.Log(4, "FETCH: %d cache rows not stored", failed);
    }
    made.clear();
}

// One message's FETCH response, and its flags response when a BODY[...]
// item marks it read.
void FetchOne(IMAP &s, IMAPMsg &m, bool uid, const IMAPFetchItems &items, const Needs &needs,
              const std::unordered_map<int, Core::MessageCacheEntry> &rows, std::string &out,
              std::vector<Core::MessageCacheEntry> &made) {
    MessageData d;
    if (needs.cache) {
        const auto row = rows.find(m.mailId);
        if (row != rows.end()) d.entry = &row->second;
    }
    const bool parse =
        needs.tree || (needs.cache && (!d.entry || (needs.header && !d.entry->hasHeader)));
    if (parse || needs.source) {
        SourceFile source = OpenMessageSource(m, s.userId_, s.node_.get());
        if (!source) {
            s.Log(2, "Cannot open message %d", m.mailId);
            my_printf("* NO Cannot read message %d\r\n", m.sequence);
            return;
        }
        d.length = IMAPFetch::SourceLength(source.get());
        if (d.length >= 0) d.length = std::min<int64_t>(d.length, m.size);
        if (parse || d.length < 0) {
            // Read into memory: the tree needs it, or the source is no file.
            // A file's length is known: one buffer of that size, never grown.
            std::string text = d.length >= 0 ? IMAPFetch::ReadFromSource(source.get(), d.length)
                                             : Core::ReadBlobStream(source.get(), m.size);
            if (parse) s.Log(8, "FETCH: Parsing message %d", m.mailId);
            d.message = std::make_unique<FetchMessage>(std::move(text), parse);
        } else {
            d.file = std::move(source);
        }
        if (parse && needs.cache && !d.entry) {
            d.made = IMAPFetch::CacheEntry(*d.message, m.mailId, m.size);
            d.entry = &d.made;
        }
    }
    out = "* ";
    AppendNumber(out, m.sequence);
    out += " FETCH (";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ' ';
        SendItem(out, items[i], m, d);
    }
    out += ")\r\n";
    my_fwrite(out.data(), 1, out.size(), stdout);
    if (d.entry == &d.made) made.push_back(std::move(d.made));

    if (needs.marksRead && !s.readOnly_ && (m.flags & kFlagUnread)) {
        // Only the unread bit is cleared in the database, so that flags
        // other sessions stored meanwhile stay.
        const int stored = s.Mailbox().ChangeFlags(m.mailId, 0, kFlagUnread);
        m.flags = stored < 0 ? m.flags & ~kFlagUnread : (stored & ~kFlagNotRecent) | (m.flags & kFlagNotRecent);
        const std::string uidItem = uid ? "UID " + std::to_string(m.uid) + " " : std::string();
        my_printf("* %d FETCH (%sFLAGS (%s))\r\n", m.sequence, uidItem.c_str(),
                  IMAPHelper::PrintFlags(m.flags).c_str());
    }
}

}  // namespace

void IMAP::Fetch(char *line, bool uid) {
    const char *command = uid ? "UID FETCH" : "FETCH";
    Log(1, "%s", command);
    std::vector<std::string> args = IMAPHelper::ParseLine(line, true);
    // A single section item with a field list ("BODY[HEADER.FIELDS (A B)]")
    // is split at its blanks by the tokenizer: join it again.
    if (args.size() > 4 && args[3].find('[') != std::string::npos && args[3].find(']') == std::string::npos) {
        for (size_t i = 4; i < args.size(); ++i) args[3] += " " + args[i];
        args.resize(4);
    }
    if (args.size() != 4) {
        Log(1, "Invalid parameters for %s", command);
        my_printf("%s BAD Syntax: %s [messageset] [dataitems]\r\n", tag_.c_str(), command);
        return;
    }
    const IMAPFetchItems items = ParseFetchItems(args[3], uid);
    Needs needs;
    for (const IMAPFetchItem &item : items) {
        const From from = DataOf(item);
        needs.cache |= from == From::Cache || from == From::CacheHeader || from == From::CacheText;
        needs.header |= from == From::CacheHeader;
        needs.source |= from == From::Source || from == From::CacheText;
        needs.tree |= from == From::Tree;
        needs.marksRead |= item.type == IMAPFetchItem::BODY_SECTION && !item.peek;
    }
    if (messages_) {
        const IMAPRange set = IMAPHelper::ParseMSGSet(args[2].c_str(), IMAPHelper::HighestInList(messages_.get(), uid));
        std::vector<IMAPMsg *> chosen;
        for (IMAPMsg &m : *messages_)
            if (IMAPHelper::InMSGSet(set, uid ? m.uid : m.sequence)) chosen.push_back(&m);
        std::string out;
        for (size_t first = 0; first < chosen.size(); first += Core::MessageCache::kBatch) {
            const size_t end = std::min(chosen.size(), first + Core::MessageCache::kBatch);
            std::unordered_map<int, Core::MessageCacheEntry> rows;
            if (needs.cache) {
                std::vector<std::pair<int, int64_t>> ids;
                for (size_t i = first; i < end; ++i) ids.emplace_back(chosen[i]->mailId, chosen[i]->size);
                rows = LoadCacheRows(*this, ids, needs.header);
            }
            std::vector<Core::MessageCacheEntry> made;
            for (size_t i = first; i < end; ++i) FetchOne(*this, *chosen[i], uid, items, needs, rows, out, made);
            StoreCacheRows(*this, made);
        }
    }
    my_printf("%s OK FETCH completed\r\n", tag_.c_str());
}

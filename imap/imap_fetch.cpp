// FETCH and UID FETCH: message data of the selected folder.
//
// The source of a message is read only when an item needs it (FLAGS, UID,
// INTERNALDATE and RFC822.SIZE come from the message list), at most its
// listed size, and parsed into its MIME parts only when an item needs them.
// A message whose source cannot be read gets an untagged NO
// instead of its FETCH response and the command goes on.  A BODY[...]
// item without PEEK marks the message read, except in a folder opened
// with EXAMINE; the new flags follow in their own FETCH response (with the
// UID for UID FETCH).  The
// message list itself is never reloaded here.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "imap.h"
#include "imap_fetch.h"
#include "store/blob_separate_files.h"

namespace {

void Send(const std::string &text) { my_fwrite(text.data(), 1, text.size(), stdout); }

std::string Literal(std::string_view data) { return "{" + std::to_string(data.size()) + "}\r\n" + std::string(data); }

// The response form of one item, without the separating blank.
std::string ItemResponse(const IMAPFetchItem &item, const IMAPMsg &m, const FetchMessage *message) {
    switch (item.type) {
        case IMAPFetchItem::UID:
            return "UID " + std::to_string(m.uid);
        case IMAPFetchItem::FLAGS:
            return "FLAGS (" + IMAPHelper::PrintFlags(m.flags) + ")";
        case IMAPFetchItem::INTERNALDATE:
            return "INTERNALDATE \"" + IMAPHelper::Date(static_cast<long>(m.internalDate)) + "\"";
        case IMAPFetchItem::RFC822_SIZE:
            return "RFC822.SIZE " + std::to_string(m.size);
        case IMAPFetchItem::RFC822:
            return "RFC822 " + Literal(message->Source());
        case IMAPFetchItem::RFC822_HEADER:
            return "RFC822.HEADER " + Literal(message->Root().header);
        case IMAPFetchItem::RFC822_TEXT:
            return "RFC822.TEXT " + Literal(message->Root().body);
        case IMAPFetchItem::BODY:
        case IMAPFetchItem::BODYSTRUCTURE: {
            std::string out = item.type == IMAPFetchItem::BODY ? "BODY " : "BODYSTRUCTURE ";
            MailParser::BodyStructure(item.type == IMAPFetchItem::BODYSTRUCTURE, message->Root(), out);
            return out;
        }
        case IMAPFetchItem::ENVELOPE:
            return "ENVELOPE " + IMAPFetch::Envelope(*message->Root().mail);
        case IMAPFetchItem::BODY_SECTION:
            return IMAPFetch::SectionName(item) + " " + Literal(IMAPFetch::SectionData(item, *message));
    }
    return std::string();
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
    bool needSource = false, needTree = false, marksRead = false;
    for (const IMAPFetchItem &item : items) {
        needSource |= item.NeedsSource();
        needTree |= item.NeedsTree();
        marksRead |= item.type == IMAPFetchItem::BODY_SECTION && !item.peek;
    }
    if (messages_) {
        const IMAPRange set = IMAPHelper::ParseMSGSet(args[2].c_str(), IMAPHelper::HighestInList(messages_.get(), uid));
        for (IMAPMsg &m : *messages_) {
            if (!IMAPHelper::InMSGSet(set, uid ? m.uid : m.sequence)) continue;
            std::unique_ptr<FetchMessage> message;
            if (needSource) {
                std::unique_ptr<FILE, int (*)(FILE *)> source(
                    utils->GetMessageFP(m.mailId, userId_, node_.get()), fclose);
                if (!source) {
                    Log(2, "Cannot open message %d", m.mailId);
                    my_printf("* NO Cannot read message %d\r\n", m.sequence);
                    continue;
                }
                std::string text = Core::ReadBlobStream(source.get(), m.size);
                if (needTree) Log(8, "FETCH: Parsing message %d", m.mailId);
                message = std::make_unique<FetchMessage>(std::move(text), needTree);
            }
            std::string response = "* " + std::to_string(m.sequence) + " FETCH (";
            for (size_t i = 0; i < items.size(); ++i)
                response += (i ? " " : "") + ItemResponse(items[i], m, message.get());
            response += ")\r\n";
            Send(response);

            if (marksRead && !readOnly_ && (m.flags & kFlagUnread)) {
                // Only the unread bit is cleared in the database, so that
                // flags other sessions stored meanwhile stay.
                const int stored = IMAPHelper::ChangeFlags(db, 0, kFlagUnread, m.mailId, userId_, node_.get());
                m.flags = stored < 0 ? m.flags & ~kFlagUnread
                                     : (stored & ~kFlagNotRecent) | (m.flags & kFlagNotRecent);
                const std::string uidItem = uid ? "UID " + std::to_string(m.uid) + " " : std::string();
                my_printf("* %d FETCH (%sFLAGS (%s))\r\n", m.sequence, uidItem.c_str(),
                          IMAPHelper::PrintFlags(m.flags).c_str());
            }
        }
    }
    my_printf("%s OK FETCH completed\r\n", tag_.c_str());
}

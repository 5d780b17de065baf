// SEARCH and UID SEARCH: the messages of the selected folder that match
// the keys, as sequence numbers or UIDs.
//
// The keys are evaluated on the folder's rows read anew (flags and index
// columns as they are now), but the answer goes through the session's
// message list: a sequence number always names the message the client
// knows under that number, and a message the client has not been told of
// yet is left out of a sequence answer (UID answers name it).  Message
// sets in the keys are the client's sequence numbers too.
//
// Only keys that reach a message make it be read, and the messages of a
// batch of rows are read together, each once whatever the number of keys
// that look into it.  A message that a key must look into and that cannot
// be read is logged and does not match; the reply stays one well-formed
// "* SEARCH" line, which is sent whole once every row has been evaluated.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/globals.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "imap.h"
#include "imap_search.h"
#include "store/mail_store.h"

namespace {

// The rows whose messages are read together: at most this many, and about
// this many bytes by their index sizes (sources kept in the index rows are
// in memory together while their batch is read).
constexpr size_t kBatchMessages = 250;
constexpr int64_t kBatchBytes = 4 * 1024 * 1024;

// A row of a batch: its answer, or that it waits for its message.
struct BatchRow {
    const IMAPSearchRow *row;
    int sequence;
    bool hit;
    bool needsMessage;
};

}  // namespace

void IMAP::Search(char *line, bool uid) {
    Log(1, "SEARCH");
    const std::vector<std::string> args = IMAPHelper::ParseLine(line, true);
    if (args.size() < 3) {
        BadSyntax("SEARCH", "[keywords]");
        return;
    }
    const IMAPSearchRequest request = IMAPSearch::ParseKeys(std::vector<std::string>(args.begin() + 2, args.end()));
    if (request.missing > 0) {
        Log(1, "Invalid parameters for SEARCH");
        my_printf("%s BAD Syntax: Missing %d parameters\r\n", tag_.c_str(), request.missing);
        return;
    }

    // The client's view: sequence number by UID.
    const IMAPMsgList empty;
    const IMAPMsgList &known = messages_ ? *messages_ : empty;
    std::unordered_map<int, int> sequenceOf;
    for (const IMAPMsg &m : known) sequenceOf[m.uid] = m.sequence;
    const IMAPSearch::Matcher matcher(request.keys, IMAPHelper::HighestInList(&known, false),
                                      IMAPHelper::HighestInList(&known, true));

    const std::vector<IMAPSearchRow> rows =
        IMAPSearch::ReadRows(Mailbox(), selectedFolder_, messageLimit_);
    // The keys are evaluated a batch of rows at a time: first without the
    // messages, which settles every row whose keys never reach one; then
    // the messages the other rows need are read together, each in one
    // pass for all keys that look into it, and those rows evaluated again.
    std::vector<int> found;
    for (size_t next = 0; next < rows.size();) {
        std::vector<BatchRow> batch;
        std::vector<int> mailIds;
        int64_t bytes = 0;
        for (; next < rows.size() && mailIds.size() < kBatchMessages && bytes < kBatchBytes; ++next) {
            const IMAPSearchRow &row = rows[next];
            const auto at = sequenceOf.find(row.uid);
            const int sequence = at == sequenceOf.end() ? 0 : at->second;
            if (!uid && sequence == 0) continue;
            bool needsMessage = false;
            const bool hit = matcher.Matches(row, sequence, [&]() -> const IMAPSearchMessage * {
                needsMessage = true;
                return nullptr;
            });
            batch.push_back({&row, sequence, hit, needsMessage});
            if (needsMessage) {
                mailIds.push_back(row.mailId);
                bytes += std::max(row.size, 0);
            }
        }
        std::unordered_map<int, std::unique_ptr<IMAPSearchMessage>> messages;
        Mailbox().ReadSources(mailIds, [&](int mailId, FILE *source) {
            if (source) messages[mailId] = IMAPSearch::ReadMessage(source, request);
        });
        for (BatchRow &entry : batch) {
            if (entry.needsMessage) {
                const auto at = messages.find(entry.row->mailId);
                const IMAPSearchMessage *message = at == messages.end() ? nullptr : at->second.get();
                if (!message) Log(2, "Cannot open message %d", entry.row->mailId);
                entry.hit = matcher.Matches(*entry.row, entry.sequence, [&] { return message; });
            }
            if (entry.hit) found.push_back(uid ? entry.row->uid : entry.sequence);
        }
    }
    if (!uid) std::sort(found.begin(), found.end());

    std::string reply = "* SEARCH";
    for (const int n : found) reply += " " + std::to_string(n);
    reply += "\r\n";
    my_fwrite(reply.data(), 1, reply.size(), stdout);
    my_printf("%s OK SEARCH completed\r\n", tag_.c_str());
}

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
// A message that a key must look into and that cannot be read is logged
// and does not match; the reply stays one well-formed "* SEARCH" line,
// which is sent whole once every row has been evaluated.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/globals.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "imap.h"
#include "imap_search.h"

namespace {

// Reads message `mailId` in one pass for the keys that look into it; null
// when it cannot be opened.
std::unique_ptr<IMAPSearchMessage> OpenMessage(int mailId, int userId, Core::LodestoreClient *node,
                                               const IMAPSearchRequest &request) {
    std::unique_ptr<FILE, int (*)(FILE *)> file(utils->GetMessageFP(mailId, userId, node), fclose);
    if (!file) return nullptr;
    return IMAPSearch::ReadMessage(file.get(), request);
}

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
        IMAPSearch::ReadRows(db, selectedFolder_, userId_, messageLimit_, node_.get());
    const bool needsMessage = request.NeedsMessage();
    std::vector<int> found;
    for (const IMAPSearchRow &row : rows) {
        const auto at = sequenceOf.find(row.uid);
        const int sequence = at == sequenceOf.end() ? 0 : at->second;
        if (!uid && sequence == 0) continue;

        // Opened on the first key that needs it, at most once.
        std::optional<std::unique_ptr<IMAPSearchMessage>> message;
        const auto open = [&]() -> const IMAPSearchMessage * {
            if (!needsMessage) return nullptr;
            if (!message) {
                message = OpenMessage(row.mailId, userId_, node_.get(), request);
                if (!*message) Log(2, "Cannot open message %d", row.mailId);
            }
            return message->get();
        };
        if (matcher.Matches(row, sequence, open)) found.push_back(uid ? row.uid : sequence);
    }
    if (!uid) std::sort(found.begin(), found.end());

    std::string reply = "* SEARCH";
    for (const int n : found) reply += " " + std::to_string(n);
    reply += "\r\n";
    my_fwrite(reply.data(), 1, reply.size(), stdout);
    my_printf("%s OK SEARCH completed\r\n", tag_.c_str());
}

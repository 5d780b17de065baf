// MSGQueue::BounceMessage - the delivery status notification sent to the
// sender of an entry that failed permanently or expired.
//
// The report is a multipart/report message with a human-readable part, a
// message/delivery-status part and the original message (the queue file as
// queued: its headers and body, nothing else) as message/rfc822.  It is
// queued as a new entry with an empty envelope sender, so that it can never
// be bounced itself: inbound (type 0) when the sender is a local user,
// alias or workgroup, outbound (type 1) otherwise.
//
// Runs in the daemon's main thread while results are recorded.  Refusals
// and enqueue failures are logged and reported by the return value; the
// failed entry is removed by the caller either way.
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/utils.h"
#include "queue/msgqueue.h"
#include "queue/outbound_common.h"

namespace {

constexpr int kComponent = 32;
constexpr size_t kCopyBlock = 4096;

void Log(int severity, const char *format, ...) {
    va_list args;
    va_start(args, format);
    Core::LogV(kComponent, severity, nullptr, format, args);
    va_end(args);
}

std::string RandomKey() {
    char key[33] = {};
    utils->MakeRandomKey(key, 32);
    return key;
}

// The date of the human-readable part: the TimeToString form without its
// zone.
std::string DateWithoutZone(long unixTime) {
    std::string text = Core::Utils::TimeToString(unixTime);
    const std::string zone = " +0000";
    if (text.size() > zone.size() && text.compare(text.size() - zone.size(), zone.size(), zone) == 0)
        text.resize(text.size() - zone.size());
    return text;
}

// Appends the bytes of the queue file; false when it cannot be opened.
bool AppendFile(const std::string &path, std::string &out) {
    outbound::QueueFile file(std::fopen(path.c_str(), "rb"));
    if (!file) return false;
    char block[kCopyBlock];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, file.get())) > 0) out.append(block, n);
    return true;
}

// A field value that may hold a remote reply of several lines, as one
// folded field: no line break of its own may end the recipient's block.
std::string FoldedField(std::string value) {
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    std::string folded;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') ++i;
            folded += "\r\n ";
        } else {
            folded += c;
        }
    }
    return folded;
}

}  // namespace

bool MSGQueue::BounceMessage(MSGQueueItem *item, MSGQueueResult *result) {
    if (item->from.size() < 5) {
        Log(1, "Not bouncing message %d - return path <%s> invalid/empty", item->id, item->from.c_str());
        return false;
    }
    if (Core::Utils::EqualsIgnoringCase(item->from, item->to)) {
        Log(1, "Not bouncing message %d - return path <%s> equals to <%s> forward path", item->id,
            item->from.c_str(), item->to.c_str());
        return false;
    }

    const int type = utils->LookupUser(item->from.c_str(), true) != 0 ? 0 : 1;
    const std::string host = cfg->Get("vqmta_host");
    const std::string boundary = "--Boundary-=_" + RandomKey();
    const std::string delimiter = "--" + boundary + "\r\n";

    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Return-Path", "<>"},
        {"To", "<" + item->from + ">"},
        {"From", "\"Mail Delivery System\" <postmaster@" + host + ">"},
        {"Subject", "Returned mail: see error report for details"},
        {"Message-ID", "<" + RandomKey() + "@" + host + ">"},
        {"MIME-Version", "1.0"},
        {"Content-type", "multipart/report; report-type=delivery-status; boundary=\"" + boundary + "\""},
    };

    std::string body;
    body += "This is a multi-part message in MIME format.\r\n";
    body += "\r\n" + delimiter;
    body += "Content-Type: text/plain; charset=\"US-ASCII\"\r\n";
    body += "Content-Transfer-Encoding: 8bit\r\n\r\n";
    body += "The original message was received at " + DateWithoutZone(item->date) + ".\r\n\r\n";
    body += "   ----- Error description -----\r\n";
    body += result->status_info + "\r\n\r\n";
    body += "   ----- The message was not delivered to the following addresses -----\r\n";
    body += "<" + item->to + ">\r\n\r\n";
    body += "\r\n" + delimiter;
    body += "Content-Type: message/delivery-status\r\n";
    body += "Content-Transfer-Encoding: 8bit\r\n\r\n";
    body += "Reporting-MTA: dns; " + host + "\r\n";
    body += "Arrival-Date: " + Core::Utils::TimeToString(item->date) + "\r\n";
    body += "\r\n";
    body += "Final-Recipient: rfc822; " + item->to + "\r\n";
    body += "Action: failed\r\n";
    if (!result->status_code.empty()) body += "Status: " + result->status_code + "\r\n";
    if (!result->diagnostic_code.empty())
        body += "Diagnostic-Code: " + FoldedField(result->diagnostic_code) + "\r\n";
    body += "Last-Attempt-Date: " + Core::Utils::TimeToString(item->last_attempt) + "\r\n";
    body += "\r\n\r\n" + delimiter;
    body += "Content-Type: message/rfc822\r\n";
    body += "Content-Transfer-Encoding: 8bit\r\n";
    body += "Content-Disposition: attachment; filename=\"returned-message.eml\"\r\n\r\n";
    if (!AppendFile(QueueFileNameStr(item->id), body)) body += "The original message was lost.";
    body += "\r\n--" + boundary + "--\r\n";

    const int bounceID = EnqueueMessage(headers, body, type, "", item->from, 0, false, false, false, nullptr,
                                        nullptr, nullptr, -1, true, false, 0);
    if (bounceID == 0) {
        Log(2, "Failed to bounce message %d - enqueueing failed", item->id);
        return false;
    }
    Log(1, "Bounced message %d, bounce queue id: %d", item->id, bounceID);
    return true;
}

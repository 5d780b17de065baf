// MSGQueue::BounceMessage - the delivery status notification sent to the
// sender of an entry that failed permanently or expired.
//
// The report is a multipart/report message with a human-readable part, a
// message/delivery-status part and the original message (the queue file as
// queued: its headers and body, nothing else) as message/rfc822; an
// original larger than kWholeOriginalLimit is returned as its header only
// (text/rfc822-headers).  It is queued as a new entry with an empty
// envelope sender, so that it can never be bounced itself: inbound (type
// 0) when the sender is a local user, alias or workgroup, outbound (type 1)
// otherwise.
//
// A recipient address with control characters (CR, LF, ... from an entry
// queued before such addresses were refused) is written with each of them
// as "?", wherever the report names it: its line breaks could otherwise add
// fields to the report.
//
// Runs in the daemon's main thread while results are recorded.  The result
// keeps the ID of its bounce, so that recording it again after a database
// failure queues no second one.  Refusals and enqueue failures are logged
// and reported by the return value; the failed entry is removed by the
// caller either way.
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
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
// Originals up to this size (bytes of the queue file) are returned whole.
constexpr long kWholeOriginalLimit = 100 * 1024;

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

// The last part of the report, from its Content-Type on: the queue file
// whole as message/rfc822, or, when the file is larger than
// kWholeOriginalLimit, its header lines up to the empty line that ends
// them (in whole lines, at most kWholeOriginalLimit bytes) as
// text/rfc822-headers.
std::string ReturnedOriginal(const std::string &path) {
    const std::string wholeHead =
        "Content-Type: message/rfc822\r\n"
        "Content-Transfer-Encoding: 8bit\r\n"
        "Content-Disposition: attachment; filename=\"returned-message.eml\"\r\n\r\n";
    outbound::QueueFile file(std::fopen(path.c_str(), "rb"));
    if (!file) return wholeHead + "The original message was lost.";
    struct stat st;
    if (fstat(fileno(file.get()), &st) == 0 && st.st_size <= kWholeOriginalLimit) {
        std::string text = wholeHead;
        char block[kCopyBlock];
        size_t n;
        while ((n = std::fread(block, 1, sizeof block, file.get())) > 0) text.append(block, n);
        return text;
    }

    std::string text =
        "Content-Type: text/rfc822-headers\r\n"
        "Content-Transfer-Encoding: 8bit\r\n\r\n";
    const size_t limit = text.size() + kWholeOriginalLimit;
    char *line = nullptr;
    size_t capacity = 0;
    std::unique_ptr<char *, void (*)(char **)> lineOwner(&line, [](char **p) { std::free(*p); });
    ssize_t length;
    while ((length = getline(&line, &capacity, file.get())) > 0) {
        const std::string_view current(line, static_cast<size_t>(length));
        if (current == "\r\n" || current == "\n" || text.size() + current.size() > limit) break;
        text.append(current);
    }
    return text;
}

// `text` with every control character (CR, LF, NUL, ...) written as "?".
std::string Printable(std::string text) {
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

// `text` with every occurrence of `raw` replaced by `safe`.
std::string ReplaceAll(std::string text, const std::string &raw, const std::string &safe) {
    if (raw.empty() || raw == safe) return text;
    for (size_t at = text.find(raw); at != std::string::npos; at = text.find(raw, at + safe.size()))
        text.replace(at, raw.size(), safe);
    return text;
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
    if (result->bounce_id != 0) return true;  // queued when this result was recorded before
    if (item->from.size() < 5) {
        Log(1, "Not bouncing message %d - return path <%s> invalid/empty", item->id, item->from.c_str());
        return false;
    }
    if (Core::Utils::EqualsIgnoringCase(item->from, item->to)) {
        Log(1, "Not bouncing message %d - return path <%s> equals to <%s> forward path", item->id,
            item->from.c_str(), item->to.c_str());
        return false;
    }

    const std::string recipient = Printable(item->to);
    const std::string statusInfo = ReplaceAll(result->status_info, item->to, recipient);
    const std::string diagnostic = ReplaceAll(result->diagnostic_code, item->to, recipient);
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
    body += statusInfo + "\r\n\r\n";
    body += "   ----- The message was not delivered to the following addresses -----\r\n";
    body += "<" + recipient + ">\r\n\r\n";
    body += "\r\n" + delimiter;
    body += "Content-Type: message/delivery-status\r\n";
    body += "Content-Transfer-Encoding: 8bit\r\n\r\n";
    body += "Reporting-MTA: dns; " + host + "\r\n";
    body += "Arrival-Date: " + Core::Utils::TimeToString(item->date) + "\r\n";
    body += "\r\n";
    body += "Final-Recipient: rfc822; " + recipient + "\r\n";
    body += "Action: failed\r\n";
    if (!result->status_code.empty()) body += "Status: " + result->status_code + "\r\n";
    if (!diagnostic.empty()) body += "Diagnostic-Code: " + FoldedField(diagnostic) + "\r\n";
    body += "Last-Attempt-Date: " + Core::Utils::TimeToString(item->last_attempt) + "\r\n";
    body += "\r\n\r\n" + delimiter;
    body += ReturnedOriginal(QueueFileNameStr(item->id));
    body += "\r\n--" + boundary + "--\r\n";

    const int bounceID = EnqueueMessage(headers, body, type, "", item->from, 0, false, false, false, nullptr,
                                        nullptr, nullptr, -1, true, false, 0);
    if (bounceID == 0) {
        Log(2, "Failed to bounce message %d - enqueueing failed", item->id);
        return false;
    }
    result->bounce_id = bounceID;
    Log(1, "Bounced message %d, bounce queue id: %d", item->id, bounceID);
    return true;
}

// SMTPSession::data: the message transfer.
//
// The queue file is read in whole lines (any length, NUL bytes included)
// and sent so that the receiver gets exactly its bytes: a line's line end
// is sent as CRLF (a bare LF becomes CRLF), a line starting with "." gets
// one more "." in front, and a last line without line end gets CRLF, which
// the end-of-data mark needs.  The mark ".\r\n" follows the last CRLF.
// A file that cannot be read to its end fails the attempt temporarily
// before the mark is sent, so a cut-short message is never accepted.
//
// The reply to the mark has its own limit (outbound::DataTimeout, 600 s by
// default), since receivers scan the message before they answer; every
// other read keeps queue_timeout.  When that reply does not come (too late,
// or the connection ends) the receiver may have taken the message: the
// failure is temporary and its diagnostic code starts with
// kNoReplyToEndOfData, so that the daemon tries the entry again before it
// would bounce it.
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/exception.h"
#include "core/config.h"
#include "queue/outbound_common.h"
#include "queue/queue_records.h"
#include "queue/smtp_session.h"

namespace {

// Bytes collected before one send.
constexpr size_t kSendBlock = 65536;

}  // namespace

void SMTPSession::data(FILE *message) {
    needsReset_ = true;
    const std::string reply = command("DATA\r\n");
    if (reply.compare(0, 3, "354") != 0)
        throwError(reply, "Server temporarily rejected DATA command.", "Server rejected DATA command.",
                   "Unexpected server response (DATA).", "4.0.0", "5.0.0", "4.5.0");

    try {
        socket_->SetNoDelay(false);
        std::string out;
        char *line = nullptr;
        size_t capacity = 0;
        std::unique_ptr<char *, void (*)(char **)> lineOwner(&line, [](char **p) { free(*p); });
        ssize_t length;
        while ((length = getline(&line, &capacity, message)) > 0) {
            size_t content = static_cast<size_t>(length);
            if (line[content - 1] == '\n') --content;
            if (content > 0 && line[content - 1] == '\r') --content;
            if (line[0] == '.') out += '.';
            out.append(line, content);
            out += "\r\n";
            if (out.size() >= kSendBlock) {
                send(out);
                out.clear();
            }
        }
        if (ferror(message)) {
            // The peer still waits for the end of the data: this
            // connection can carry nothing more.
            dropConnection();
            throw DeliveryException(host_, "Failed to read queue message file.", 2, "4.3.0");
        }
        send(out);
        socket_->SetNoDelay(true);
        send(".\r\n", 3);
    } catch (const Core::Exception &e) {
        throw DeliveryException(host_, e.Title().empty() ? e.Detail() : e.Title(), 2, "4.4.2");
    }

    std::string answer;
    try {
        socket_->SetReadTimeout(outbound::DataTimeout());
        answer = readResponse();
    } catch (DeliveryException &e) {
        e.diagnostic_code = std::string(kNoReplyToEndOfData) + ": " + e.message;
        throw;
    }
    if (socket_) socket_->SetReadTimeout(Core::ConfigInt("queue_timeout"));
    if (answer.compare(0, 3, "250") != 0)
        throwError(answer, "Server temporarily rejected message.", "Server rejected message.",
                   "Unexpected server response (message).", "4.0.0", "5.0.0", "4.5.0");
    lastUse_ = time(nullptr);
}

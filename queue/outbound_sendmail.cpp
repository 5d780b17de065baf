// MSGQueue::DeliverOutboundToSendmail - hands an entry to a local
// sendmail-compatible program.
//
// The program runs from an argument vector (Core::Process, no shell):
// { path, "-f", sender, "--", recipient }, so no address can change what
// runs.  It reads the message on standard input with LF line ends: every
// line of the queue file is copied whole, whatever its length, its line end
// (CRLF, LF, or CRs before the LF) written as one LF; a last line without a
// line end gets none.  No dot-stuffing.  The program's exit status 0 means
// it has taken the message.
//
// When the copy cannot be completed (a short write because the program
// went away, or a read error on the queue file) a program still running is
// killed before it sees the end of its input, so that it never takes a
// message cut short, and the attempt fails temporarily: "Got error exit
// code from sendmail." when the program had ended with an error status,
// otherwise "Sendmail exited abnormally." (an exit status 0 does not count
// then).  The wait for the program has no time limit.  The queue
// file and the child are released on every path.
#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "queue/msgqueue.h"
#include "queue/outbound_common.h"
#include "queue/process.h"

namespace {

constexpr const char *kSource = "DeliverOutboundToSendmail";

// Copies `in` to `out` line by line as described above; false when a read
// or a write failed.
bool CopyWithLFLineEnds(FILE *in, FILE *out) {
    char *line = nullptr;
    size_t capacity = 0;
    struct LineBuffer {
        char *&line;
        ~LineBuffer() { std::free(line); }
    } buffer{line};

    ssize_t length;
    while ((length = getline(&line, &capacity, in)) > 0) {
        const bool hadLineEnd = line[length - 1] == '\n';
        size_t keep = static_cast<size_t>(length);
        while (keep > 0 && (line[keep - 1] == '\n' || line[keep - 1] == '\r')) --keep;
        if (hadLineEnd) line[keep++] = '\n';
        if (fwrite(line, 1, keep, out) != keep) return false;
    }
    return !ferror(in) && fflush(out) == 0;
}

}  // namespace

void MSGQueue::DeliverOutboundToSendmail(MSGQueueItem *item, MSGQueueResult *result, const std::string &program) {
    outbound::CheckEnvelope(*item, kSource);

    outbound::QueueFile file(std::fopen(QueueFileNameStr(item->id).c_str(), "rb"));
    if (!file) throw DeliveryException(kSource, "Failed to open queue message file.", 2, "4.3.0");

    Core::Process process({program, "-f", item->from, "--", item->to});
    if (!process.Open()) throw DeliveryException(kSource, "Failed to create sendmail process.", 2, "4.3.0");
    if (!process.GetInputFP() || !process.GetOutputFP())
        throw DeliveryException(kSource, "Sendmail FPs are NULL (this is impossible).", 2, "4.3.0");

    bool copied;
    {
        Core::SigpipeGuard guard;
        copied = CopyWithLFLineEnds(file.get(), process.GetInputFP());
    }
    file.reset();
    // A program that has not read everything must never see the end of its
    // input; one that ended by itself keeps its own status.
    if (!copied) process.Kill();

    const int status = process.Close(nullptr);
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        throw DeliveryException(kSource, "Got error exit code from sendmail.", 2, "4.3.0");
    // Exit status 0 counts only when the whole message went in.
    if (!WIFEXITED(status) || !copied)
        throw DeliveryException(kSource, "Sendmail exited abnormally.", 2, "4.3.0");

    result->status = 0;
    result->status_info = "Delivered to sendmail.";
    result->delivered_to = "sendmail";
}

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
// Its standard output and standard error come back through one pipe, which
// is read all the time the message is written and until the program ends,
// so that a talkative program never blocks on a full pipe.  The start of
// what it wrote is kept and added to the text of a failure ("Sendmail
// answered: ..."), which goes to the log and into a bounce.
//
// The whole run is bounded by outbound::DataTimeout (queue_data_timeout,
// 600 s by default).  A program still running then is ended - SIGTERM, and
// SIGKILL 5 seconds later if it is still there; SIGKILL at once if it has
// not been given the whole message - and the attempt fails temporarily
// with "Timeout while waiting for sendmail to finish - sent SIGTERM." (or
// SIGKILL).
//
// When the copy cannot be completed (a short write because the program
// went away, or a read error on the queue file) a program still running is
// killed before it sees the end of its input, so that it never takes a
// message cut short, and the attempt fails temporarily: "Got error exit
// code from sendmail." when the program had ended with an error status,
// otherwise "Sendmail exited abnormally." (an exit status 0 does not count
// then).  The queue file and the child are released on every path.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/utils.h"
#include "queue/msgqueue.h"
#include "queue/outbound_common.h"
#include "queue/process.h"

namespace {

constexpr const char *kSource = "DeliverOutboundToSendmail";
// Bytes of the program's output kept for the failure text; the rest is
// read and dropped.
constexpr size_t kOutputKept = 1000;
// Converted message bytes gathered before the next write to the program.
constexpr size_t kWriteBlock = 65536;

using Clock = std::chrono::steady_clock;

// One run of the program: the message in, its output out, within a time.
class SendmailRun {
public:
    SendmailRun(FILE *message, Core::Process &process, Clock::time_point deadline)
        : message_(message), process_(process), deadline_(deadline) {}

    // Copies the message and reads the output until the program has closed
    // its output and had all of its input, or until the deadline.
    void Run() {
        const int in = fileno(process_.GetInputFP());
        const int out = fileno(process_.GetOutputFP());
        fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
        fcntl(out, F_SETFL, fcntl(out, F_GETFL) | O_NONBLOCK);
        Core::SigpipeGuard guard;
        bool outputOpen = true;
        while (inputOpen_ || outputOpen) {
            if (inputOpen_ && !Fill()) StopInput(false);
            if (inputOpen_ && endOfFile_ && pending_.empty()) StopInput(true);

            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
            if (left.count() <= 0) {
                timedOut_ = true;
                return;
            }
            pollfd fds[2];
            nfds_t count = 0;
            if (outputOpen) fds[count++] = {out, POLLIN, 0};
            if (inputOpen_) fds[count++] = {in, POLLOUT, 0};
            const int ready = poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 1000)));
            if (ready < 0 && errno != EINTR) {
                if (inputOpen_) StopInput(false);
                return;
            }
            if (ready <= 0) continue;
            for (nfds_t i = 0; i < count; ++i) {
                if (fds[i].revents == 0) continue;
                if (fds[i].fd == out)
                    outputOpen = ReadOutput(out);
                else if (!Write(in))
                    StopInput(false);
            }
        }
    }

    bool copied() const { return copied_; }
    bool timedOut() const { return timedOut_; }
    bool killed() const { return killed_; }
    // Ends a program that has not had all of its input at once.
    void KillUnlessCopied() {
        if (copied_) return;
        if (inputOpen_) StopInput(false);
        if (!killed_) {
            process_.Kill();
            killed_ = true;
        }
    }
    const std::string &output() const { return output_; }

private:
    FILE *message_;
    Core::Process &process_;
    Clock::time_point deadline_;
    std::string pending_;  // converted bytes not yet written
    bool endOfFile_ = false;
    bool inputOpen_ = true;
    bool copied_ = false;
    bool timedOut_ = false;
    bool killed_ = false;
    std::string output_;

    // Adds converted lines to pending_ until a block is ready or the file
    // ends; false on a read error.
    bool Fill() {
        char *line = nullptr;
        size_t capacity = 0;
        std::unique_ptr<char *, void (*)(char **)> lineOwner(&line, [](char **p) { std::free(*p); });
        while (!endOfFile_ && pending_.size() < kWriteBlock) {
            const ssize_t length = getline(&line, &capacity, message_);
            if (length <= 0) {
                endOfFile_ = true;
                return !ferror(message_);
            }
            const bool hadLineEnd = line[length - 1] == '\n';
            size_t keep = static_cast<size_t>(length);
            while (keep > 0 && (line[keep - 1] == '\n' || line[keep - 1] == '\r')) --keep;
            pending_.append(line, keep);
            if (hadLineEnd) pending_ += '\n';
        }
        return true;
    }

    // Writes what the pipe takes; false when the program cannot take more.
    bool Write(int in) {
        const ssize_t n = write(in, pending_.data(), pending_.size());
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        pending_.erase(0, static_cast<size_t>(n));
        return true;
    }

    // Reads what is there; false at the end of the output.
    bool ReadOutput(int out) {
        char block[4096];
        const ssize_t n = read(out, block, sizeof block);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (n == 0) return false;
        if (output_.size() < kOutputKept)
            output_.append(block, std::min(static_cast<size_t>(n), kOutputKept - output_.size()));
        return true;
    }

    // The end of the input: after the whole message (the program may take
    // it), or at a failure (the program is killed and never sees an end).
    void StopInput(bool complete) {
        inputOpen_ = false;
        copied_ = complete;
        if (complete) {
            process_.EndInput();
        } else {
            process_.Kill();
            killed_ = true;
        }
    }
};

// The program's output for a failure text: trimmed, line ends as CRLF,
// other control characters as "?".
std::string Answered(const std::string &output) {
    std::string text;
    for (char c : output) {
        if (c == '\r') continue;
        if (c == '\n')
            text += "\r\n";
        else
            text += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    }
    Core::Utils::Trim(text, " \r\n\t");
    if (text.empty()) return "";
    if (output.size() >= kOutputKept) text += " ...";
    return "\r\nSendmail answered: \"" + text + "\"";
}

}  // namespace

void MSGQueue::DeliverOutboundToSendmail(MSGQueueItem *item, MSGQueueResult *result, const std::string &program) {
    outbound::CheckEnvelope(*item, kSource);

    outbound::QueueFile file(std::fopen(QueueFileNameStr(item->id).c_str(), "rb"));
    if (!file) throw DeliveryException(kSource, "Failed to open queue message file.", 2, "4.3.0");

    const int limit = outbound::DataTimeout();
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limit);
    Core::Process process({program, "-f", item->from, "--", item->to});
    process.SetStderrToOutput(true);
    if (!process.Open()) throw DeliveryException(kSource, "Failed to create sendmail process.", 2, "4.3.0");
    if (!process.GetInputFP() || !process.GetOutputFP())
        throw DeliveryException(kSource, "Sendmail FPs are NULL (this is impossible).", 2, "4.3.0");

    SendmailRun run(file.get(), process, deadline);
    run.Run();
    file.reset();
    // A program that has not read everything must never see the end of its
    // input; one that ended by itself keeps its own status.
    run.KillUnlessCopied();

    // What is left of the time (at least a second) for the program to end.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count();
    process.SetCloseTimeout(left > 0 ? static_cast<int>(left) : 1);
    int signalSent = -1;
    const int status = process.Close(&signalSent);
    const std::string answered = Answered(run.output());
    if (signalSent == SIGTERM || signalSent == SIGKILL || (run.timedOut() && run.killed())) {
        const char *sent = signalSent == SIGTERM ? "SIGTERM" : "SIGKILL";
        throw DeliveryException(kSource,
                                std::string("Timeout while waiting for sendmail to finish - sent ") + sent + "." +
                                    answered,
                                2, "4.3.0");
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        throw DeliveryException(kSource, "Got error exit code from sendmail." + answered, 2, "4.3.0");
    // Exit status 0 counts only when the whole message went in.
    if (!WIFEXITED(status) || !run.copied())
        throw DeliveryException(kSource, "Sendmail exited abnormally." + answered, 2, "4.3.0");

    result->status = 0;
    result->status_info = "Delivered to sendmail.";
    result->delivered_to = "sendmail";
}

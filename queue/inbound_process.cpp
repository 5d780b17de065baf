// InboundProcess and InboundProcessPool: one run (or one kept run) of the
// webmail's delivery script per worker, and the idle list between uses.
//
// The script is started by Core::Process from an argument vector; nothing
// passes through a shell.  Writes to the script run with SIGPIPE blocked in
// the writing thread, so a script that exits early makes the write fail
// (EPIPE) instead of ending the daemon; the failure then shows in the exit
// status or the missing reply.  In per-message mode a helper thread reads
// and discards the script's standard output from start to end, because the
// script may print more than a pipe holds and would otherwise block until
// Close gave up on it and signalled it - after it had filed the message.
//
// Writes go to the pipe descriptors directly and resume after a signal
// (the daemon's stop request interrupts the worker threads), so a message
// is either handed over whole or the attempt fails: a script whose copy was
// cut short is killed before it can see the end of its input, and a kept
// script is never sent the terminator after a cut copy.  Replies are read
// with a bound of queue_timeout plus a margin, so a hung script cannot hold
// up a stopping daemon for longer than it may take anyway.
//
// Every failure is a DeliveryException ("Inbound pipe", text, 2, "4.3.0");
// the texts are the ones operators find in last_status_info.
#include "queue/inbound_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "queue/process.h"

namespace {

constexpr int kKeepAliveCloseTimeout = 5;  // seconds before SIGTERM
constexpr size_t kPieceSize = 4095;        // copy and reply line size
const char *const kSource = "Inbound pipe";

DeliveryException PipeFailure(std::string message) {
    return DeliveryException(kSource, std::move(message), 2, "4.3.0");
}

std::string Setting(const char *key) {
    const char *value = cfg->Get(key);
    return value ? value : "";
}

// php_path <selffolder>interface/pipe.php --timeout=<queue_timeout> <tail...>
std::vector<std::string> ScriptArgs(std::vector<std::string> tail) {
    std::vector<std::string> argv{Setting("php_path"),
                                  Setting("selffolder") + "interface" + "/" + "pipe.php",
                                  "--timeout=" + Setting("queue_timeout")};
    for (std::string &arg : tail) argv.push_back(std::move(arg));
    return argv;
}

// How long Close waits for a per-message script: queue_timeout + 1 when
// positive, without limit when 0, 30 seconds when negative.
int PerMessageCloseTimeout() {
    int timeout = std::atoi(Setting("queue_timeout").c_str());
    if (timeout > 0) return timeout + 1;
    return timeout == 0 ? 0 : 30;
}

// Reads and discards everything the script writes until end of output or
// until the object goes away.  It reads a duplicate of the descriptor, so
// that closing the Process's stream never pulls the descriptor from under a
// running read.  Without a free descriptor nothing is drained (the script
// then has its pipe buffer, as with no drain at all).
class OutputDrain {
public:
    explicit OutputDrain(FILE *output) : fd_(fcntl(fileno(output), F_DUPFD_CLOEXEC, 3)) {
        if (fd_ >= 0) thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    }
    ~OutputDrain() {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
        if (fd_ >= 0) close(fd_);
    }
    OutputDrain(const OutputDrain &) = delete;
    OutputDrain &operator=(const OutputDrain &) = delete;

private:
    void Run(std::stop_token stop) {
        char buffer[16384];
        while (!stop.stop_requested()) {
            struct pollfd p = {fd_, POLLIN, 0};
            int ready = poll(&p, 1, 100);
            if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
            if (ready < 0) return;
            ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            return;  // end of output or a read error
        }
    }

    int fd_;
    std::jthread thread_;
};

// Writes all of `data` to `fd`, going on after interruptions and partial
// writes; false when a write fails (the script has gone, EPIPE).
bool WriteAll(int fd, const char *data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteText(int fd, const std::string &text) { return WriteAll(fd, text.data(), text.size()); }

// Copies the rest of `message` unchanged; true only when every byte was
// read and written.
bool CopyPlain(FILE *message, int to) {
    char buffer[kPieceSize];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, message)) > 0)
        if (!WriteAll(to, buffer, n)) return false;
    return !std::ferror(message);
}

// Copies the rest of `message` with one extra "." in front of every line
// that begins with "."; true only when every byte was read and written.
// Line starts are tracked across pieces, so a long line is never stuffed in
// its middle.
bool CopyDotStuffed(FILE *message, int to) {
    char buffer[kPieceSize];
    std::string piece;
    bool lineStart = true;
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, message)) > 0) {
        piece.clear();
        for (size_t i = 0; i < n; ++i) {
            if (lineStart && buffer[i] == '.') piece.push_back('.');
            piece.push_back(buffer[i]);
            lineStart = buffer[i] == '\n';
        }
        if (!WriteText(to, piece)) return false;
    }
    return !std::ferror(message);
}

// How long the daemon waits for one reply of a kept script: the script's
// own limit (--timeout) and a margin, without limit when it has none.
int ReplyTimeoutMs() {
    int timeout = std::atoi(Setting("queue_timeout").c_str());
    return timeout > 0 ? (timeout + 5) * 1000 : -1;
}

// One reply line of the script (at most kPieceSize characters), read byte
// by byte from the descriptor so that nothing after the line is consumed.
// Interruptions are resumed: a stop request never turns a reply that is
// on its way into a failure.  True when the line has at least three
// characters and begins with `code`.
bool ReplyIs(int from, const char *code) {
    using Clock = std::chrono::steady_clock;
    const int timeoutMs = ReplyTimeoutMs();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    while (line.size() < kPieceSize) {
        int waitMs = -1;
        if (timeoutMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            waitMs = static_cast<int>(left);
        }
        struct pollfd p = {from, POLLIN, 0};
        int ready = poll(&p, 1, waitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char c;
        ssize_t n = read(from, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        line.push_back(c);
        if (c == '\n') break;
    }
    return line.size() >= 3 && line.compare(0, 3, code) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// InboundProcess
// ---------------------------------------------------------------------------

InboundProcess::InboundProcess(bool keepAlive) : keepAlive_(keepAlive), lastUse_(time(nullptr)) {}

InboundProcess::~InboundProcess() = default;

pid_t InboundProcess::scriptPid() const { return process_ ? process_->GetPid() : 0; }

void InboundProcess::beginSession() {
    if (process_ && !process_->IsRunning()) {
        process_.reset();
        sessionBegun_ = false;
    } else if (sessionBegun_ && process_) {
        return;  // the kept script is reused
    }

    if (keepAlive_) {
        auto process = std::make_unique<Core::Process>(ScriptArgs({"--keep-alive"}));
        process->SetCloseTimeout(kKeepAliveCloseTimeout);
        if (!process->Open()) throw PipeFailure("Failed to create pipe process (keep-alive: 1).");
        process_ = std::move(process);
    }
    sessionBegun_ = true;
}

void InboundProcess::endSession() {
    process_.reset();
    sessionBegun_ = false;
}

void InboundProcess::deliver(const std::string &from, const std::string &to, FILE *message) {
    if (keepAlive_)
        deliverKeepAlive(to, message);
    else
        deliverPerMessage(from, to, message);
    lastUse_ = time(nullptr);
}

void InboundProcess::deliverKeepAlive(const std::string &to, FILE *message) {
    FILE *in = process_ ? process_->GetInputFP() : nullptr;
    FILE *out = process_ ? process_->GetOutputFP() : nullptr;
    if (!in || !out) throw PipeFailure("Delivery FPs are NULL (this is impossible; keep-alive: 1).");
    // A line break in the recipient would smuggle a command of its own into
    // the protocol; such an address never reaches the script.
    if (to.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        throw PipeFailure("Velquist pipe RCPT TO command failed (keep-alive: 1).");

    const int input = fileno(in);
    const int output = fileno(out);
    Core::SigpipeGuard sigpipe;
    if (!WriteText(input, "RCPT TO:<" + to + ">\r\n") || !ReplyIs(output, "250"))
        throw PipeFailure("Velquist pipe RCPT TO command failed (keep-alive: 1).");

    if (!WriteText(input, "DATA\r\n") || !ReplyIs(output, "354"))
        throw PipeFailure("Velquist pipe DATA command failed (keep-alive: 1).");

    // A message that did not go over whole must never be ended by the
    // terminator: the script would file the part it got.  The script is
    // ended without it instead (the caller destroys this object).
    if (!CopyDotStuffed(message, input)) {
        process_->Kill();
        throw PipeFailure("Failed to copy the message to Velquist pipe (keep-alive: 1).");
    }
    if (!WriteText(input, "\r\n.\r\n") || !ReplyIs(output, "250"))
        throw PipeFailure("Velquist pipe rejected message data (keep-alive: 1).");
}

void InboundProcess::deliverPerMessage(const std::string &from, const std::string &to,
                                       FILE *message) {
    Core::Process process(ScriptArgs({from, "--", to}));
    process.SetCloseTimeout(PerMessageCloseTimeout());
    if (!process.Open()) throw PipeFailure("Failed to create pipe process (keep-alive: 0).");
    FILE *in = process.GetInputFP();
    FILE *out = process.GetOutputFP();
    if (!in || !out) throw PipeFailure("Delivery FPs are NULL (this is impossible; keep-alive: 0).");

    int status;
    int signalSent = -1;
    {
        OutputDrain drain(out);
        bool copied;
        {
            Core::SigpipeGuard sigpipe;
            copied = CopyPlain(message, fileno(in));
        }
        // The script files what it read once its input ends; a cut copy
        // must end it before it sees that end.
        if (!copied) {
            process.Kill();
            throw PipeFailure("Failed to copy the message to Velquist pipe (keep-alive: 0).");
        }
        status = process.Close(&signalSent);
    }

    if (signalSent != -1) {
        const char *name = signalSent == SIGTERM ? "SIGTERM" : signalSent == SIGKILL ? "SIGKILL" : "?";
        throw PipeFailure(std::string("Timeout while waiting for Velquist pipe to finish - sent ") +
                          name + ".");
    }
    // A status that was never collected (255) counts as abnormal too.
    if (!WIFEXITED(status)) throw PipeFailure("Velquist pipe exited abnormally.");
    if (WEXITSTATUS(status) != 0) throw PipeFailure("Got error exit code from Velquist pipe.");
}

// ---------------------------------------------------------------------------
// InboundProcessPool
// ---------------------------------------------------------------------------

InboundProcessPool::~InboundProcessPool() {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.clear();
}

std::unique_ptr<InboundProcess> InboundProcessPool::getInboundProcess() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!idle_.empty()) {
            std::unique_ptr<InboundProcess> process = std::move(idle_.front());
            idle_.pop_front();
            return process;
        }
    }
    return std::make_unique<InboundProcess>(Setting("inbound_reuse_process") == "1");
}

void InboundProcessPool::putBackInboundProcess(std::unique_ptr<InboundProcess> process) {
    if (!process) return;
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(process));
}

size_t InboundProcessPool::idleCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_.size();
}

// The outbound signature: mail that authenticated users send out passes
// through the signature filter (altermime), which appends the signature to
// the text and HTML parts.
//
// Entry point: MSGQueue::ApplyOutboundSignature, called by EnqueueMessage.
// The signature text comes from the first plugin that supplies one
// (AddOutboundSignature hook), else from the user's group.  It is written
// to a mode 0600 file inside a fresh 0700 directory below the temporary
// directory; file and directory are removed on every path.  The filter is
// started from an argument vector (no shell) and fed and drained through
// non-blocking pipes, so a filter that writes while it reads cannot
// dead-lock us.
//
// Failure handling: the signature is optional.  Whatever goes wrong - no
// filter program, no signature file, a filter that cannot start, exits
// non-zero, dies, stalls, stops reading early or writes nothing - is logged
// (component 32, severity 2) and the message is queued as it was.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/exception.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/plugin_manager.h"
#include "core/utils.h"
#include "queue/msgqueue.h"
#include "queue/process.h"

namespace {

constexpr int kLogComponent = 32;
constexpr int kLogWarning = 2;
constexpr size_t kPumpBlock = 4096;
// A filter that neither reads nor writes for this long is given up.
constexpr int kFilterStallMs = 60 * 1000;
// After its output ended, the filter gets this long to exit.
constexpr int kFilterExitMs = 10 * 1000;

void Warn(char *text) {
    try {
        db->Log(kLogComponent, kLogWarning, text);
    } catch (...) {
    }
}

struct FileCloser {
    void operator()(FILE *file) const {
        if (file) fclose(file);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The signature file: "<tmp>/krv-signature.XXXXXX/signature.XXXXXX", the
// directory 0700 and the file 0600, both removed by the destructor.
class SignatureFile {
public:
    SignatureFile() = default;
    ~SignatureFile() {
        stream_.reset();
        if (!path_.empty()) unlink(path_.c_str());
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    SignatureFile(const SignatureFile &) = delete;
    SignatureFile &operator=(const SignatureFile &) = delete;

    bool Create() {
        const char *tmp = getenv("TMPDIR");
        std::string dirTemplate = (tmp && *tmp == '/') ? tmp : "/tmp";
        dirTemplate += "/krv-signature.XXXXXX";
        std::vector<char> dirName(dirTemplate.begin(), dirTemplate.end());
        dirName.push_back('\0');
        if (mkdtemp(dirName.data()) == nullptr) return false;  // mode 0700
        dir_ = dirName.data();

        std::string fileTemplate = dir_ + "/signature.XXXXXX";
        std::vector<char> fileName(fileTemplate.begin(), fileTemplate.end());
        fileName.push_back('\0');
        const int fd = mkostemp(fileName.data(), O_CLOEXEC);  // mode 0600
        if (fd < 0) return false;
        path_ = fileName.data();
        stream_.reset(fdopen(fd, "w"));
        if (!stream_) {
            close(fd);
            return false;
        }
        return true;
    }

    FILE *Stream() const { return stream_.get(); }
    // Closes the stream; false when anything written was lost.
    bool Finish() {
        FILE *file = stream_.release();
        const bool failed = ferror(file) != 0;
        return fclose(file) == 0 && !failed;
    }
    const std::string &Path() const { return path_; }

private:
    std::string dir_, path_;
    FilePtr stream_;
};

// The user's group signature as the filter expects it: "\n<sep>\n<sig>\n"
// with every CR removed from the signature, a single LF for an empty
// signature, nothing when the user has no group.
bool WriteGroupSignature(FILE *out, int userId, const char *separator) {
    Core::ResultPtr res = db->Select(
        "SELECT g.signatur FROM vq60_users u INNER JOIN vq60_gruppen g ON g.id=u.gruppe "
        "WHERE u.id='%d'",
        userId);
    if (!res || res->NumRows() != 1) return true;
    char **row = res->FetchRow();
    std::string signature = (row && row[0]) ? row[0] : "";
    signature.erase(std::remove(signature.begin(), signature.end(), '\r'), signature.end());
    std::string text = "\n";
    if (!signature.empty()) text += std::string(separator) + "\n" + signature + "\n";
    return fwrite(text.data(), 1, text.size(), out) == text.size();
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int Get() const { return fd_; }
    void Reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

bool SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Waits up to `timeoutMs` for `pid`, then kills it; returns its wait
// status, or -1 when none could be collected.
int ReapChild(pid_t pid, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return status;
}

struct FilterOutcome {
    bool started = false;
    std::string failure;  // empty: the output is the filtered message
};

// Feeds `input` (from its start) to the filter's standard input and
// collects its standard output in `output`.  Succeeds when the filter read
// the whole message, wrote something and exited with status 0.
FilterOutcome RunFilter(const std::vector<std::string> &argv, FILE *input, FILE *output) {
    FilterOutcome outcome;
    int writeFd = -1, readFd = -1;
    pid_t pid;
    {
        std::lock_guard<std::mutex> lock(Core::g_popenLock);
        pid = Core::POpen(argv, &writeFd, &readFd);
    }
    if (pid < 0) return outcome;
    outcome.started = true;
    Fd toChild(writeFd), fromChild(readFd);
    if (!SetNonBlocking(toChild.Get()) || !SetNonBlocking(fromChild.Get())) {
        toChild.Reset();
        fromChild.Reset();
        ReapChild(pid, 0);
        outcome.failure = "cannot set up pipes";
        return outcome;
    }

    Core::SigpipeGuard sigpipe;
    std::string failure;
    char inBuffer[kPumpBlock], outBuffer[kPumpBlock];
    size_t inStart = 0, inEnd = 0;
    bool inputDone = false;  // the whole message went to the filter
    size_t produced = 0;
    rewind(input);

    while (failure.empty()) {
        if (toChild.Get() >= 0 && inStart == inEnd) {
            inStart = 0;
            inEnd = fread(inBuffer, 1, sizeof(inBuffer), input);
            if (inEnd == 0) {
                if (ferror(input)) failure = "cannot read message";
                else inputDone = true;
                toChild.Reset();  // end of input for the filter
                continue;
            }
        }
        struct pollfd fds[2];
        nfds_t count = 0;
        fds[count++] = {fromChild.Get(), POLLIN, 0};
        if (toChild.Get() >= 0) fds[count++] = {toChild.Get(), POLLOUT, 0};
        const int ready = poll(fds, count, kFilterStallMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            failure = std::string("poll: ") + strerror(errno);
            break;
        }
        if (ready == 0) {
            failure = "no progress for " + std::to_string(kFilterStallMs / 1000) + " seconds";
            break;
        }
        if (count > 1 && fds[1].revents != 0) {
            const ssize_t n = write(toChild.Get(), inBuffer + inStart, inEnd - inStart);
            if (n > 0) {
                inStart += static_cast<size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                toChild.Reset();  // the filter stopped reading (EPIPE)
            }
        }
        if (fds[0].revents != 0) {
            const ssize_t n = read(fromChild.Get(), outBuffer, sizeof(outBuffer));
            if (n > 0) {
                if (fwrite(outBuffer, 1, static_cast<size_t>(n), output) != static_cast<size_t>(n))
                    failure = std::string("cannot write output: ") + strerror(errno);
                produced += static_cast<size_t>(n);
            } else if (n == 0) {
                break;  // the filter closed its output
            } else if (errno != EAGAIN && errno != EINTR) {
                failure = std::string("read: ") + strerror(errno);
            }
        }
    }
    toChild.Reset();
    fromChild.Reset();
    const int status = ReapChild(pid, failure.empty() ? kFilterExitMs : 0);

    if (failure.empty()) {
        if (status == -1)
            failure = "exit status unknown";
        else if (WIFSIGNALED(status))
            failure = "terminated by signal " + std::to_string(WTERMSIG(status));
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failure = "exit status " + std::to_string(WEXITSTATUS(status));
        else if (!inputDone)
            failure = "did not read the whole message";
        else if (produced == 0)
            failure = "no output";
        else if (fflush(output) != 0)
            failure = std::string("cannot write output: ") + strerror(errno);
    }
    outcome.failure = failure;
    return outcome;
}

}  // namespace

void MSGQueue::ApplyOutboundSignature(TempFile &message, int smtpUser) {
    std::unique_ptr<char, decltype(&free)> filter(utils->GetAlterMimePath(), &free);
    try {
        if (!utils->FileExists(filter.get())) {
            Warn(utils->PrintF("Cannot add signature to outbound mail - altermime binary at %s "
                               "not found",
                               filter.get()));
            return;
        }

        SignatureFile signature;
        bool saved = signature.Create();
        if (saved) {
            const char *separator = cfg->Get("outbound_signature_sep");
            if (separator == nullptr) separator = "";
            const bool byPlugin =
                PluginMgr && PluginMgr->AddOutboundSignature(smtpUser, separator, signature.Stream());
            if (!byPlugin) saved = WriteGroupSignature(signature.Stream(), smtpUser, separator);
            saved = signature.Finish() && saved;
        }
        if (!saved) {
            Warn(utils->PrintF("Cannot add signature to outbound mail - could not fetch / save "
                               "signature for user %d",
                               smtpUser));
            return;
        }

        TempFile filtered(tmpfile());
        if (!filtered) {
            Warn(utils->PrintF("Cannot add signature to outbound mail - altermime failed (%s)",
                               "cannot create temporary FP"));
            return;
        }
        const std::vector<std::string> argv = {filter.get(), "--input=-",
                                               "--disclaimer=" + signature.Path(), "--htmltoo"};
        const FilterOutcome outcome = RunFilter(argv, message.get(), filtered.get());
        if (!outcome.started) {
            Warn(utils->PrintF("Cannot add signature to outbound mail - failed to invoke "
                               "altermime (%s)",
                               filter.get()));
            return;
        }
        if (!outcome.failure.empty()) {
            Warn(utils->PrintF("Cannot add signature to outbound mail - altermime failed (%s)",
                               outcome.failure.c_str()));
            return;
        }
        message = std::move(filtered);
    } catch (const Core::Exception &e) {
        Warn(utils->PrintF("Cannot add signature to outbound mail - %s", e.Text().c_str()));
    } catch (const std::exception &e) {
        Warn(utils->PrintF("Cannot add signature to outbound mail - %s", e.what()));
    }
}

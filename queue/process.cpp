// The child process runner: POpen starts a program from an argument vector
// with two pipes, Process owns such a child and ends it with a bounded wait.
//
// Everything the child needs (argument pointers, the PATH candidates of the
// program) is prepared before fork, because the child of a multi-threaded
// process may only make async-signal-safe calls until it executes the
// program.  Failures are return values (see process.h); the child reports
// any failure to set itself up or to execute the program by exit status 127.
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <utility>

#include "core/thread_connection.h"
#include "core/unique_fd.h"

namespace Core {

std::mutex g_popenLock;

namespace {

// The fork and exec of POpen, in the calling thread.
pid_t ForkChild(const std::vector<std::string> &argv, int *writeFd, int *readFd, bool stderrToOutput);

constexpr int kExecFailed = 127;
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr auto kQuickPollInterval = std::chrono::milliseconds(2);
constexpr int kTermGraceSeconds = 5;

// A pipe whose two ends carry close-on-exec; false (errno set) on failure.
bool MakePipe(UniqueFd &readEnd, UniqueFd &writeEnd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

// The paths execv tries for `program`, in the order execvp would: the name
// itself when it contains "/", otherwise each PATH directory (an empty
// entry is the current directory; no PATH means "/bin:/usr/bin").
std::vector<std::string> ExecCandidates(const std::string &program) {
    if (program.find('/') != std::string::npos) return {program};
    const char *env = getenv("PATH");
    const std::string path = env ? env : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    size_t start = 0;
    for (;;) {
        size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos
                                                                       : end - start);
        candidates.push_back(dir.empty() ? program : dir + "/" + program);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return candidates;
}

// Upper bound for the descriptor loop used where close_range is missing.
int DescriptorLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur <= 1024 * 1024)
        return static_cast<int>(limit.rlim_cur);
    return 1024 * 1024;
}

// What the child needs, prepared by the parent.
struct ChildPlan {
    std::vector<char *> args;        // argv, null-terminated
    std::vector<char *> candidates;  // paths to try, in order
    int stdinFd = -1;                // read end of the input pipe
    int stdoutFd = -1;               // write end of the output pipe
    bool stderrToOutput = false;     // standard error into the output pipe too
    int descriptorLimit = 0;
    pid_t parent = 0;                // the process that forks
};

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void RunChild(const ChildPlan &plan) {
    // The child ends with the process that started it: a delivery script
    // left running by a killed daemon would file a message whose entry the
    // next daemon delivers again.  The signal follows the forking thread,
    // which is why forks of secondary threads go through the spawn thread.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != plan.parent) _exit(kExecFailed);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    if (sigaction(SIGPIPE, &dfl, nullptr) != 0 || sigaction(SIGCHLD, &dfl, nullptr) != 0)
        _exit(kExecFailed);
    sigset_t none;
    sigemptyset(&none);
    if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) _exit(kExecFailed);

    // Move both ends above 2 first, so that neither dup2 below can clobber
    // the other when the parent had 0 or 1 closed.
    int in = fcntl(plan.stdinFd, F_DUPFD, 3);
    int out = fcntl(plan.stdoutFd, F_DUPFD, 3);
    if (in < 0 || out < 0) _exit(kExecFailed);
    if (dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(kExecFailed);
    if (plan.stderrToOutput && dup2(out, STDERR_FILENO) < 0) _exit(kExecFailed);
    // With standard error closed in the parent, one of the pipe ends (marked
    // close-on-exec) sits on 2; the program would start without standard
    // error and the first file it opens would become it.  /dev/null takes
    // that place.
    int stderrFlags = plan.stderrToOutput ? 0 : fcntl(STDERR_FILENO, F_GETFD);
    if (stderrFlags >= 0 && (stderrFlags & FD_CLOEXEC)) {
        int devNull = open("/dev/null", O_WRONLY);
        if (devNull < 0 || dup2(devNull, STDERR_FILENO) < 0) _exit(kExecFailed);
    }
    if (close_range(3, ~0U, 0) != 0) {
        for (int fd = 3; fd < plan.descriptorLimit; ++fd) close(fd);
    }

    for (char *path : plan.candidates) {
        if (path == nullptr) break;
        execv(path, plan.args.data());
        // As execvp: a missing or inaccessible candidate moves on to the
        // next directory, any other failure ends the search.
        if (errno != ENOENT && errno != ENOTDIR && errno != EACCES && errno != ELOOP &&
            errno != ENAMETOOLONG)
            break;
    }
    _exit(kExecFailed);
}

// Forks on behalf of secondary threads.  The parent-death signal of a
// child is tied to the thread that forked it, and worker threads come and
// go (a kept delivery script outlives the worker that started it), so they
// hand their forks to this one thread, which lives as long as the process.
// The main thread forks itself.  Calls are serialised by the caller
// (g_popenLock) and by the request mutex.
class SpawnThread {
public:
    static SpawnThread &Instance() {
        // Never destroyed: the thread may still wait on it while the
        // process exits.
        static SpawnThread *instance = new SpawnThread;
        return *instance;
    }

    pid_t Spawn(const std::vector<std::string> &argv, int *writeFd, int *readFd, bool stderrToOutput) {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return request_ == nullptr; });
        Request request{&argv, writeFd, readFd, stderrToOutput};
        request_ = &request;
        wake_.notify_all();
        done_.wait(lock, [&request] { return request.finished; });
        request_ = nullptr;
        idle_.notify_all();
        errno = request.error;
        return request.pid;
    }

private:
    struct Request {
        const std::vector<std::string> *argv;
        int *writeFd;
        int *readFd;
        bool stderrToOutput;
        pid_t pid = -1;
        int error = 0;
        bool finished = false;
    };

    SpawnThread() { std::thread([this] { Run(); }).detach(); }

    [[noreturn]] void Run() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);  // signals are for the other threads
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return request_ != nullptr && !request_->finished; });
            Request &r = *request_;
            r.pid = ForkChild(*r.argv, r.writeFd, r.readFd, r.stderrToOutput);
            r.error = errno;
            r.finished = true;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_, idle_;
    Request *request_ = nullptr;
};

}  // namespace

SigpipeGuard::SigpipeGuard() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    wasPending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet_, &oldMask_);
}

SigpipeGuard::~SigpipeGuard() {
    sigset_t pending;
    sigemptyset(&pending);
    if (!wasPending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        struct timespec zero {};
        while (sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
}

pid_t POpen(const std::vector<std::string> &argv, int *writeFd, int *readFd, bool stderrToOutput) {
    if (IsMainThread()) return ForkChild(argv, writeFd, readFd, stderrToOutput);
    return SpawnThread::Instance().Spawn(argv, writeFd, readFd, stderrToOutput);
}

namespace {

pid_t ForkChild(const std::vector<std::string> &argv, int *writeFd, int *readFd, bool stderrToOutput) {
    if (argv.empty() || argv[0].empty()) {
        errno = EINVAL;
        return -1;
    }
    for (const std::string &arg : argv) {
        if (arg.find('\0') != std::string::npos) {  // would be cut short by exec
            errno = EINVAL;
            return -1;
        }
    }

    std::vector<std::string> candidates = ExecCandidates(argv[0]);
    ChildPlan plan;
    plan.args.reserve(argv.size() + 1);
    for (const std::string &arg : argv) plan.args.push_back(const_cast<char *>(arg.c_str()));
    plan.args.push_back(nullptr);
    plan.candidates.reserve(candidates.size() + 1);
    for (std::string &path : candidates) plan.candidates.push_back(path.data());
    plan.candidates.push_back(nullptr);
    plan.descriptorLimit = DescriptorLimit();
    plan.parent = getpid();

    UniqueFd childStdin, parentWrite, parentRead, childStdout;
    // On failure every end made so far is closed, keeping the caller's errno.
    auto fail = [&] {
        int error = errno;
        childStdin.reset();
        parentWrite.reset();
        parentRead.reset();
        childStdout.reset();
        errno = error;
        return -1;
    };
    if (!MakePipe(childStdin, parentWrite) || !MakePipe(parentRead, childStdout)) return fail();
    plan.stdinFd = childStdin.get();
    plan.stdoutFd = childStdout.get();
    plan.stderrToOutput = stderrToOutput;

    pid_t pid = fork();
    if (pid < 0) return fail();
    if (pid == 0) RunChild(plan);

    childStdin.reset();
    childStdout.reset();
    if (writeFd) *writeFd = parentWrite.release();
    if (readFd) *readFd = parentRead.release();
    return pid;
}

}  // namespace

void Process::FileCloser::operator()(FILE *file) const { fclose(file); }

Process::Process(std::vector<std::string> argv) : argv_(std::move(argv)) {}

Process::~Process() {
    if (!open_) return;
    CloseInput();
    open_ = false;
    EndProcess(nullptr);
    output_.reset();
}

// The lock is a constant-initialised std::mutex: it exists before any code
// runs and outlives every Process, so there is nothing to create or destroy
// here; the hooks keep the runner's place in the start and stop sequence.
void Process::Init() {}
void Process::UnInit() {}

bool Process::Open() {
    if (open_) return false;

    int writeFd = -1, readFd = -1;
    pid_t pid;
    {
        std::lock_guard<std::mutex> lock(g_popenLock);
        pid = POpen(argv_, &writeFd, &readFd, stderrToOutput_);
    }
    if (pid < 0) return false;
    pid_ = pid;
    gone_ = false;
    status_ = 255;

    UniqueFd writeEnd(writeFd), readEnd(readFd);
    input_.reset(fdopen(writeEnd.get(), "w"));
    if (input_) {
        writeEnd.release();
        output_.reset(fdopen(readEnd.get(), "r"));
        if (output_) readEnd.release();
    }
    if (!input_ || !output_) {
        CloseInput();
        writeEnd.reset();
        readEnd.reset();
        output_.reset();
        EndProcess(nullptr);
        return false;
    }
    open_ = true;
    return true;
}

bool Process::IsRunning() {
    if (pid_ <= 0 || gone_) return false;
    if (kill(pid_, 0) != 0 && errno == ESRCH) {
        gone_ = true;
        return false;
    }
    return !Reap(false);
}

void Process::Kill() {
    if (pid_ > 0 && !gone_ && !Reap(false)) kill(pid_, SIGKILL);
}

int Process::Close(int *signalSent) {
    if (!open_) {
        if (signalSent) *signalSent = -1;
        return -1;
    }
    CloseInput();
    open_ = false;
    int status = EndProcess(signalSent);
    output_.reset();
    return status;
}

void Process::CloseInput() {
    if (!input_) return;
    SigpipeGuard guard;
    input_.reset();
}

// Collects the child's status; true once it is gone.  A wait that finds no
// such child (reaped elsewhere, e.g. with SIGCHLD ignored) counts as gone,
// so that no caller waits for it forever and no signal goes to a pid that
// may have been reused.
bool Process::Reap(bool block) {
    if (gone_) return true;
    for (;;) {
        int status = 0;
        pid_t result = waitpid(pid_, &status, block ? 0 : WNOHANG);
        if (result == pid_) {
            status_ = status;
            gone_ = true;
            return true;
        }
        if (result == 0) return false;
        if (errno == EINTR) continue;
        gone_ = true;
        return true;
    }
}

// Polls every 100 ms until the child is gone (true) or `seconds` have
// passed (false); 0 or less polls without limit.  Most children end within
// a few milliseconds of their end of input, so the first 100 ms are polled
// more finely.
bool Process::WaitGone(int seconds) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(seconds);
    for (;;) {
        if (Reap(false)) return true;
        if (seconds > 0 && Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(Clock::now() - start < kPollInterval ? kQuickPollInterval : kPollInterval);
    }
}

// The close timeout, then SIGTERM and up to 5 seconds, then SIGKILL and a
// blocking wait.  Returns the wait status, 255 if none was collected.
int Process::EndProcess(int *signalSent) {
    if (signalSent) *signalSent = -1;
    if (pid_ <= 0 || WaitGone(closeTimeout_)) return status_;

    if (signalSent) *signalSent = SIGTERM;
    kill(pid_, SIGTERM);
    if (WaitGone(kTermGraceSeconds)) return status_;

    if (signalSent) *signalSent = SIGKILL;
    kill(pid_, SIGKILL);
    Reap(true);
    return status_;
}

}  // namespace Core

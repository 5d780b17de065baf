// Child processes of the queue: the spawn primitive and the owning wrapper.
//
// Core::POpen starts a program from an argument vector with a pipe to its
// standard input and one from its standard output.  No shell is involved:
// argv[0] is the program (searched in PATH when it has no "/"), and every
// element reaches the child as one argument, byte for byte, so nothing in an
// address or a setting can change what runs.  The child keeps only its two
// pipes and the inherited standard error (or, when asked, the output pipe
// as its standard error); every other descriptor is closed before the
// program starts, and it never outlives this process.
//
// Core::Process owns one child: Open() starts it under the spawn lock
// g_popenLock, the pipe ends are offered as stdio streams, and Close() or
// the destructor end it: end of input, a wait bounded by the close timeout,
// then SIGTERM, up to 5 more seconds, then SIGKILL and a final wait.
//
// Ownership: a Process owns its child, its streams and their descriptors;
// the descriptors returned by POpen belong to the caller, as does reaping
// that child.  A Process belongs to one thread at a time.
//
// Failures are return values only: POpen -1 (errno set, nothing left open),
// Open false, Close -1 when nothing is open.  A program that cannot be
// executed makes the child exit with status 127, which Close reports.  No
// process-wide signal state is changed; writers to a child's input guard
// against SIGPIPE themselves (Close does so for the final flush).
#pragma once

#include <signal.h>

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Core {

// Serialises pipe creation and fork of Process::Open.
extern std::mutex g_popenLock;

// Starts argv[0] with the arguments argv (argv[0] included as the child's
// own name).  The child's standard input reads from *writeFd, its standard
// output writes to *readFd; an end whose pointer is null is closed.  Both
// ends carry close-on-exec.  Returns the child's process id, or -1 when
// argv is empty or an element contains a NUL byte (EINVAL), or a pipe or
// the fork failed; no descriptor is left open then.  The caller reaps the
// child.  With `stderrToOutput` the child's standard error goes into the
// output pipe as well; otherwise it keeps the inherited one.  Does not take
// g_popenLock.  The child is killed (SIGKILL) when
// this process ends, however it ends; forks asked for by secondary threads
// are made by one long-lived spawn thread so that this holds even after the
// asking thread has gone.
pid_t POpen(const std::vector<std::string> &argv, int *writeFd, int *readFd, bool stderrToOutput = false);

// Blocks SIGPIPE in the calling thread for its lifetime and swallows a
// SIGPIPE raised meanwhile, so that writing into a pipe whose reader has
// exited fails with EPIPE instead of ending the process.  The process-wide
// disposition is left alone.
class SigpipeGuard {
public:
    SigpipeGuard();
    ~SigpipeGuard();
    SigpipeGuard(const SigpipeGuard &) = delete;
    SigpipeGuard &operator=(const SigpipeGuard &) = delete;

private:
    sigset_t pipeSet_;
    sigset_t oldMask_;
    bool wasPending_ = false;
};

class Process {
public:
    // Stores the argument vector; not open, close timeout 0.
    explicit Process(std::vector<std::string> argv);
    // If still open: end of input, then the child is ended as by Close.
    ~Process();

    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // Start-up and shut-down hooks of the runner (called by Utils).
    static void Init();
    static void UnInit();

    // Seconds Close waits for a voluntary exit before SIGTERM; 0 or less
    // waits without limit.
    void SetCloseTimeout(int seconds) { closeTimeout_ = seconds; }
    // Before Open: the child's standard error goes to the output stream too.
    void SetStderrToOutput(bool on) { stderrToOutput_ = on; }

    // False when already open (the running child is left alone) or when the
    // child or its streams could not be set up.
    bool Open();

    // The child's standard input (write) and output (read) while open,
    // otherwise null.  Owned by the Process.
    FILE *GetInputFP() const { return open_ ? input_.get() : nullptr; }
    FILE *GetOutputFP() const { return open_ ? output_.get() : nullptr; }

    bool IsOpen() const { return open_; }

    // False once the child has exited (it is reaped and its status kept for
    // Close) or no longer exists; also false before the first Open.
    bool IsRunning();

    // -1 when not open.  Otherwise closes the input stream, waits for the
    // child as described above, closes the output stream and returns the
    // wait status (255 if none could be collected).  *signalSent (may be
    // null) becomes -1 when the child ended by itself, 15 when SIGTERM and 9
    // when SIGKILL had to be sent.
    int Close(int *signalSent);

    // Closes the input stream: the child sees the end of its input (the
    // child stays open, for its output and Close).
    void EndInput() { CloseInput(); }

    // Sends SIGKILL to the running child at once (nothing when none runs);
    // Close or the destructor then collects it.  For a child that must not
    // see the end of its input, because that input was cut short.
    void Kill();

    // The child of the last Open, 0 before.
    pid_t GetPid() const { return pid_; }

private:
    struct FileCloser {
        void operator()(FILE *file) const;
    };
    using FilePtr = std::unique_ptr<FILE, FileCloser>;

    void CloseInput();
    int EndProcess(int *signalSent);
    bool Reap(bool block);
    bool WaitGone(int seconds);

    std::vector<std::string> argv_;
    pid_t pid_ = 0;
    bool gone_ = true;  // reaped, or no longer ours to wait for
    int status_ = 255;
    FilePtr input_;
    FilePtr output_;
    bool open_ = false;
    int closeTimeout_ = 0;
    bool stderrToOutput_ = false;
};

}  // namespace Core

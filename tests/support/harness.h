// Test harness: private base directories with a configuration file, and
// running the korvane binary on pipes or on a real loopback socket handed
// over as standard input/output (as an inetd-style launcher does).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace krvtest {

// Under the address sanitizer a process's peak memory holds its shadow
// memory and freed-block quarantine: it says nothing of the code's own use.
#ifdef __SANITIZE_ADDRESS__
inline constexpr bool kPeakMemoryMeaningful = false;
#else
inline constexpr bool kPeakMemoryMeaningful = true;
#endif

// A temporary base directory (KORVANE_BASEDIR), removed on destruction.
class BaseDir {
public:
    BaseDir();
    ~BaseDir();
    BaseDir(const BaseDir &) = delete;
    BaseDir &operator=(const BaseDir &) = delete;

    const std::string &path() const { return path_; }
    std::string File(const std::string &relative) const { return path_ + "/" + relative; }
    // Writes korvane.cfg with these lines verbatim.
    void WriteConfig(const std::vector<std::string> &lines) const;
    void WriteFile(const std::string &relative, const std::string &content) const;
    // Generates tls/server.key and tls/server.cert (self-signed, RSA 2048).
    void MakeTLSFiles() const;

private:
    std::string path_;
};

struct RunResult {
    int status = -1;       // exit status, or 128 + signal
    std::string out, err;
};

// Runs `exe` with `args`, KORVANE_BASEDIR=baseDir and extra environment,
// feeding `input` on stdin.
RunResult RunKorvane(const std::vector<std::string> &args, const std::string &baseDir,
              const std::string &input = "", const std::map<std::string, std::string> &env = {},
              const std::string &exe = KRV_EXE);

// A child started with an accepted loopback TCP connection on stdin/stdout.
struct SocketChild {
    pid_t pid = -1;
    int client = -1;       // our end of the connection
    std::string errFile;   // the child's stderr
    int Wait();            // waits for the child; exit status or 128 + signal
    ~SocketChild();
};

// `clientAddr` is the loopback address our end binds to: 127.0.0.1 is the
// local peer, 127.0.0.2 stands for a remote one.
SocketChild StartOnSocket(const std::vector<std::string> &args, const std::string &baseDir,
                          const std::map<std::string, std::string> &env = {},
                          const std::string &exe = KRV_EXE,
                          const std::string &clientAddr = "127.0.0.1");

// Reads from `fd` until EOF or `timeoutMs` passes.
std::string ReadAll(int fd, int timeoutMs = 5000);
// Reads one line (through "\n") or until timeout.
std::string ReadLine(int fd, int timeoutMs = 5000);
void WriteAll(int fd, const std::string &data);
// A TCP connection to `to`:`port` whose own end is bound to the loopback
// address `from`, so that a server sees it come from there; -1 on failure.
int ConnectFrom(const std::string &to, int port, const std::string &from);

// A real inetd-style launcher (systemd-socket-activate --inetd) serving
// `exe args` on address:port() (a loopback address, 127.0.0.1 unless a
// test has its own): one process per connection, the accepted socket
// itself on its stdin/stdout.
class Launcher {
public:
    Launcher(const std::vector<std::string> &args, const std::string &baseDir,
             const std::string &exe = KRV_EXE, const std::string &address = "127.0.0.1");
    ~Launcher();
    Launcher(const Launcher &) = delete;
    Launcher &operator=(const Launcher &) = delete;
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// A long-running korvane process (e.g. --msgqueue) in the background,
// stopped with SIGTERM (or killed) when the object goes.
class Daemon {
public:
    Daemon(const std::vector<std::string> &args, const std::string &baseDir,
           const std::map<std::string, std::string> &env = {}, const std::string &exe = KRV_EXE);
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;
    // SIGTERM and wait; returns the exit status (or 128 + signal).
    int Stop();
    // SIGTERM and wait at most `timeoutMs`; a daemon still running then is
    // killed and the result is -1.
    int Stop(int timeoutMs);
    // SIGKILL and wait.
    void Kill();
    pid_t pid() const { return pid_; }
    const std::string &errFile() const { return errFile_; }

private:
    pid_t pid_ = -1;
    std::string errFile_;
};

// Polls `condition` every 50 ms for up to `timeoutMs`; true once it held.
bool WaitFor(const std::function<bool()> &condition, int timeoutMs = 10000);

// A loopback port that nothing listens on right now.
int FreePort();

// Runs a shell command line and returns what it wrote to standard output.
// The whole content of a file; "" when it cannot be read.
std::string FileText(const std::string &path);
// The lines of `text`, without their line ends (a last line without one
// counts too).
std::vector<std::string> TextLines(const std::string &text);

std::string Capture(const std::string &command);

// Runs a shell command line; returns its exit status.
int Shell(const std::string &command);

}  // namespace krvtest

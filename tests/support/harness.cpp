// Test harness: base directories and child processes of the real binary.
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace krvtest {

namespace {

// The pointers point into `storage`, which must outlive them; argv[0] is `exe` and a null ends the
// list, as execv needs.
std::vector<char *> Argv(const std::string &exe, const std::vector<std::string> &args,
                         std::vector<std::string> &storage) {
    storage.clear();
    storage.push_back(exe);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    return argv;
}

// Called only in forked children, so the test's own environment stays unchanged; `env` can
// override KORVANE_BASEDIR.
void SetEnv(const std::string &baseDir, const std::map<std::string, std::string> &env) {
    setenv("KORVANE_BASEDIR", baseDir.c_str(), 1);
    for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
}

// A normal exit gives its code, death by a signal 128 plus its number (SIGKILL, 9, gives 137),
// anything else -1.
int DecodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

BaseDir::BaseDir() {
    char tmpl[] = "/tmp/krvbase.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    // Widens mkdtemp's 0700 mode so other users can enter and read the directory.
    chmod(path_.c_str(), 0755);
}

BaseDir::~BaseDir() { Shell("rm -rf '" + path_ + "'"); }

void BaseDir::WriteConfig(const std::vector<std::string> &lines) const {
    std::string text;
    for (const std::string &l : lines) text += l + "\n";
    WriteFile("korvane.cfg", text);
}

void BaseDir::WriteFile(const std::string &relative, const std::string &content) const {
    std::string full = File(relative);
    // Creates missing parent directories; binary mode writes the bytes unchanged, replacing any
    // existing file.
    Shell("mkdir -p \"$(dirname '" + full + "')\"");
    std::ofstream f(full, std::ios::binary);
    f << content;
}

void BaseDir::MakeTLSFiles() const {
    // -nodes leaves the key unencrypted; openssl's output is discarded.
    Shell("mkdir -p '" + File("tls") + "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 "
          "-subj /CN=mail.example.test -keyout '" + File("tls/server.key") + "' -out '" +
          File("tls/server.cert") + "' >/dev/null 2>&1");
}

RunResult RunKorvane(const std::vector<std::string> &args, const std::string &baseDir,
              const std::string &input, const std::map<std::string, std::string> &env,
              const std::string &exe) {
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps stray pipe ends out of the exec'ed program; the dup2 copies on 0, 1 and 2
    // lose that flag and stay open.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    std::vector<std::string> storage;
    std::vector<char *> argv = Argv(exe, args, storage);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        SetEnv(baseDir, env);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    // While the parent held out[1] or err[1], the reads below would never see end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Writing stdin and draining stderr on their own threads keeps a child that fills one pipe
    // from stalling against a test blocked on another; closing in[1] ends the child's input.
    std::thread writer([&] {
        WriteAll(in[1], input);
        close(in[1]);
    });
    RunResult r;
    std::thread errReader([&] { r.err = ReadAll(err[0], 60000); });
    r.out = ReadAll(out[0], 60000);
    writer.join();
    errReader.join();
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = DecodeStatus(status);
    return r;
}

SocketChild StartOnSocket(const std::vector<std::string> &args, const std::string &baseDir,
                          const std::map<std::string, std::string> &env, const std::string &exe,
                          const std::string &clientAddr) {
    // An IPv6 client address makes both ends IPv6 (the server on ::1).
    const int family = clientAddr.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    int listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port asks the kernel for an ephemeral one, which getsockname writes back into
    // `addr` for connect.
    sockaddr_storage addr{};
    socklen_t len;
    if (family == AF_INET6) {
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(&addr);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_loopback;
        len = sizeof(sockaddr_in6);
    } else {
        auto *a4 = reinterpret_cast<sockaddr_in *>(&addr);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(sockaddr_in);
    }
    // getsockname may overwrite `len`, so the family's struct size is kept for bind and connect.
    const socklen_t addrLen = len;
    if (bind(listener, reinterpret_cast<sockaddr *>(&addr), addrLen) ||
        listen(listener, 1) ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len))
        throw std::runtime_error("listen failed");
    SocketChild child;
    child.client = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage local{};
    if (family == AF_INET6) {
        auto *l6 = reinterpret_cast<sockaddr_in6 *>(&local);
        l6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, clientAddr.c_str(), &l6->sin6_addr);
    } else {
        auto *l4 = reinterpret_cast<sockaddr_in *>(&local);
        l4->sin_family = AF_INET;
        inet_pton(AF_INET, clientAddr.c_str(), &l4->sin_addr);
    }
    // With port 0 only the source address is fixed, so the server sees the connection come from
    // `clientAddr`.
    if (bind(child.client, reinterpret_cast<sockaddr *>(&local), addrLen))
        throw std::runtime_error("bind of the client address failed");
    if (connect(child.client, reinterpret_cast<sockaddr *>(&addr), addrLen))
        throw std::runtime_error("connect failed");
    // connect has already completed through the backlog, so one thread can accept afterwards;
    // closing the listener allows no second connection.
    int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);

    char errTmpl[] = "/tmp/krverr.XXXXXX";
    int errFd = mkstemp(errTmpl);
    child.errFile = errTmpl;

    std::vector<std::string> storage;
    std::vector<char *> argv = Argv(exe, args, storage);
    child.pid = fork();
    if (child.pid == 0) {
        dup2(server, 0);
        dup2(server, 1);
        dup2(errFd, 2);
        SetEnv(baseDir, env);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    // The child now holds the only server end, so `client` reads end of file once it exits.
    close(server);
    close(errFd);
    return child;
}

int SocketChild::Wait() {
    // Resetting pid makes later Wait calls return -1 and keeps the destructor from killing or
    // reaping again.
    if (pid <= 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return DecodeStatus(status);
}

SocketChild::~SocketChild() {
    if (client >= 0) close(client);
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (!errFile.empty()) unlink(errFile.c_str());
}

// On a failed bind or connect the socket is closed before -1 is returned.
int ConnectFrom(const std::string &to, int port, const std::string &from) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    inet_pton(AF_INET, to.c_str(), &remote.sin_addr);
    remote.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof(remote)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// `timeoutMs` bounds each wait, not the total: data arriving every 4 s keeps a 5000 ms read going
// until end of file.
std::string ReadAll(int fd, int timeoutMs) {
    std::string data;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) break;
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

// Reading byte by byte consumes nothing past the newline; a timeout or end of file returns the
// partial line, possibly empty, which Dialog::UntilDot takes as the end.
std::string ReadLine(int fd, int timeoutMs) {
    std::string line;
    char c;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) break;
        if (read(fd, &c, 1) != 1) break;
        line += c;
        if (c == '\n') break;
    }
    return line;
}

void WriteAll(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        // A write error or zero-byte write stops it silently.
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Port 0 makes the kernel choose an unused port; after the close nothing reserves it.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

Launcher::Launcher(const std::vector<std::string> &args, const std::string &baseDir,
                   const std::string &exe, const std::string &address) {
    port_ = FreePort();
    // -a accepts each connection in the launcher and starts one `exe` per connection; -E sets the
    // base directory in their environment.
    std::vector<std::string> argv = {"systemd-socket-activate", "--inetd", "-a",
                                     "-l", address + ":" + std::to_string(port_),
                                     "-E", "KORVANE_BASEDIR=" + baseDir, exe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (std::string &a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execvp("systemd-socket-activate", cargv.data());
        _exit(127);
    }
    // Wait until the port listens, without connecting (a connection would
    // start a session).
    std::string probe = "ss -Hltn 'sport = :" + std::to_string(port_) + "' | grep -q LISTEN";
    // At most 200 probes 20 ms apart, about 4 s; the constructor returns even if the port never
    // listens.
    for (int i = 0; i < 200 && Shell(probe) != 0; ++i) usleep(20000);
}

Launcher::~Launcher() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

Daemon::Daemon(const std::vector<std::string> &args, const std::string &baseDir,
               const std::map<std::string, std::string> &env, const std::string &exe) {
    char errTmpl[] = "/tmp/krvdaemon.XXXXXX";
    int errFd = mkstemp(errTmpl);
    errFile_ = errTmpl;
    std::vector<std::string> storage;
    std::vector<char *> argv = Argv(exe, args, storage);
    pid_ = fork();
    if (pid_ == 0) {
        // stdin reads /dev/null; stdout and stderr both go to errFile_.
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(errFd, 1);
        dup2(errFd, 2);
        SetEnv(baseDir, env);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    close(errFd);
}

int Daemon::Stop() {
    // Waits however long the exit takes; pid_ -1 afterwards makes further Stop and Kill calls
    // no-ops.
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return DecodeStatus(status);
}

int Daemon::Stop(int timeoutMs) {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    // Polls waitpid with WNOHANG every 50 ms; status is valid only once it returns the pid.
    bool ended = WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs);
    if (!ended) {
        Kill();
        return -1;
    }
    pid_ = -1;
    return DecodeStatus(status);
}

void Daemon::Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

Daemon::~Daemon() {
    // Returns at once if already stopped or killed.
    Stop();
    if (!errFile_.empty()) unlink(errFile_.c_str());
}

bool WaitFor(const std::function<bool()> &condition, int timeoutMs) {
    // The condition is tested before any sleep and `waited` counts only sleeps: timeoutMs 120
    // tests at waited 0, 50, 100 and 150; timeoutMs 0 tests once.
    for (int waited = 0;; waited += 50) {
        if (condition()) return true;
        if (waited >= timeoutMs) return false;
        usleep(50000);
    }
}

std::string FileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    // An unopenable file leaves the stream failed, so the iterators compare equal and the result
    // is empty.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> TextLines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops '\n' but keeps '\r': "a\r\nb" gives "a\r" and "b".
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string Capture(const std::string &command) {
    std::string out;
    // pclose reaps the shell and its exit status is discarded; a failed popen gives an empty
    // string.
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

int Shell(const std::string &command) {
    int rc = system(command.c_str());
    // -1 when the shell did not exit normally, as when a signal killed it.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace krvtest

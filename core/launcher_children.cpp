// Forking, handover and bookkeeping of the launcher's children.
#include "launcher_children.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "config.h"
#include "exception.h"
#include "globals.h"
#include "launcher.h"
#include "log.h"
#include "mysql_db.h"
#include "privileges.h"
#include "run_modes.h"
#include "session_stop.h"
#include "startup.h"
#include "utils.h"

namespace Core {

namespace {

// One byte with room for one descriptor: what passes a connection from
// the launcher to a child.  Not to be copied (msg points into itself).
struct DescriptorMessage {
    char byte = 'c';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    DescriptorMessage() {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
    }
    DescriptorMessage(const DescriptorMessage &) = delete;
    DescriptorMessage &operator=(const DescriptorMessage &) = delete;
};

// Sends `fd` over `channel`; false when the child is gone.
bool SendDescriptor(int channel, int fd) {
    DescriptorMessage m;
    cmsghdr *cmsg = CMSG_FIRSTHDR(&m.msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
    ssize_t n;
    do n = sendmsg(channel, &m.msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == 1;
}

// The descriptor the launcher sends, or -1 when the channel closed.
int ReceiveDescriptor(int channel) {
    DescriptorMessage m;
    ssize_t n;
    do n = recvmsg(channel, &m.msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n != 1) return -1;
    cmsghdr *cmsg = CMSG_FIRSTHDR(&m.msg);
    if (!cmsg || cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS ||
        cmsg->cmsg_len != CMSG_LEN(sizeof(int)))
        return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(cmsg), sizeof(int));
    return fd;
}

// A child starts (and each of its sessions starts) with the signal
// handling of an inetd-style process.
void ResetSignals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig : {SIGCHLD, SIGHUP, SIGTERM, SIGINT, SIGPIPE, SIGALRM, SIGUSR1}) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Puts `connection` on standard input and output.
void TakeStandardIO(int connection) {
    dup2(connection, STDIN_FILENO);
    dup2(connection, STDOUT_FILENO);
    if (connection > STDOUT_FILENO) close(connection);
}

}  // namespace

ChildPool::ChildPool(const RunModes &modes, bool debug, int argc, char **argv,
                     std::function<void()> closeInChild)
    : modes_(modes), debug_(debug), argc_(argc), argv_(argv), closeInChild_(std::move(closeInChild)) {}

int ChildPool::Idle(ListenService service) const {
    int n = 0;
    for (const Child &c : children_)
        if (!c.busy && c.channel >= 0 && c.service == service) ++n;
    return n;
}

bool ChildPool::Refill(ListenService service, int count) {
    for (int idle = Idle(service); idle < count; ++idle)
        if (Fork(service, -1, ClientKey{}) < 0) return false;
    return true;
}

pid_t ChildPool::Serve(ListenService service, int connection, const ClientKey &client) {
    for (;;) {
        Child *latest = nullptr;
        for (Child &c : children_) {
            if (c.busy || c.channel < 0 || c.service != service) continue;
            if (!latest || c.idleSince >= latest->idleSince) latest = &c;
        }
        if (!latest) break;
        if (!SendDescriptor(latest->channel, connection)) {
            Retire(*latest);  // that child is gone; it is reaped later
            continue;
        }
        latest->busy = true;
        latest->client = client;
        return latest->pid;
    }
    return Fork(service, connection, client);
}

void ChildPool::Retire(Child &child) {
    if (child.channel >= 0) close(child.channel);  // the child reads the end and exits
    child.channel = -1;
}

void ChildPool::RetireIdle() {
    ++generation_;
    for (Child &c : children_)
        if (!c.busy) Retire(c);
}

std::vector<ChildPool::Child *> ChildPool::IdleBeyond(ListenService service, int keep) {
    std::vector<Child *> idle;
    for (Child &c : children_)
        if (!c.busy && c.channel >= 0 && c.service == service) idle.push_back(&c);
    if (static_cast<int>(idle.size()) <= keep) return {};
    // The spares kept are those idle for the shortest time.
    std::sort(idle.begin(), idle.end(), [](const Child *a, const Child *b) { return a->idleSince > b->idleSince; });
    idle.erase(idle.begin(), idle.begin() + keep);
    return idle;
}

void ChildPool::RetireLongIdle(ListenService service, int keep, int maxIdle) {
    const time_t now = time(nullptr);
    for (Child *c : IdleBeyond(service, keep))
        if (now - c->idleSince >= maxIdle) Retire(*c);
}

int ChildPool::MillisecondsToIdleEnd(int keep, int maxIdle) {
    const time_t now = time(nullptr);
    int wait = -1;
    for (int i = 0; i < ListenServiceCount(); ++i) {
        for (const Child *c : IdleBeyond(static_cast<ListenService>(i), keep)) {
            const time_t left = std::max<time_t>(0, c->idleSince + maxIdle - now);
            const int ms = static_cast<int>(std::min<time_t>(left, 3600)) * 1000 + 100;
            if (wait < 0 || ms < wait) wait = ms;
        }
    }
    return wait;
}

void ChildPool::AppendPollFds(std::vector<pollfd> &fds) const {
    for (const Child &c : children_)
        if (c.busy && c.channel >= 0) fds.push_back({c.channel, POLLIN, 0});
}

bool ChildPool::SessionEnded(const pollfd &ready, Child &ended) {
    if (!ready.revents) return false;
    for (Child &c : children_) {
        if (c.channel != ready.fd || !c.busy) continue;
        char byte = 0;
        ssize_t n;
        do n = recv(c.channel, &byte, 1, MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n < 0 && errno == EAGAIN) return false;
        ended = c;
        c.busy = false;
        c.client = ClientKey{};
        c.idleSince = time(nullptr);
        // A child of an older configuration, or one that closed its end
        // (it exits), takes no further session.
        if (n != 1 || c.generation != generation_) Retire(c);
        return true;
    }
    return false;
}

void ChildPool::SignalBusy(int signal) {
    for (const Child &c : children_)
        if (c.busy) kill(c.pid, signal);
}

bool ChildPool::TakeEnded(pid_t pid, Child &ended) {
    for (size_t i = 0; i < children_.size(); ++i) {
        if (children_[i].pid != pid) continue;
        ended = children_[i];
        if (ended.channel >= 0) close(ended.channel);
        children_[i] = children_.back();
        children_.pop_back();
        return true;
    }
    return false;
}

pid_t ChildPool::Fork(ListenService service, int connection, const ClientKey &client) {
    int pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        LauncherLog(4, "%s: cannot create a socket pair: %s", ListenServiceName(service),
                    strerror(errno));
        return -1;
    }
    // Nothing buffered may be written twice.
    fflush(stdout);
    fflush(stderr);
    if (fpKRVLog) fflush(fpKRVLog);
    const pid_t pid = fork();
    if (pid < 0) {
        LauncherLog(4, "%s: cannot fork: %s", ListenServiceName(service), strerror(errno));
        close(pair[0]);
        close(pair[1]);
        return -1;
    }
    if (pid == 0) {
        close(pair[0]);
        ChildMain(service, pair[1], connection);
    }
    close(pair[1]);
    Child child;
    child.pid = pid;
    child.service = service;
    child.channel = pair[0];
    child.generation = generation_;
    child.idleSince = time(nullptr);
    if (connection >= 0) {
        child.busy = true;
        child.client = client;
    }
    children_.push_back(child);
    return pid;
}

namespace {

// The database connection for the next session: a start-up error may have
// gone by now (the server answers again), and a connection that waited
// longer than the server keeps an idle one is checked.  What still fails
// is kept for the client, who hears it in the protocol's words.
void PrepareDatabase(std::optional<Exception> &error, bool dropped, time_t &lastUse) {
    if (!dropped) return;  // no session may run with the launcher's privileges
    if (error || !db) {
        delete db;
        db = nullptr;
        error.reset();
        try {
            ConnectDatabase();
        } catch (const Exception &e) {
            error = e;
        }
    } else if (time(nullptr) - lastUse > MySQL_DB::kPingAfterIdle) {
        try {
            ResultPtr(db->Select("SELECT 1"));
        } catch (const Exception &) {
            try {
                db->Connect();
            } catch (const Exception &e) {
                error = e;
            }
        }
    }
    lastUse = time(nullptr);
}

// What a session leaves behind in the process, cleared before the next one:
// a pending alarm (the sessions arm none; a plugin might) and the signal
// handlers it set, its client on standard
// input/output (closed here: the client sees the end now), what it
// buffered in stdio, the state of the database connection, its held log
// lines and the per-session caches.  False when the process should not
// serve another session (the database cannot be reached).
bool EndSession(int nullFd) {
    alarm(0);
    ResetSignals();
    fflush(stdout);
    // Session code that closed standard input (no protocol does; a plugin
    // might) freed descriptor 0, and a database connection made after it
    // may sit there: it goes rather than be overwritten here or by the
    // next client.
    if (db && db->Descriptor() >= 0 && db->Descriptor() <= STDOUT_FILENO) db->TempClose();
    if (nullFd < 0) {  // nothing to hold the places with: this was the last session
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        return false;
    }
    dup2(nullFd, STDIN_FILENO);
    dup2(nullFd, STDOUT_FILENO);
    if (utils) utils->ForgetAbuseCaches();
    // A child asked to stop (the launcher is stopping) serves no more.
    if (StopRequested()) return false;
    if (!db) return false;
    try {
        // Reset first: the held lines must not land in a transaction the
        // session left open, nor meet a table lock.
        db->Reset();
    } catch (const Exception &) {
        FlushHeldLog();  // (to the system log)
        return false;
    }
    FlushHeldLog();
    return true;
}

}  // namespace

void ChildPool::ChildMain(ListenService service, int channel, int connection) {
    ResetSignals();
    SeedRandom();
    // A terminal's Ctrl-C is the launcher's business: it lets sessions end.
    setpgid(0, 0);
    for (const Child &c : children_)
        if (c.channel >= 0) close(c.channel);
    children_.clear();
    closeInChild_();

    // The start-up of the child's own: the same privileges and database
    // connection as an inetd-style process.  An error is kept for the
    // client, who hears it in the protocol's words.
    std::optional<Exception> startupError;
    bool dropped = false;
    try {
        DropPrivileges(cfg->Get("user"), cfg->Get("group"));
        dropped = true;
        ConnectDatabase();
    } catch (const Exception &e) {
        startupError = e;
    }
    time_t lastUse = time(nullptr);
    const int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);

    RunFlags flags = ListenServiceFlags(service);
    flags.debug = debug_;
    int status = 0;
    for (int served = 0; served < maxUse_;) {
        if (connection < 0) {
            connection = ReceiveDescriptor(channel);
            if (connection < 0 && served == 0) {
                // A spare that never served: nothing of a session to end.
                delete db;
                db = nullptr;
                _exit(0);
            }
            if (connection < 0) break;  // retired, or the launcher is gone
        }
        TakeStandardIO(connection);
        connection = -1;
        PrepareDatabase(startupError, dropped, lastUse);
        status = RunLaunchedSession(modes_, flags, argc_, argv_, startupError ? &*startupError : nullptr);
        const bool fit = EndSession(nullFd);
        ++served;
        // A session that ended in an error leaves the process as it would
        // an inetd-style one: whatever went wrong stays with it.
        if (status != 0 || !fit || served >= maxUse_) break;
        const char done = 'd';
        if (send(channel, &done, 1, MSG_NOSIGNAL) != 1) break;
    }
    close(channel);
    // Everything the process holds leaves here; the exit handlers and
    // library destructors that exit() would run only free memory, and in a
    // forked child they would first copy the pages they touch.
    ShutDown();  // writes the log lines still held
    fflush(nullptr);
    _exit(status);
}

}  // namespace Core

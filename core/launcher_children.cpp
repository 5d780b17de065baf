// Forking, handover and bookkeeping of the launcher's children.
#include "launcher_children.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "mysql_db.h"
#include "privileges.h"
#include "run_modes.h"
#include "session_io.h"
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

// A child starts with the signal handling of an inetd-style process.
void ResetSignals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig : {SIGCHLD, SIGHUP, SIGTERM, SIGINT, SIGPIPE}) sigaction(sig, &dfl, nullptr);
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
    for (Child &c : children_) {
        if (c.busy || c.channel < 0 || c.service != service) continue;
        const bool sent = SendDescriptor(c.channel, connection);
        close(c.channel);
        c.channel = -1;
        if (!sent) continue;  // that spare is gone; it is reaped later
        c.busy = true;
        c.client = client;
        return c.pid;
    }
    return Fork(service, connection, client);
}

void ChildPool::RetireIdle() {
    for (Child &c : children_) {
        if (c.busy || c.channel < 0) continue;
        close(c.channel);  // the spare reads the end and exits
        c.channel = -1;
    }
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
    if (connection < 0 && socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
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
        if (pair[0] >= 0) {
            close(pair[0]);
            close(pair[1]);
        }
        return -1;
    }
    if (pid == 0) {
        if (pair[0] >= 0) close(pair[0]);
        ChildMain(service, pair[1], connection);
    }
    Child child;
    child.pid = pid;
    child.service = service;
    if (connection < 0) {
        close(pair[1]);
        child.channel = pair[0];
    } else {
        child.busy = true;
        child.client = client;
    }
    children_.push_back(child);
    return pid;
}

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
    const time_t connected = time(nullptr);

    if (connection < 0) {
        connection = ReceiveDescriptor(channel);
        close(channel);
        if (connection < 0) {  // retired, or the launcher is gone
            delete db;
            db = nullptr;
            _exit(0);
        }
    }
    TakeStandardIO(connection);

    if (dropped && startupError) {
        // The database did not answer when this spare started; it may now.
        delete db;
        db = nullptr;
        startupError.reset();
        try {
            ConnectDatabase();
        } catch (const Exception &e) {
            startupError = e;
        }
    } else if (!startupError && time(nullptr) - connected > MySQL_DB::kPingAfterIdle) {
        // A spare may have waited longer than the server keeps an idle
        // connection; the session starts on one that answers.
        try {
            ResultPtr(db->Select("SELECT 1"));
        } catch (const Exception &) {
            try {
                db->Connect();
            } catch (const Exception &e) {
                startupError = e;
            }
        }
    }
    RunFlags flags = ListenServiceFlags(service);
    flags.debug = debug_;
    const int status =
        RunLaunchedSession(modes_, flags, argc_, argv_, startupError ? &*startupError : nullptr);
    // Everything the session holds leaves here; the exit handlers and
    // library destructors that exit() would run only free memory, and in a
    // forked child they would first copy the pages they touch.
    my_fflush(stdout);
    delete db;  // writes the log lines still held
    db = nullptr;
    fflush(nullptr);
    _exit(status);
}

}  // namespace Core

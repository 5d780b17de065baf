// The launcher's children: forking them, handing an accepted connection to
// one, and keeping track of them until they are reaped.
//
// A child is forked from the launcher after its start-up, so it starts with
// the configuration, plugins, TLS context and compiled patterns in place.
// It drops privileges and opens its own database connection at once, and
// keeps its end of a Unix socket pair to the launcher for its life.  An
// idle child waits there for a connection, which the launcher sends with
// SCM_RIGHTS; when no idle child is there, one is forked with the
// connection.  The child puts the connection on standard input and output,
// closes what belongs to the launcher and serves the session as an
// inetd-style process would.  At the session's end it closes the
// connection, resets its database connection (Core::MySQL_DB::Reset),
// writes the session's held log lines and sends one byte back: idle again.
// After `listen_max_use` sessions, after a session that ended in an error,
// or when its socket pair closes (retired: idle too long, a reload, a
// stop) it exits instead.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <ctime>

#include <functional>
#include <string>
#include <vector>

#include "launcher_limits.h"
#include "listen_endpoints.h"

namespace Core {

struct RunModes;

class ChildPool {
public:
    struct Child {
        pid_t pid = -1;
        ListenService service{};
        int channel = -1;     // the launcher's end of the socket pair; -1: retired
        bool busy = false;    // serving a session (counted in the limits)
        ClientKey client{};   // the session's client
        int generation = 0;   // the configuration it was forked with
        time_t idleSince = 0;
    };

    // `closeInChild` closes the launcher's own descriptors (listeners,
    // signal pipe) in a new child; `debug` is the launcher's --debug.
    ChildPool(const RunModes &modes, bool debug, int argc, char **argv,
              std::function<void()> closeInChild);

    // Sessions a child serves before it exits (1: one session per child),
    // for the children forked from now on.
    void SetMaxUse(int sessions) { maxUse_ = sessions; }

    // Forks spares until `service` has `count` idle children.  False when a
    // fork failed (logged).
    bool Refill(ListenService service, int count);
    // Hands `connection` to an idle child of `service` (the one idle for
    // the shortest time), or forks one with it.  The pid of the child that
    // serves it, or -1 (logged).  The connection stays open here; the
    // caller closes it.
    pid_t Serve(ListenService service, int connection, const ClientKey &client);
    // Ends every idle child and lets the busy ones end after their session
    // (they hold the configuration of their fork): a reload or a stop.
    void RetireIdle();
    // Ends the children of `service` idle for `maxIdle` seconds or more,
    // beyond the `keep` that were idle for the shortest time.
    void RetireLongIdle(ListenService service, int keep, int maxIdle);
    // Milliseconds until RetireLongIdle has work (-1: never).
    int MillisecondsToIdleEnd(int keep, int maxIdle);

    // The channels of busy children, to watch for the end of a session.
    void AppendPollFds(std::vector<pollfd> &fds) const;
    // A channel that AppendPollFds gave is ready: when its child's session
    // ended (the child is idle again, or retired when it is of an older
    // generation or exits), `ended` is that child and true is returned; the
    // caller releases the session's limits.
    bool SessionEnded(const pollfd &ready, Child &ended);
    // Sends `signal` to every child serving a session.
    void SignalBusy(int signal);
    // The child of a pid that waitpid reported, removed from the pool; false
    // for a pid that is not ours.  `ended.busy`: its session was still
    // counted.
    bool TakeEnded(pid_t pid, Child &ended);

    int Idle(ListenService service) const;
    bool Empty() const { return children_.empty(); }

private:
    // Forks a child of `service`: a spare with a socket pair when
    // `connection` is -1, else one that serves `connection` at once.
    pid_t Fork(ListenService service, int connection, const ClientKey &client);
    [[noreturn]] void ChildMain(ListenService service, int channel, int connection);
    void Retire(Child &child);
    // The idle children of `service` beyond the `keep` idle for the
    // shortest time.
    std::vector<Child *> IdleBeyond(ListenService service, int keep);

    const RunModes &modes_;
    bool debug_;
    int argc_;
    char **argv_;
    std::function<void()> closeInChild_;
    std::vector<Child> children_;
    int maxUse_ = 1;
    int generation_ = 0;
};

}  // namespace Core

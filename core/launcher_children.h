// The launcher's children: forking them, handing an accepted connection to
// one, and keeping track of them until they are reaped.
//
// A child is forked from the launcher after its start-up, so it starts with
// the configuration, plugins, TLS context and compiled patterns in place.
// It drops privileges and opens its own database connection at once; an
// idle child ("spare") then waits on its end of a Unix socket pair for the
// connection, which the launcher sends with SCM_RIGHTS.  When no spare is
// there, the child is forked with the connection.  Either way the child
// puts the connection on standard input and output, closes what belongs to
// the launcher, serves exactly one session as an inetd-style process would
// and exits.  A spare whose socket pair closes exits without a session.
#pragma once

#include <sys/types.h>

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
        int channel = -1;     // the launcher's end of a spare's socket pair
        bool busy = false;    // serving a session (counted in the limits)
        ClientKey client{};   // the session's client
    };

    // `closeInChild` closes the launcher's own descriptors (listeners,
    // signal pipe) in a new child; `debug` is the launcher's --debug.
    ChildPool(const RunModes &modes, bool debug, int argc, char **argv,
              std::function<void()> closeInChild);

    // Forks spares until `service` has `count` idle children.  False when a
    // fork failed (logged).
    bool Refill(ListenService service, int count);
    // Hands `connection` to an idle child of `service`, or forks one with
    // it.  The pid of the child that serves it, or -1 (logged).  The
    // connection stays open here; the caller closes it.
    pid_t Serve(ListenService service, int connection, const ClientKey &client);
    // Ends every idle child (they hold the configuration of their fork).
    void RetireIdle();
    // Sends `signal` to every child serving a session.
    void SignalBusy(int signal);
    // The child of a pid that waitpid reported, removed from the pool; false
    // for a pid that is not ours.
    bool TakeEnded(pid_t pid, Child &ended);

    int Idle(ListenService service) const;
    bool Empty() const { return children_.empty(); }

private:
    // Forks a child of `service`: a spare with a socket pair when
    // `connection` is -1, else one that serves `connection` at once.
    pid_t Fork(ListenService service, int connection, const ClientKey &client);
    [[noreturn]] void ChildMain(ListenService service, int channel, int connection);

    const RunModes &modes_;
    bool debug_;
    int argc_;
    char **argv_;
    std::function<void()> closeInChild_;
    std::vector<Child> children_;
};

}  // namespace Core

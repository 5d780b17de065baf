// Core::Session: one session's stream, peer and counters, and the globals
// that name them for the current session.
#include "session.h"

#include <unistd.h>

#include <cstring>

#include "globals.h"
#include "log.h"
#include "session_stop.h"

namespace Core {

namespace {

Session *g_current = nullptr;

}  // namespace

void Session::ClearProcessState() {
    bIO_SSL = false;
    ssl = nullptr;
    iTrafficIn = 0;
    iTrafficOut = 0;
}

Session::Session() : stream_(STDIN_FILENO, STDOUT_FILENO), outer_(g_current) {
    ClearProcessState();
    // Before the stream waits for the client, the session's held log lines
    // are written (after the reply has left).
    stream_.CountTrafficInto(&iTrafficIn, &iTrafficOut);
    stream_.SetBeforeWait(&HeldLogPending, &FlushHeldLog);
    // A stop request ends its waits.
    stream_.WatchStop(StopPipeFd());
    socklen_t length = sizeof(peer_);
    hasPeer_ = getpeername(STDIN_FILENO, reinterpret_cast<sockaddr *>(&peer_), &length) == 0 &&
               (peer_.ss_family == AF_INET || peer_.ss_family == AF_INET6);
    g_current = this;
}

Session::~Session() {
    stream_.Flush();
    if (g_current == this) g_current = outer_;
    ClearProcessState();
}

Session &Session::Current() {
    if (g_current) return *g_current;
    // The process is the session (inetd-style): it lives until exit, and
    // flushes what is still corked then.
    static Session processSession;
    return processSession;
}

bool Session::Peer(sockaddr_storage &out) const {
    if (!hasPeer_) return false;
    out = peer_;
    return true;
}

}  // namespace Core

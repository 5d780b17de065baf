// Core::Session - what belongs to one protocol session and to no other:
// the stream over its connection (standard input and output), the TLS
// session in that stream, the peer address, the traffic counters.
//
// A session begins when a Session is made and ends when it is destroyed:
// what it corked leaves, its TLS session is freed, and `bIO_SSL`, `ssl`,
// `iTrafficIn` and `iTrafficOut` (the names plugins and older code use)
// read as "no session" again.  A launcher's child makes one per
// connection it is handed; an inetd-style process, whose one session is
// the process, gets one at the first use of the session I/O that lives
// until the process exits.
#pragma once

#include <sys/socket.h>

#include "stream.h"

namespace Core {

class Session {
public:
    // The session on standard input/output; it is the current session
    // until it is destroyed.
    Session();
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // The current session: the innermost one made, else the process's own
    // (made here at first use).
    static Session &Current();

    Stream &stream() { return stream_; }
    // The peer as it was when the session began (the connection's address
    // stays right even after a signal handler closed standard input).
    // False when it is no IPv4/IPv6 socket.
    bool Peer(sockaddr_storage &out) const;

private:
    static void ClearProcessState();

    Stream stream_;
    sockaddr_storage peer_{};
    bool hasPeer_ = false;
    Session *outer_ = nullptr;
};

}  // namespace Core

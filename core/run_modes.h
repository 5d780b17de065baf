// The servers a run mode starts.
//
// Core knows the shape of a protocol session and the list of run modes, but
// not the servers themselves: they live in the layers above it (pop3/,
// smtp/, queue/, ...).  The program's entry point fills a RunModes with the
// factories of this build and hands it to KorvaneMain; a mode left empty
// answers "Run mode not available in this build".
#pragma once

#include <functional>
#include <memory>

namespace Core {

// One protocol session (POP3, IMAP, SMTP, FTP) on standard input/output.
class SessionServer {
public:
    virtual ~SessionServer() = default;
    // Called after a successful implicit-TLS handshake.
    virtual void SetTLS(bool active) = 0;
    // Serves the session to its end.
    virtual void Run() = 0;
};

struct RunModes {
    std::function<std::unique_ptr<SessionServer>()> pop3;
    std::function<std::unique_ptr<SessionServer>()> imap;
    std::function<std::unique_ptr<SessionServer>(bool submission)> smtp;
    std::function<void()> msgqueue;
    std::function<void()> http;
    std::function<std::unique_ptr<SessionServer>()> ftp;
    std::function<int(int argc, char **argv)> checkpw;
    std::function<int(int argc, char **argv)> control;
};

}  // namespace Core

// The servers a run mode starts.  Each protocol subsystem provides its
// factory; a mode that is not part of the build throws a Core::Exception
// naming it.
#pragma once

#include <memory>

namespace Core {

// One protocol session (POP3, IMAP, SMTP) on standard input/output.
class SessionServer {
public:
    virtual ~SessionServer() = default;
    // Called after a successful implicit-TLS handshake.
    virtual void SetTLS(bool active) = 0;
    // Serves the session to its end.
    virtual void Run() = 0;
};

std::unique_ptr<SessionServer> CreatePOP3Server();
std::unique_ptr<SessionServer> CreateIMAPServer();
std::unique_ptr<SessionServer> CreateSMTPServer(bool submission);
void RunMSGQueue();
void RunHTTPServer();
int checkPassword(int argc, char **argv);

}  // namespace Core

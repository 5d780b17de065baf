// The relay of a session whose user is not local to the POP3 server on the
// `altpop3` port of this host.  Both directions go through the server
// stream, so the relay is correct under TLS and loses nothing the client
// already sent: what the stream has buffered, or the TLS layer holds
// decrypted, is relayed before the relay waits on the socket again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/session_io.h"
#include "pop3.h"

namespace {

constexpr size_t kRelayBuffer = 1024;

class Socket {
public:
    Socket() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

bool SendAll(int fd, const char *data, size_t length) {
    while (length > 0) {
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool ToClient(const char *data, size_t length) {
    Core::Stream &client = ServerStream();
    client.Write(data, length);
    return client.Flush();
}

}  // namespace

void POP3::Redirect(int port, const char *user) {
    Socket target;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (target.fd() < 0 || connect(target.fd(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        Log(2, "Failed to connect to POP3 server at port %d", port);
        return;
    }

    char buffer[kRelayBuffer];
    if (recv(target.fd(), buffer, sizeof(buffer), 0) <= 0) {
        Log(2, "Failed to read greeting from POP3 server at port %d", port);
        return;
    }
    std::string userLine = std::string("USER ") + user + "\r\n";
    if (!SendAll(target.fd(), userLine.data(), userLine.size())) {
        Log(2, "Failed to send username to POP3 server at port %d", port);
        return;
    }
    ssize_t n = recv(target.fd(), buffer, sizeof(buffer), 0);
    if (n <= 0) {
        Log(2, "Failed to read answer from POP3 server at port %d", port);
        return;
    }
    if (!ToClient(buffer, static_cast<size_t>(n))) return;

    for (;;) {
        bool clientReady = ServerStream().InputPending();
        bool targetReady = false;
        if (!clientReady) {
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(target.fd(), &fds);
            FD_SET(0, &fds);
            timeval tv{1, 0};
            int rc = select(target.fd() + 1, &fds, nullptr, nullptr, &tv);
            if (rc < 0) break;
            if (rc == 0) continue;
            targetReady = FD_ISSET(target.fd(), &fds);
            clientReady = FD_ISSET(0, &fds);
        }
        if (targetReady) {
            n = recv(target.fd(), buffer, sizeof(buffer), 0);
            if (n <= 0 || !ToClient(buffer, static_cast<size_t>(n))) break;
        }
        if (clientReady) {
            n = static_cast<ssize_t>(ServerStream().ReadSome(buffer, sizeof(buffer)));
            if (n <= 0 || !SendAll(target.fd(), buffer, static_cast<size_t>(n))) break;
        }
    }
}

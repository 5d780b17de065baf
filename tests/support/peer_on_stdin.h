// A loopback TCP connection whose server end is standard input while the
// object lives, with a session over it: tests of code that asks about the
// peer of the current session.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "core/session.h"

namespace krvtest {

// The server end of a loopback TCP connection from `client` on fd 0 while
// the object lives.  `listenOn` is the listening address ("::ffff:127.0.0.1"
// gives an IPv4 client an IPv4-mapped peer address).
class PeerOnStdin {
public:
    explicit PeerOnStdin(const char *client, const char *listenOn = nullptr) {
        if (!listenOn) listenOn = strchr(client, ':') ? "::1" : "127.0.0.1";
        sockaddr_storage srv{}, cli{};
        socklen_t srvLen = Fill(srv, listenOn), cliLen = Fill(cli, client);
        int listener = socket(srv.ss_family, SOCK_STREAM, 0);
        int off = 0;
        setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        bind(listener, reinterpret_cast<sockaddr *>(&srv), srvLen);
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr *>(&srv), &srvLen);
        if (srv.ss_family == AF_INET6 && cli.ss_family == AF_INET) {  // connect to 127.0.0.1
            sockaddr_in *target = reinterpret_cast<sockaddr_in *>(&srv);
            const in_port_t port = reinterpret_cast<sockaddr_in6 *>(&srv)->sin6_port;
            srv = {};
            target->sin_family = AF_INET;
            target->sin_port = port;
            target->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            srvLen = sizeof(sockaddr_in);
        }
        client_ = socket(cli.ss_family, SOCK_STREAM, 0);
        bind(client_, reinterpret_cast<sockaddr *>(&cli), cliLen);
        connect(client_, reinterpret_cast<sockaddr *>(&srv), srvLen);
        socklen_t len = sizeof(cli);
        getsockname(client_, reinterpret_cast<sockaddr *>(&cli), &len);
        clientPort_ = cli.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&cli)->sin6_port
                                                : reinterpret_cast<sockaddr_in *>(&cli)->sin_port;
        int server = accept(listener, nullptr, nullptr);
        close(listener);
        savedStdin_ = dup(0);
        dup2(server, 0);
        close(server);
        session_.emplace();
    }
    ~PeerOnStdin() {
        session_.reset();
        dup2(savedStdin_, 0);
        close(savedStdin_);
        close(client_);
    }

    // The client's port in network byte order.
    unsigned short clientPort() const { return clientPort_; }

private:
    static socklen_t Fill(sockaddr_storage &s, const char *address) {
        if (strchr(address, ':')) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&s);
            a->sin6_family = AF_INET6;
            inet_pton(AF_INET6, address, &a->sin6_addr);
            return sizeof(sockaddr_in6);
        }
        auto *a = reinterpret_cast<sockaddr_in *>(&s);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, address, &a->sin_addr);
        return sizeof(sockaddr_in);
    }
    std::optional<Core::Session> session_;
    int client_ = -1, savedStdin_ = -1;
    unsigned short clientPort_ = 0;
};

}  // namespace krvtest

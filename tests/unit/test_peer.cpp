// Peer queries on the socket behind standard input: the address text and
// its suppression by disable_iplog, the port in network order, and which
// peers count as local for showing error details.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "core/config.h"
#include "core/globals.h"
#include "core/peer.h"
#include "core/utils.h"

namespace {

// Puts the server end of a TCP connection from `client` on fd 0 for the
// life of the object (IPv4 or IPv6 loopback).
class PeerOnStdin {
public:
    explicit PeerOnStdin(const char *client) {
        bool v6 = strchr(client, ':') != nullptr;
        int family = v6 ? AF_INET6 : AF_INET;
        sockaddr_storage srv{}, cli{};
        socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (v6) {
            auto *s = reinterpret_cast<sockaddr_in6 *>(&srv);
            s->sin6_family = AF_INET6;
            s->sin6_addr = in6addr_loopback;
            auto *c = reinterpret_cast<sockaddr_in6 *>(&cli);
            c->sin6_family = AF_INET6;
            inet_pton(AF_INET6, client, &c->sin6_addr);
        } else {
            auto *s = reinterpret_cast<sockaddr_in *>(&srv);
            s->sin_family = AF_INET;
            s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            auto *c = reinterpret_cast<sockaddr_in *>(&cli);
            c->sin_family = AF_INET;
            inet_pton(AF_INET, client, &c->sin_addr);
        }
        int listener = socket(family, SOCK_STREAM, 0);
        bind(listener, reinterpret_cast<sockaddr *>(&srv), len);
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr *>(&srv), &len);
        client_ = socket(family, SOCK_STREAM, 0);
        bind(client_, reinterpret_cast<sockaddr *>(&cli), len);
        connect(client_, reinterpret_cast<sockaddr *>(&srv), len);
        getsockname(client_, reinterpret_cast<sockaddr *>(&cli), &len);
        clientPort_ = v6 ? reinterpret_cast<sockaddr_in6 *>(&cli)->sin6_port
                         : reinterpret_cast<sockaddr_in *>(&cli)->sin_port;
        int server = accept(listener, nullptr, nullptr);
        close(listener);
        savedStdin_ = dup(0);
        dup2(server, 0);
        close(server);
    }
    ~PeerOnStdin() {
        dup2(savedStdin_, 0);
        close(savedStdin_);
        close(client_);
    }
    unsigned short clientPort() const { return clientPort_; }

private:
    int client_ = -1, savedStdin_ = -1;
    unsigned short clientPort_ = 0;
};

std::string Text(const char *p) { return p ? p : "(null)"; }

}  // namespace

TEST(Peer, AddressHiddenByIPLogSettingExceptLoopback) {
    std::unique_ptr<Core::Config> config(Core::MakeEmptyConfig());
    cfg = config.get();
    Core::Utils u;
    struct Case {
        const char *client, *disableIPLog;
        bool ignoreSetting;
        std::string want;
        bool local;
    } cases[] = {
        {"127.0.0.2", "0", false, "127.0.0.2", false},
        {"127.0.0.2", "1", false, "(null)", false},
        {"127.0.0.2", "1", true, "127.0.0.2", false},
        {"127.0.0.1", "1", false, "127.0.0.1", true},
        {"::1", "1", false, "::1", true},
    };
    for (const Case &c : cases) {
        config.reset(Core::MakeEmptyConfig());
        cfg = config.get();
        config->Add("disable_iplog", c.disableIPLog);
        PeerOnStdin peer(c.client);
        EXPECT_EQ(Text(u.GetPeerAddress(c.ignoreSetting)), c.want) << c.client;
        EXPECT_EQ(u.GetPeerPort(), peer.clientPort());
        EXPECT_EQ(Core::PeerLocalOrUnknown(), c.local) << c.client;
    }
    cfg = nullptr;
}

TEST(Peer, NonSocketStdinIsUnknownAndCountsAsLocal) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int saved = dup(0);
    dup2(fds[0], 0);
    Core::Utils u;
    EXPECT_EQ(u.GetPeerAddress(true), nullptr);
    EXPECT_EQ(u.GetPeerPort(), 0);
    EXPECT_TRUE(Core::PeerLocalOrUnknown());
    dup2(saved, 0);
    close(saved);
    close(fds[0]);
    close(fds[1]);
}

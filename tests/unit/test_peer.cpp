// Peer queries on the socket behind standard input: the address text and
// its suppression by disable_iplog, the port in network order, and which
// peers count as local for showing error details.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "core/session.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/peer.h"
#include "core/utils.h"
#include "peer_on_stdin.h"

namespace {

// Maps a null result to "(null)", since building a std::string from a null pointer is undefined,
// and lets the table name the hidden case.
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
        // A fresh configuration per case, so one case's disable_iplog never carries into the next.
        config.reset(Core::MakeEmptyConfig());
        cfg = config.get();
        config->Add("disable_iplog", c.disableIPLog);
        krvtest::PeerOnStdin peer(c.client);
        EXPECT_EQ(Text(u.GetPeerAddress(c.ignoreSetting)), c.want) << c.client;
        EXPECT_EQ(u.GetPeerPort(), peer.clientPort());
        EXPECT_EQ(Core::PeerLocalOrUnknown(), c.local) << c.client;
    }
    // The configuration is freed when the test ends, so the global must not keep pointing at it.
    cfg = nullptr;
}

TEST(Peer, NonSocketStdinIsUnknownAndCountsAsLocal) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The saved copy puts the real standard input back after the pipe's read end has replaced it.
    int saved = dup(0);
    dup2(fds[0], 0);
    Core::Session session;
    Core::Utils u;
    EXPECT_EQ(u.GetPeerAddress(true), nullptr);
    EXPECT_EQ(u.GetPeerPort(), 0);
    EXPECT_TRUE(Core::PeerLocalOrUnknown());
    dup2(saved, 0);
    close(saved);
    close(fds[0]);
    close(fds[1]);
}

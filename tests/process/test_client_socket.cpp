// Core::Socket without TLS: connecting across the addresses of a host
// (a private /etc/hosts in a mount namespace gives a name several), the
// connect failures, client_addr, Unix sockets, line reads, timeouts and
// the transcript.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/exception.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "harness.h"
#include "mount_namespace.h"
#include "net/socket.h"
#include "testdb.h"

using namespace krvtest;

namespace {

// A TCP listener on address:any port.
struct Listener {
    // Port 0 in the zeroed address makes the kernel pick a free port, which getsockname then reads
    // back into port.
    explicit Listener(const char *address, int backlog = 8) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd, backlog);
        socklen_t length = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    // The peer address of the next connection, "" if none within 5 s.
    std::string AcceptFrom() {
        // Accepts and closes the connection at once, keeping only the peer address; a connection
        // whose client has already closed is still queued and so is still reported.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return "";
        sockaddr_in a{};
        socklen_t length = sizeof a;
        int c = accept(fd, reinterpret_cast<sockaddr *>(&a), &length);
        close(c);
        char text[INET_ADDRSTRLEN];
        return inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    }
    int fd;
    int port;
};

// Title and detail of what `connect` raised, or "connected".
std::string Outcome(const std::function<void()> &connect) {
    // Only Core::Exception is caught; anything else propagates and fails the test.
    try {
        connect();
        return "connected";
    } catch (const Core::Exception &e) {
        return e.Title() + " | " + e.Detail();
    }
}

TEST(ClientSocket, ConnectTriesEveryAddressInTurn) {
    BaseDir dir;
    // Only the third address listens, and .11 and .12 refuse, so multi.client.test connects only
    // if the socket moves past two failed addresses; refuse.client.test lists just the two
    // refusing ones, so every attempt fails and the detail is the host name.
    Listener third("127.0.3.13");
    dir.WriteFile("hosts",
                  "127.0.3.11 multi.client.test\n127.0.3.12 multi.client.test\n127.0.3.13 multi.client.test\n"
                  "127.0.3.11 refuse.client.test\n127.0.3.12 refuse.client.test\n");
    // The hosts file replaces /etc/hosts only inside the namespace, so only lookups made in the
    // lambda see it.
    const std::string result = RunInMountNamespace({{dir.File("hosts"), "/etc/hosts"}}, [&] {
        std::string text;
        try {
            Core::Socket s("multi.client.test", third.port, 5, false);
            char address[INET_ADDRSTRLEN];
            in_addr peer{s.PeerAddress()};
            text = std::string("connected to ") + inet_ntop(AF_INET, &peer, address, sizeof address);
        } catch (const Core::Exception &e) {
            text = e.Title() + " | " + e.Detail();
        }
        return text + "\n" + Outcome([&] { Core::Socket s("refuse.client.test", third.port, 5, false); });
    });
    EXPECT_EQ("connected to 127.0.3.13\nFailed to connect socket | refuse.client.test", result);
    // The queued connection shows that the socket really reached 127.0.3.13.
    EXPECT_NE("", third.AcceptFrom());
}

TEST(ClientSocket, ConnectFailures) {
    Listener closed("127.0.3.14");
    const int port = closed.port;
    // Closing the listener frees its port, so the connect is refused; setting fd to -1 keeps the
    // destructor from closing a descriptor number that may have been reused.
    close(closed.fd);
    closed.fd = -1;
    EXPECT_EQ("Failed to connect socket | 127.0.3.14",
              Outcome([&] { Core::Socket s("127.0.3.14", port, 5, false); }));
    // .invalid is a reserved domain that never resolves.
    EXPECT_EQ("A lookup failed | no-such-host.invalid",
              Outcome([&] { Core::Socket s("no-such-host.invalid", 25, 5, false); }));
    // sun_path holds 108 bytes on Linux, so a 108-character path leaves no room for the NUL.
    EXPECT_EQ("Unix socket path too long | " + std::string(108, 'u'),
              Outcome([&] { Core::Socket s(std::string(108, 'u'), 0, 0, true); }));
    EXPECT_EQ("Failed to connect to Unix socket | /nonexistent/socket",
              Outcome([&] { Core::Socket s("/nonexistent/socket", 0, 0, true); }));
}

TEST(ClientSocket, ConnectTimeoutAgainstAFullBacklog) {
    // With a backlog of 0 the listener takes one connection that is never
    // accepted; further connection attempts go unanswered.
    Listener full("127.0.3.15", 0);
    // Three non-blocking connects that are never accepted fill the queue, so a further attempt
    // gets no reply.
    int fillers[3];
    for (int &f : fillers) {
        f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(full.port));
        inet_pton(AF_INET, "127.0.3.15", &a.sin_addr);
        connect(f, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    // Lets the fillers' handshakes settle before the measured attempt.
    usleep(200000);
    const time_t start = time(nullptr);
    const std::string outcome = Outcome([&] { Core::Socket s("127.0.3.15", full.port, 1, false); });
    for (int f : fillers) close(f);
    // If the kernel still answers, there is nothing to time out.
    if (outcome == "connected") GTEST_SKIP() << "the kernel accepted past the backlog";
    EXPECT_EQ("Timeout while connecting socket (1) | 127.0.3.15", outcome);
    // time() counts whole seconds, so a 1 s timeout may measure as up to 3.
    EXPECT_LE(time(nullptr) - start, 3);
}

TEST(ClientSocket, UnixSocketConnects) {
    BaseDir dir;
    const std::string path = dir.File("milter.sock");
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a));
    listen(listener, 1);
    Core::Socket s(path, 0, 0, true);
    // A Unix connection has no IP peer, and PeerAddress reports loopback in network byte order.
    EXPECT_EQ(htonl(INADDR_LOOPBACK), s.PeerAddress());
    EXPECT_EQ(FD_CLOEXEC, fcntl(s.Descriptor(), F_GETFD) & FD_CLOEXEC);
    close(listener);
}

TEST(ClientSocket, LinesBlocksTimeoutsAndTranscript) {
    BaseDir dir;
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    Core::Socket s(pair[0], 1);
    s.EnableLogging(dir.File("transcript.log"));
    WriteAll(pair[1], "0123456789abcdefghi\nblock");

    char line[100];
    // A size of 10 leaves room for 9 characters and the NUL, so this read stops short of the
    // newline and the next one returns the rest of the line.
    ASSERT_NE(nullptr, s.ReadLine(line, 10));
    EXPECT_STREQ("012345678", line);
    ASSERT_NE(nullptr, s.ReadLine(line, sizeof line));
    EXPECT_STREQ("9abcdefghi\n", line);
    // Read does not wait for a newline; the STREQ relies on it terminating the 5 bytes it read.
    EXPECT_EQ(5, s.Read(line, sizeof line));
    EXPECT_STREQ("block", line);
    // "ab 12\r\n" is 2 + 1 + 2 + 2 = 7 bytes.
    EXPECT_EQ(7, s.PrintF("%s %d\r\n", "ab", 12));
    s.MaskTranscript(true);
    EXPECT_EQ(7, s.Write("secret\n"));
    s.MaskTranscript(false);

    // pair[1] sends nothing more, so the read times out with an empty detail.
    EXPECT_EQ("Socket read timeout | ", Outcome([&] { s.ReadLine(line, sizeof line); }));
    // Fill the peer's receive buffer until a send cannot go through in time.
    const std::string chunk(1 << 16, 'z');
    const std::string writeOutcome = Outcome([&] {
        // That is 64 MiB in all, far more than the buffers hold while pair[1] never reads, so a
        // write stalls.
        for (int i = 0; i < 1000; ++i) s.Write(chunk.data(), static_cast<int>(chunk.size()));
    });
    EXPECT_EQ("Socket write timeout | ", writeOutcome);

    close(pair[1]);
    struct stat st {};
    ASSERT_EQ(0, stat(dir.File("transcript.log").c_str(), &st));
    // Mode 0600 means read and write for the owner only.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // Line reads are logged as <l, plain reads as <r, writes as >w with their count, and errors as
    // ERROR: followed by the title; masked writes show only the count.
    std::string transcript = Capture("head -c 400 '" + dir.File("transcript.log") + "'");
    EXPECT_EQ(0u, transcript.find("<l \"012345678\"\n<l \"9abcdefghi\n\"\n<r \"block\"\n>w \"ab 12\r\n\" = 7\n"
                                  ">w <credentials omitted> = 7\nERROR: Socket read timeout\n"))
        << transcript;
    EXPECT_EQ(std::string::npos, Capture("cat '" + dir.File("transcript.log") + "'").find("secret"));
    // The write timeout is the last entry, so it lies near the end of the file.
    EXPECT_NE(std::string::npos,
              Capture("tail -c 100 '" + dir.File("transcript.log") + "'").find("ERROR: Socket write timeout\n"));
}

TEST(ClientSocket, ClientAddrBindsOrIsLoggedAndSkipped) {
    // Socket reads client_addr from cfg and logs through db and utils, so a real database holds
    // the entries checked below.
    TestDatabase tdb("client_socket");
    Core::MySQL_DB conn("localhost", tdb.user.c_str(), tdb.password.c_str(), tdb.name.c_str(), tdb.socket.c_str(),
                        true);
    Core::Utils u;
    u.SetMySQLConnection(&conn);
    Listener listener("127.0.3.16");
    struct {
        const char *clientAddr;
        const char *from;  // the address the listener sees ("": not checked)
        const char *logged;
    } cases[] = {
        {"127.0.3.17", "127.0.3.17", ""},
        {"abc", "", "1 2 Invalid address specified in client_addr (abc)"},
        {"192.0.2.1", "", "1 2 Failed to bind client socket to address specified in client_addr (192.0.2.1)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.clientAddr);
        // Clearing the table leaves only this case's entry; the first case expects none, which
        // gives an empty result.
        tdb.Exec("DELETE FROM vq60_krv_logs");
        std::unique_ptr<Core::Config> config(Core::MakeEmptyConfig());
        config->Add("client_addr", c.clientAddr);
        config->Add("loglevel", "15");
        cfg = config.get();
        db = &conn;
        utils = &u;
        EXPECT_EQ("connected", Outcome([&] { Core::Socket s("127.0.3.16", listener.port, 5, false); }));
        const std::string from = listener.AcceptFrom();
        EXPECT_NE("", from);
        if (*c.from) {
            EXPECT_EQ(c.from, from);
        }
        EXPECT_EQ(c.logged,
                  // The entry is written after the process id ("#<pid> - ").
                  tdb.Scalar("SELECT CONCAT(iComponent, ' ', iSeverity, ' ', "
                             "SUBSTRING(szEntry, LOCATE(' - ', szEntry) + 3)) FROM vq60_krv_logs"));
        // The config is freed at the end of the iteration, so the globals must not keep pointing
        // at it.
        cfg = nullptr;
        db = nullptr;
        utils = nullptr;
    }
}

}  // namespace

// MSGQueue_Control: the listener of the control port.  See msgqueue_control.h.
//
// One poll loop serves the listener and every open connection; a
// connection that fails or falls behind its deadline is closed alone.
//
// The port is chosen by trying to bind each candidate; a daemon that loses
// the race for a port to another process between that test and its own
// bind goes on with the next free port instead of giving up.
#include "control/msgqueue_control.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "control/apns.h"
#include "core/config.h"
#include "core/db_outage.h"
#include "core/exception.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/mysql_db.h"
#include "core/unique_fd.h"
#include "core/utils.h"

MSGQueue_Control *cMSGQueue_Control_Instance = nullptr;

namespace {

constexpr int kComponent = 32;
constexpr int kLastPort = 65000;

template <typename... Args>
void Log(int severity, const char *format, Args... args) {
    Core::LogF(kComponent, severity, format, args...);
}

[[noreturn]] void Fail(const char *text) { throw Core::Exception("MSGQueue-Control", text); }

sockaddr_in Address(in_addr address, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = address;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return sa;
}

// A TCP socket with address reuse, bound to address:port; -1 when it does
// not bind (errno tells why).
int BoundSocket(in_addr address, int port) {
    Core::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return -1;
    const int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const sockaddr_in sa = Address(address, port);
    if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&sa), sizeof(sa)) != 0) return -1;
    return fd.release();
}

}  // namespace

MSGQueue_Control::MSGQueue_Control(APNSDispatcher *dispatcher) : dispatcher_(dispatcher) {
    listenAddress.s_addr = htonl(INADDR_LOOPBACK);
    const char *configured = cfg ? cfg->Get("control_addr") : nullptr;
    in_addr address{};
    if (configured && *configured && inet_pton(AF_INET, configured, &address) == 1) {
        listenAddress = address;
        if (ntohl(address.s_addr) >> 24 != 127)
            Log(2, "Control port listens on %s: its secret crosses the network in the clear", configured);
    }
    cMSGQueue_Control_Instance = this;
}

MSGQueue_Control::~MSGQueue_Control() {
    if (listenSocket >= 0) close(listenSocket);
    cMSGQueue_Control_Instance = nullptr;
}

bool MSGQueue_Control::CheckPortStatus(int candidate) {
    if (candidate <= 0) return false;
    const int fd = BoundSocket(listenAddress, candidate);
    if (fd < 0) return false;
    close(fd);
    return true;
}

void MSGQueue_Control::DeterminePort() {
    for (int candidate = port; candidate <= kLastPort; ++candidate)
        if (CheckPortStatus(candidate)) {
            port = candidate;
            return;
        }
    Fail("No useable control port found");
}

void MSGQueue_Control::Run() {
    DeterminePort();
    Log(8, "Opening control channel on port %d", port);
    for (;;) {
        listenSocket = BoundSocket(listenAddress, port);
        if (listenSocket >= 0) break;
        if (errno != EADDRINUSE) Fail("Failed to bind control port socket");
        // Taken since it was tried: the next free one.
        ++port;
        DeterminePort();
    }
    if (listen(listenSocket, backlog) != 0) Fail("Failed to put control port socket in listen mode");

    char key[33] = {};
    utils->MakeRandomKey(key, 32);
    secret.assign(key, 32);
    // Clients learn port and secret only from the database: wait out an
    // outage rather than listen unknown.
    for (;;) {
        try {
            Core::ResultPtr(
                db->Query("UPDATE vq60_krv_prefs SET control_port=%d,control_secret='%q'", port, secret.c_str()));
            break;
        } catch (const Core::Exception &e) {
            if (!Core::IsDatabaseError(e) || restart_msgqueue) throw;
            sleep(1);
        }
    }

    const bool closeWhenIdle = cfg && cfg->Get("queue_mysqlclose") && std::string(cfg->Get("queue_mysqlclose")) == "1";
    while (!restart_msgqueue && listenSocket >= 0) {
        if (closeWhenIdle && connections_.empty()) db->TempClose();
        Serve();
    }
    // A last reply (RESTART_MSGQUEUE's) goes out before its connection
    // closes.
    for (auto &c : connections_) c->FlushNow();
    connections_.clear();
    if (listenSocket >= 0) close(listenSocket);
    listenSocket = -1;
}

void MSGQueue_Control::Serve() {
    using Clock = MSGQueue_Control_Connection::Clock;
    std::vector<pollfd> waits;
    waits.push_back({listenSocket, POLLIN, 0});
    Clock::time_point wake = Clock::now() + std::chrono::seconds(1);
    for (const auto &c : connections_) {
        waits.push_back({c->Descriptor(), c->Events(), 0});
        wake = std::min(wake, c->Deadline());
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
    const int ready = poll(waits.data(), waits.size(), static_cast<int>(std::max<long long>(left + 1, 0)));
    if (ready < 0 && errno != EINTR) {
        close(listenSocket);
        listenSocket = -1;
        return;
    }

    // The connections first: a newcomer must not push out one whose line
    // is already here.
    const Clock::time_point now = Clock::now();
    std::vector<std::unique_ptr<MSGQueue_Control_Connection>> kept;
    for (size_t i = 0; i < connections_.size(); ++i) {
        auto &c = connections_[i];
        const short revents = ready > 0 ? waits[i + 1].revents : 0;
        bool open = true;
        try {
            if (revents) open = c->Serve(revents);
        } catch (const Core::Exception &e) {
            // A command that failed (the database, say) ends only its own
            // connection.
            if (!Core::IsDatabaseError(e)) Log(2, "Control port connection ended: %s", e.Text().c_str());
            open = false;
        }
        // Too slow (also one that keeps sending without ever ending a
        // line): closed without a reply.
        if (open && c->Deadline() <= now) open = false;
        if (open)
            kept.push_back(std::move(c));
        else
            c.reset();
        if (restart_msgqueue) break;
    }
    if (restart_msgqueue) {
        // The rest stay for the last flush in Run.
        for (auto &c : connections_)
            if (c) kept.push_back(std::move(c));
    }
    connections_ = std::move(kept);
    if (restart_msgqueue || ready <= 0 || !(waits[0].revents & POLLIN)) return;

    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    const int client = accept4(listenSocket, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
    if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) return;
        close(listenSocket);
        listenSocket = -1;
        return;
    }
    ProcessConnection(client, &peer);
}

void MSGQueue_Control::ProcessConnection(int client, sockaddr_in *) {
    auto connection =
        std::make_unique<MSGQueue_Control_Connection>(client, secret, &connection_.connection(), dispatcher_);
    if (connections_.size() >= kMaxConnections) {
        auto oldest = connections_.end();
        for (auto c = connections_.begin(); c != connections_.end(); ++c)
            if (!(*c)->Authenticated() && (oldest == connections_.end() || (*c)->Opened() < (*oldest)->Opened()))
                oldest = c;
        if (oldest == connections_.end()) return;  // every place is taken by an authenticated client
        connections_.erase(oldest);
    }
    connections_.push_back(std::move(connection));
}

void InstallQueueControl() {
    MSGQueue::SetControlListenerFactory([](QueuePushDispatcher *dispatcher) {
        return std::make_unique<MSGQueue_Control>(dynamic_cast<APNSDispatcher *>(dispatcher));
    });
    MSGQueue::SetPushDispatcherFactory([](const std::string &host, int port, const std::string &certificate,
                                          const std::string &key) -> std::unique_ptr<QueuePushDispatcher> {
        return std::make_unique<APNSDispatcher>(nullptr, host, port, certificate, key);
    });
}

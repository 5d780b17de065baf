// The launcher's main loop: settings, listeners, signals, accepting with
// the limits, reaping, reload and stop.
#include "launcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "exception.h"
#include "globals.h"
#include "launcher_children.h"
#include "launcher_heads.h"
#include "launcher_limits.h"
#include "listen_endpoints.h"
#include "log.h"
#include "mysql_db.h"
#include "run_modes.h"
#include "startup.h"
#include "utils.h"

namespace Core {

namespace {

constexpr int kAcceptsPerWakeUp = 64;
// Seconds for an HTTP request head when `http_timeout` does not say (the
// same default as the HTTP session's).
constexpr int kDefaultHeadTimeout = 30;
// Sessions a child serves in turn, and the seconds an idle child beyond
// the spares waits for its next one.
constexpr int kDefaultMaxUse = 100;
constexpr int kDefaultMaxIdle = 60;

// The signal pipe: handlers write the signal's number, the loop reads it.
int g_signalPipe[2] = {-1, -1};

void OnSignal(int signal) {
    const int saved = errno;
    const char byte = static_cast<char>(signal);
    if (write(g_signalPipe[1], &byte, 1) < 0) {
        // full: the loop has enough to wake up for
    }
    errno = saved;
}

struct Settings {
    std::string services;
    std::vector<ListenEndpoint> endpoints;
    int prefork = 2;
    int maxChildren = SessionLimits::kDefaultMaxChildren;
    int maxUse = kDefaultMaxUse;
    int maxIdle = kDefaultMaxIdle;
    PerAddressLimits maxPerAddress = DefaultPerAddressLimits();
    int headTimeout = kDefaultHeadTimeout;
};

int NumberSetting(int fromCommandLine, const char *key, int fallback, int minimum) {
    if (fromCommandLine >= 0) {
        if (fromCommandLine < minimum) throw Exception("Launcher setting too small", key);
        return fromCommandLine;
    }
    const char *value = cfg->Get(key);
    if (!value || !*value) return fallback;
    char *end = nullptr;
    const long n = strtol(value, &end, 10);
    if (*end || n < minimum || n > 100000)
        throw Exception("Invalid launcher setting", (std::string(key) + "=" + value).c_str());
    return static_cast<int>(n);
}

// The settings of `cfg` and the command line; throws for bad ones (a
// service no protocol of this build registered is unknown).
Settings ReadSettings(const RunFlags &flags) {
    Settings s;
    if (!flags.listenServices.empty()) {
        s.services = flags.listenServices;
    } else {
        const char *configured = cfg->Get("listen");
        if (!configured || !*configured)
            throw Exception("No services to listen on", "give --listen SERVICES or the setting listen");
        s.services = configured;
    }
    s.endpoints = ParseListenEndpoints(s.services);
    s.prefork = NumberSetting(flags.prefork, "listen_prefork", 2, 0);
    s.maxChildren = NumberSetting(flags.maxChildren, "listen_max_children",
                                  SessionLimits::kDefaultMaxChildren, 1);
    s.maxUse = NumberSetting(flags.maxUse, "listen_max_use", kDefaultMaxUse, 1);
    s.maxIdle = NumberSetting(-1, "listen_max_idle", kDefaultMaxIdle, 1);
    if (!flags.maxPerAddress.empty()) {
        s.maxPerAddress = ParsePerAddressLimits(flags.maxPerAddress, "--max-per-address");
    } else if (const char *perAddress = cfg->Get("listen_max_per_address"); perAddress && *perAddress) {
        s.maxPerAddress = ParsePerAddressLimits(perAddress, "listen_max_per_address");
    }
    // As the session reads it: anything but a positive number is the default.
    const char *headTimeout = cfg->Get("http_timeout");
    if (headTimeout && atoi(headTimeout) > 0) s.headTimeout = atoi(headTimeout);
    return s;
}

bool UsesTLS(const std::vector<ListenEndpoint> &endpoints) {
    for (const ListenEndpoint &e : endpoints)
        if (ListenServiceFlags(e.service).ssl) return true;
    return false;
}

// A socket of `family` bound to `endpoint` and listening, or -1 (errno).
int BindListener(const ListenEndpoint &endpoint, int family, bool dualStack) {
    const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1, off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_storage addr{};
    socklen_t len;
    if (family == AF_INET6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, dualStack ? &off : &on, sizeof(int));
        auto &a6 = reinterpret_cast<sockaddr_in6 &>(addr);
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(static_cast<uint16_t>(endpoint.port));
        a6.sin6_addr = in6addr_any;
        if (!dualStack) inet_pton(AF_INET6, endpoint.address.c_str(), &a6.sin6_addr);
        len = sizeof(a6);
    } else {
        auto &a4 = reinterpret_cast<sockaddr_in &>(addr);
        a4.sin_family = AF_INET;
        a4.sin_port = htons(static_cast<uint16_t>(endpoint.port));
        a4.sin_addr.s_addr = htonl(INADDR_ANY);
        if (!endpoint.address.empty()) inet_pton(AF_INET, endpoint.address.c_str(), &a4.sin_addr);
        len = sizeof(a4);
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The listener of `endpoint`: every address is IPv6 any with dual stack,
// or 0.0.0.0 on a host without IPv6.  Throws Core::Exception("Cannot
// listen", ...) when it cannot be bound.
int OpenListener(const ListenEndpoint &endpoint) {
    int fd;
    if (endpoint.address.empty()) {
        fd = BindListener(endpoint, AF_INET6, true);
        if (fd < 0 && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL))
            fd = BindListener(endpoint, AF_INET, false);
    } else {
        fd = BindListener(endpoint, endpoint.address.find(':') == std::string::npos ? AF_INET : AF_INET6,
                          false);
    }
    if (fd < 0) throw Exception("Cannot listen", (endpoint.ToString() + ": " + strerror(errno)).c_str());
    return fd;
}

void CloseDatabase() {
    delete db;
    db = nullptr;
    utils->SetMySQLConnection(nullptr);
}

class Launcher {
public:
    Launcher(const RunModes &modes, const RunFlags &flags, int argc, char **argv)
        : modes_(modes), flags_(flags), argv0_(argv[0]),
          pool_(modes, flags.debug, argc, argv, [this] { CloseInChild(); }) {}

    int Run();

private:
    struct Listener {
        ListenEndpoint endpoint;
        int fd = -1;
    };

    void Start();
    void InstallSignals();
    void CloseInChild();
    void HandleSignals();
    void Reap();
    void Reload();
    void Stop();
    void SetListeners(const std::vector<ListenEndpoint> &endpoints, bool starting);
    bool Waits(ListenService service) const;
    void Accept(const Listener &listener);
    void Hand(int connection, ListenService service, const ClientKey &client);
    void HoldHead(int connection, ListenService service, const ClientKey &client);
    void ServeWholeHeads();
    void DropExpiredHeads();
    void Refill();
    void SessionsEnded(const std::vector<pollfd> &fds, size_t from);

    const RunModes &modes_;
    const RunFlags &flags_;
    char *argv0_;
    Settings settings_;
    std::vector<Listener> listeners_;
    ChildPool pool_;
    SessionLimits limits_;
    WaitingHeads heads_;
    bool stopping_ = false;
    bool sessionsEnded_ = false;
    // Configurations replaced by a reload stay allocated: values handed out
    // by Get() stay valid for the life of the process.
    std::vector<std::unique_ptr<Config>> retiredConfigs_;
};

void Launcher::Start() {
    settings_ = ReadSettings(flags_);
    limits_.Set(settings_.maxChildren, settings_.maxPerAddress);
    pool_.SetMaxUse(settings_.maxUse);
    // The TLS context, once for every child; a service with implicit TLS
    // cannot start without it, STARTTLS sessions try their own.
    char message[64] = "";
    if ((utils->TLSAvailable() || UsesTLS(settings_.endpoints)) && !utils->PrepareServerTLS(message)) {
        if (UsesTLS(settings_.endpoints)) throw Exception("TLS", message);
        LauncherLog(4, "TLS: %s", message);
    }
    SetListeners(settings_.endpoints, true);
    // From here on the launcher holds no database connection: every child
    // opens its own, none inherits one.
    CloseDatabase();
    InstallSignals();
    std::string names;
    for (const Listener &l : listeners_) names += (names.empty() ? "" : ",") + l.endpoint.ToString();
    LauncherLog(1, "Launcher %d listens: %s", static_cast<int>(getpid()), names.c_str());
    Refill();
}

void Launcher::InstallSignals() {
    if (pipe2(g_signalPipe, O_NONBLOCK | O_CLOEXEC) != 0)
        throw Exception("Launcher", "cannot create the signal pipe");
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    for (int sig : {SIGCHLD, SIGHUP, SIGTERM, SIGINT}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void Launcher::CloseInChild() {
    for (Listener &l : listeners_) close(l.fd);
    listeners_.clear();
    heads_.CloseAll();
    close(g_signalPipe[0]);
    close(g_signalPipe[1]);
}

// Opens what is new in `endpoints`, closes what is no longer there.  A
// listener that cannot be opened stops the start (`starting`), or else is
// logged and left out.
void Launcher::SetListeners(const std::vector<ListenEndpoint> &endpoints, bool starting) {
    std::vector<Listener> kept;
    for (Listener &l : listeners_) {
        bool stays = false;
        for (const ListenEndpoint &e : endpoints) stays |= e == l.endpoint;
        if (stays) {
            kept.push_back(l);
        } else {
            close(l.fd);
            LauncherLog(1, "Launcher closed %s", l.endpoint.ToString().c_str());
        }
    }
    for (const ListenEndpoint &e : endpoints) {
        bool open = false;
        for (const Listener &l : kept) open |= e == l.endpoint;
        if (open) continue;
        try {
            kept.push_back({e, OpenListener(e)});
        } catch (const Exception &error) {
            if (starting) throw;
            LauncherLog(4, "%s: %s", error.Title().c_str(), error.Detail().c_str());
        }
    }
    listeners_ = std::move(kept);
}

// Spares up to `listen_prefork` per service; idle children beyond them
// end after `listen_max_idle`.
void Launcher::Refill() {
    if (stopping_) return;
    bool seen[kMaxListenServices] = {};
    for (const Listener &l : listeners_) {
        const int i = static_cast<int>(l.endpoint.service);
        if (seen[i]) continue;
        seen[i] = true;
        pool_.RetireLongIdle(l.endpoint.service, settings_.prefork, settings_.maxIdle);
        pool_.Refill(l.endpoint.service, settings_.prefork);
    }
}

// The children whose session ended: their sessions no longer count.
void Launcher::SessionsEnded(const std::vector<pollfd> &fds, size_t from) {
    for (size_t i = from; i < fds.size(); ++i) {
        ChildPool::Child ended;
        if (pool_.SessionEnded(fds[i], ended)) limits_.End(ended.service, ended.client);
    }
}

// No connection of `service` is taken now: its clients wait in the
// backlog.
bool Launcher::Waits(ListenService service) const {
    if (ListenServiceHoldsHead(service)) return !heads_.CanHoldMore();
    return limits_.ServiceFull(service);
}

void Launcher::Accept(const Listener &listener) {
    const ListenService service = listener.endpoint.service;
    for (int n = 0; n < kAcceptsPerWakeUp && !Waits(service); ++n) {
        sockaddr_storage addr{};
        socklen_t len = sizeof(addr);
        const int connection =
            accept4(listener.fd, reinterpret_cast<sockaddr *>(&addr), &len, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EMFILE || errno == ENFILE)
                LauncherLog(4, "%s: cannot accept: %s", ListenServiceName(service), strerror(errno));
            return;
        }
        const ClientKey client = ClientKeyOf(addr);
        if (limits_.AddressFull(service, client)) {
            const char *refusal = ListenServiceRefusal(service);
            if (*refusal && send(connection, refusal, strlen(refusal), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
                // the client is gone already
            }
            close(connection);
            LauncherLog(2, "%s: too many connections from %s, refused", ListenServiceName(service),
                        ClientKeyText(client).c_str());
            continue;
        }
        if (ListenServiceHoldsHead(service))
            HoldHead(connection, service, client);
        else
            Hand(connection, service, client);
    }
}

// `connection` to a child (closed here).
void Launcher::Hand(int connection, ListenService service, const ClientKey &client) {
    if (pool_.Serve(service, connection, client) > 0) limits_.Begin(service, client);
    close(connection);
}

// An HTTP client speaks first: its connection waits here, and takes no
// child, until its request head is whole.
void Launcher::HoldHead(int connection, ListenService service, const ClientKey &client) {
    WaitingHeads::Head oldest;
    if (heads_.TakeOldestIfFull(oldest)) {
        close(oldest.fd);
        limits_.EndWaiting(oldest.service, oldest.client);
        LauncherLog(2, "%s: too many request heads waiting, the oldest (from %s) closed",
                    ListenServiceName(oldest.service), ClientKeyText(oldest.client).c_str());
    }
    limits_.BeginWaiting(service, client);
    heads_.Add(connection, service, client, settings_.headTimeout);
}

void Launcher::ServeWholeHeads() {
    WaitingHeads::Head head;
    while (heads_.TakeWhole([this](ListenService s) { return !limits_.ServiceFull(s); }, head)) {
        limits_.EndWaiting(head.service, head.client);
        Hand(head.fd, head.service, head.client);
    }
}

void Launcher::DropExpiredHeads() {
    for (const WaitingHeads::Head &head : heads_.TakeExpired()) {
        close(head.fd);
        limits_.EndWaiting(head.service, head.client);
        if (!head.failed)
            LauncherLog(1, "%s: request head from %s not complete within %d s, closed",
                        ListenServiceName(head.service), ClientKeyText(head.client).c_str(),
                        settings_.headTimeout);
    }
}

void Launcher::Reap() {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        ChildPool::Child ended;
        if (!pool_.TakeEnded(pid, ended)) continue;
        if (ended.busy) limits_.End(ended.service, ended.client);
        if (WIFSIGNALED(status))
            LauncherLog(2, "%s: process %d ended by signal %d (%s)", ListenServiceName(ended.service),
                        static_cast<int>(pid), WTERMSIG(status), strsignal(WTERMSIG(status)));
        else if (WIFEXITED(status) && WEXITSTATUS(status) == 255)  // the crash handler's exit
            LauncherLog(2, "%s: process %d crashed (report in crash_log)", ListenServiceName(ended.service),
                        static_cast<int>(pid));
    }
}

void Launcher::Reload() {
    LauncherLog(1, "Launcher reloads its configuration");
    Config *old = cfg;
    try {
        std::unique_ptr<Config> fresh(new Config(argv0_));
        fresh->CheckRequiredValues();
        cfg = fresh.get();
        ConnectDatabase();
        cfg->ReadDBConfig();
        cfg->CheckDBRequiredValues();
        CloseDatabase();
        Settings settings = ReadSettings(flags_);
        retiredConfigs_.emplace_back(old);
        fresh.release();
        settings_ = std::move(settings);
    } catch (const Exception &e) {
        CloseDatabase();
        cfg = old;
        LauncherLog(4, "Reload failed, the old configuration stays: %s%s%s", e.Title().c_str(),
                    e.Title().empty() ? "" : ": ", e.Detail().c_str());
        return;
    }
    if (fpKRVLog) fclose(fpKRVLog);
    OpenLogFile();
    char message[64] = "";
    if ((utils->TLSAvailable() || UsesTLS(settings_.endpoints)) && !utils->PrepareServerTLS(message))
        LauncherLog(4, "Reload: the TLS files cannot be used, the old ones stay: %s", message);
    limits_.Set(settings_.maxChildren, settings_.maxPerAddress);
    pool_.SetMaxUse(settings_.maxUse);
    SetListeners(settings_.endpoints, false);
    pool_.RetireIdle();
    LauncherLog(1, "Launcher reloaded its configuration");
}

void Launcher::Stop() {
    if (stopping_) {
        if (!sessionsEnded_) LauncherLog(1, "Launcher ends the running sessions");
        sessionsEnded_ = true;
        pool_.SignalBusy(SIGTERM);
        return;
    }
    stopping_ = true;
    for (Listener &l : listeners_) close(l.fd);
    listeners_.clear();
    for (const WaitingHeads::Head &head : heads_.TakeAll()) {  // no session yet
        close(head.fd);
        limits_.EndWaiting(head.service, head.client);
    }
    pool_.RetireIdle();
    LauncherLog(1, "Launcher stops: no new connections, running sessions finish");
}

void Launcher::HandleSignals() {
    char signals[64];
    ssize_t n;
    bool child = false, hangup = false;
    while ((n = read(g_signalPipe[0], signals, sizeof(signals))) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            child |= signals[i] == SIGCHLD;
            hangup |= signals[i] == SIGHUP;
            if (signals[i] == SIGTERM || signals[i] == SIGINT) Stop();
        }
    }
    if (child) Reap();
    if (hangup && !stopping_) Reload();
}

int Launcher::Run() {
    Start();
    std::vector<pollfd> fds;
    while (!(stopping_ && pool_.Empty())) {
        fds.clear();
        fds.push_back({g_signalPipe[0], POLLIN, 0});
        for (const Listener &l : listeners_) {
            if (Waits(l.endpoint.service)) continue;  // waits in the backlog
            fds.push_back({l.fd, POLLIN, 0});
        }
        const size_t heads = fds.size();
        heads_.AppendPollFds(fds);
        const size_t children = fds.size();
        pool_.AppendPollFds(fds);
        int timeout = heads_.MillisecondsToDeadline();
        const int idleEnd = stopping_ ? -1 : pool_.MillisecondsToIdleEnd(settings_.prefork, settings_.maxIdle);
        if (idleEnd >= 0 && (timeout < 0 || idleEnd < timeout)) timeout = idleEnd;
        if (poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            throw Exception("Launcher", strerror(errno));
        }
        // Sessions that ended free their places before anything is accepted
        // (and before a reaped child's channel could be taken by a new one).
        SessionsEnded(fds, children);
        if (fds[0].revents) HandleSignals();
        // (HandleSignals may have changed the listeners and dropped the
        // heads: both are looked up by descriptor, and a new listener that
        // is not ready just accepts none.)
        for (size_t i = heads; i < children && !stopping_; ++i) heads_.Update(fds[i]);
        for (size_t i = 1; i < heads && !stopping_; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            for (const Listener &l : listeners_)
                if (l.fd == fds[i].fd) Accept(l);
        }
        DropExpiredHeads();
        ServeWholeHeads();
        Refill();
    }
    LauncherLog(1, "Launcher ended");
    ShutDown();
    return 0;
}

}  // namespace

void LauncherLog(int severity, const char *format, ...) {
    const char *level = cfg ? cfg->Get("loglevel") : nullptr;
    const int mask = level ? static_cast<int>(strtol(level, nullptr, 10)) : 7;
    if ((severity & mask) == 0) return;
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    const time_t now = time(nullptr);
    char timeText[32] = "";
    ctime_r(&now, timeText);
    timeText[24] = '\0';
    const std::string line = std::string("[") + timeText + "] - Core - " + std::to_string(severity) +
                             " - #" + std::to_string(getpid()) + " - " + EscapeLogText(text) + "\n";
    if (fpKRVLog) {
        fwrite(line.data(), 1, line.size(), fpKRVLog);
        fflush(fpKRVLog);
        return;
    }
    syslog(LOG_MAIL | (severity >= 4 ? LOG_ERR : LOG_NOTICE), "%s", line.c_str());
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
}

int RunLauncher(const RunModes &modes, const RunFlags &flags, int argc, char **argv) {
    Launcher launcher(modes, flags, argc, argv);
    return launcher.Run();
}

}  // namespace Core

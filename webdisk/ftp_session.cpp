// The FTP session: construction and teardown, the failban check at
// connect, the command loop with its per-line alarm (`ftp_timeout`), and
// signal handling.  The commands are dispatched by the table in
// ftp_command_table.cpp.
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/peer.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "ftp.h"

FTP *cFTP_Instance = nullptr;

namespace {

// Longest command line, line end included; a longer one is refused whole.
constexpr size_t kLineLimit = 511;
constexpr int kComponent = 9;

}  // namespace

void FTP_SignalHandler(int signal) {
    if (cFTP_Instance) cFTP_Instance->OnSignal(signal);
    // Ends the pending read of the command loop.
    close(0);
}

void FTP::OnSignal(int signal) {
    if (signal == SIGALRM)
        timeout_ = true;
    else
        quit_ = true;
}

FTP::FTP() {
    const char *peer = utils->GetPeerAddress(false);
    peer_ = peer ? peer : "(unknown)";
    peerKnown_ = Core::GetPeerIPAddress(peerAddress_);
    cFTP_Instance = this;
    Log(1, "Connected");
}

FTP::~FTP() {
    try {
        Log(1, "Disconnected");
    } catch (...) {
        // the database may be gone; the session is over anyway
    }
    cFTP_Instance = nullptr;
}

void FTP::Log(int severity, const char *format, ...) {
    const std::string prefix = "[" + peer_ + "] ";
    va_list args;
    va_start(args, format);
    Core::LogV(kComponent, severity, prefix.c_str(), format, args);
    va_end(args);
}

void FTP::Run() {
    const char *timeout = cfg->Get("ftp_timeout");
    timeoutSeconds_ = timeout ? atoi(timeout) : 0;

    struct sigaction sa {};
    sa.sa_handler = FTP_SignalHandler;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGALRM, SIGHUP, SIGUSR1}) sigaction(sig, &sa, nullptr);
    // A client that is gone shows as a failed write, not as the end of the
    // process: the session still logs its end.
    signal(SIGPIPE, SIG_IGN);

    if (peerKnown_ && utils->Failban_IsBanned(peerAddress_, Core::kFailbanPOP3)) {
        banned_ = true;
        my_printf("421 IP temporarily banned because of too many failed login attempts\r\n");
        Log(1, "Closing connection (IP banned)");
        my_fflush(stdout);
        return;
    }

    if (timeoutSeconds_ > 0) alarm(static_cast<unsigned>(timeoutSeconds_));
    my_printf("220 %s\r\n", cfg->Get("ftpgreeting"));

    std::string line;
    while (!banned_) {
        const LineRead read = ReadBoundedLine(line, kLineLimit);
        if (read == LineRead::Closed) break;
        alarm(0);
        if (read == LineRead::TooLong) {
            // Nothing of the line is logged or echoed: it may be a password.
            Log(1, "Line too long");
            my_printf("500 Line too long\r\n");
        } else if (!ProcessLine(line.data())) {
            break;
        }
        if (timeoutSeconds_ > 0) alarm(static_cast<unsigned>(timeoutSeconds_));
    }
    alarm(0);

    if (timeout_) {
        Log(1, "Closing connection due to timeout");
        my_printf("421 Timeout (%ds)\r\n", timeoutSeconds_);
    } else if (quit_) {
        Log(1, "Closing connection due to set quit flag");
        my_printf("421 Closing connection\r\n");
    } else if (banned_) {
        Log(1, "Closing connection (IP still banned)");
    }
    my_fflush(stdout);
}

namespace Core {

std::unique_ptr<SessionServer> CreateFTPServer() { return std::make_unique<FTP>(); }

}  // namespace Core

// The FTP session: construction and teardown, the failban check at
// connect, the command loop with its per-line time limit (`ftp_timeout`),
// and the end on a stop request.  The commands are dispatched by the table in
// ftp_command_table.cpp.
#include <signal.h>

#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/peer.h"
#include "core/session_io.h"
#include "core/session_stop.h"
#include "core/utils.h"
#include "ftp.h"

namespace {

// Longest command line, line end included; a longer one is refused whole.
constexpr size_t kLineLimit = 511;
constexpr int kComponent = 9;

}  // namespace

// SIGINT, SIGTERM, SIGHUP and SIGUSR1: the session ends at its next wait
// for the client (at once when it waits).
void FTP_SignalHandler(int) { Core::RequestStop(); }

FTP::FTP() {
    const char *peer = utils->GetPeerAddress(false);
    peer_ = peer ? peer : "(unknown)";
    peerKnown_ = Core::GetPeerIPAddress(peerAddress_);
    Log(1, "Connected");
}

FTP::~FTP() {
    try {
        Log(1, "Disconnected");
    } catch (...) {
        // the database may be gone; the session is over anyway
    }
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

    Core::InstallStopHandlers(FTP_SignalHandler);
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

    // Each command line must arrive within the timeout; a reply the
    // client does not take fails after as long.
    Core::Stream &client = ServerStream();
    const int timeoutMs = timeoutSeconds_ > 0 ? timeoutSeconds_ * 1000 : 0;
    client.SetIdleLimit(timeoutMs);
    my_printf("220 %s\r\n", cfg->Get("ftpgreeting"));

    std::string line;
    while (!banned_) {
        client.SetDeadline(timeoutMs);
        const LineRead read = ReadBoundedLine(line, kLineLimit);
        client.ClearDeadline();
        if (read == LineRead::Closed) break;
        if (read == LineRead::TooLong) {
            // Nothing of the line is logged or echoed: it may be a password.
            Log(1, "Line too long");
            my_printf("500 Line too long\r\n");
        } else if (!ProcessLine(line.data())) {
            break;
        }
    }
    timeout_ = client.EndReason() == Core::StreamEnd::TimedOut;
    quit_ = client.EndReason() == Core::StreamEnd::Stopped;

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

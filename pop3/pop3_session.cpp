// The POP3 session: construction and teardown, the command loop with its
// per-line time limit, and the end on a stop request.  The commands are
// dispatched by the table in pop3_command_table.cpp.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/mysql_db.h"
#include "core/peer.h"
#include "core/plugin_manager.h"
#include "core/session_io.h"
#include "core/session_stop.h"
#include "core/utils.h"
#include "pop3.h"
#include "store/mail_store.h"
#include "store/mailbox_notice.h"

namespace {

// Longest command line, line end included; a longer one is refused whole.
constexpr size_t kLineLimit = 511;
constexpr int kComponent = 2;

}  // namespace

// SIGINT, SIGTERM, SIGHUP and SIGUSR1: the session ends at its next wait
// for the client (at once when it waits).
void POP3_SignalHandler(int) { Core::RequestStop(); }

POP3::POP3() {
    const char *peer = utils->GetPeerAddress(false);
    peer_ = peer ? peer : "(unknown)";
    peerKnown_ = Core::GetPeerIPAddress(peerAddress_);
    Log(1, "Connected");
}

POP3::~POP3() {
    if (userId_ > 0 && PluginMgr) PluginMgr->OnSessionEnd();
    try {
        Log(1, "Disconnected (deleted: %d / fetched: %d / partialy fetched: %d)", deletedCount_,
            fetched_, partiallyFetched_);
    } catch (...) {
        // the database may be gone; the session is over anyway
    }
    for (POP3Msg *m : messages_) free(m);
    messages_.clear();
    mailbox_.reset();
}

void POP3::Log(int severity, const char *format, ...) {
    const std::string prefix = "[" + peer_ + "] ";
    va_list args;
    va_start(args, format);
    Core::LogV(kComponent, severity, prefix.c_str(), format, args);
    va_end(args);
}

void POP3::Run() {
    const char *timeout = cfg->Get("pop3_timeout");
    timeoutSeconds_ = timeout ? atoi(timeout) : 0;

    Core::InstallStopHandlers(POP3_SignalHandler);
    // A client that is gone shows as a failed write, not as the end of the
    // process: the session still logs and counts what it sent.
    signal(SIGPIPE, SIG_IGN);

    if (peerKnown_ && utils->Failban_IsBanned(peerAddress_, Core::kFailbanPOP3)) {
        stop_ = true;
        my_printf("-ERR IP temporarily banned because of too many failed login attempts\r\n");
        Log(1, "Closing connection (IP banned)");
        return;
    }

    // Each command line must arrive within the timeout; a reply the
    // client does not take fails after as long.
    Core::Stream &client = ServerStream();
    const int timeoutMs = timeoutSeconds_ > 0 ? timeoutSeconds_ * 1000 : 0;
    client.SetIdleLimit(timeoutMs);
    my_printf("+OK %s\r\n", cfg->Get("pop3greeting"));

    std::string line;
    while (!stop_ && !lost_) {
        client.SetDeadline(timeoutMs);
        const LineRead read = ReadBoundedLine(line, kLineLimit);
        client.ClearDeadline();
        if (read == LineRead::Closed) break;
        if (read == LineRead::TooLong) {
            // Nothing of the line is logged or echoed: it may be a password.
            Log(1, "Line too long");
            my_printf("-ERR Line too long\r\n");
        } else if (!ProcessLine(line.data())) {
            break;
        }
    }
    timeout_ = client.EndReason() == Core::StreamEnd::TimedOut;
    quit_ = client.EndReason() == Core::StreamEnd::Stopped;

    if (timeout_) {
        Log(1, "Closing connection due to timeout");
        my_printf("-ERR Timeout (%ds)\r\n", timeoutSeconds_);
    } else if (quit_) {
        Log(1, "Closing connection due to set quit flag");
        my_printf("-ERR Closing connection\r\n");
    } else if (stop_) {
        Log(1, "Closing connection (IP still banned)");
    }
    my_fflush(stdout);
}

POP3Msg *POP3::Message(int number) {
    if (number < 1 || number > static_cast<int>(messages_.size())) return nullptr;
    POP3Msg *m = messages_[static_cast<size_t>(number - 1)];
    return m->deleted ? nullptr : m;
}

namespace Core {

std::unique_ptr<SessionServer> CreatePOP3Server() { return std::make_unique<POP3>(); }

}  // namespace Core

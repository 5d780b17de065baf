// The POP3 session: construction and teardown, the command loop with its
// per-line alarm, and signal handling.  The commands are dispatched by the
// table in pop3_command_table.cpp.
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
#include "core/utils.h"
#include "pop3.h"
#include "store/mail_index.h"
#include "store/mailbox_notice.h"

POP3 *cPOP3_Instance = nullptr;

namespace {

// Longest command line, line end included; a longer one is refused whole.
constexpr size_t kLineLimit = 511;
constexpr int kComponent = 2;

}  // namespace

void POP3_SignalHandler(int signal) {
    if (cPOP3_Instance) cPOP3_Instance->OnSignal(signal);
    // Ends the pending read of the command loop.
    close(0);
}

void POP3::OnSignal(int signal) {
    if (signal == SIGALRM)
        timeout_ = true;
    else
        quit_ = true;
}

POP3::POP3() {
    const char *peer = utils->GetPeerAddress(false);
    peer_ = peer ? peer : "(unknown)";
    peerKnown_ = Core::GetPeerIPAddress(peerAddress_);
    cPOP3_Instance = this;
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
    cPOP3_Instance = nullptr;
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

    struct sigaction sa {};
    sa.sa_handler = POP3_SignalHandler;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGALRM, SIGHUP, SIGUSR1}) sigaction(sig, &sa, nullptr);
    // A client that is gone shows as a failed write, not as the end of the
    // process: the session still logs and counts what it sent.
    signal(SIGPIPE, SIG_IGN);

    if (peerKnown_ && utils->Failban_IsBanned(peerAddress_, Core::kFailbanPOP3)) {
        stop_ = true;
        my_printf("-ERR IP temporarily banned because of too many failed login attempts\r\n");
        Log(1, "Closing connection (IP banned)");
        return;
    }

    if (timeoutSeconds_ > 0) alarm(static_cast<unsigned>(timeoutSeconds_));
    my_printf("+OK %s\r\n", cfg->Get("pop3greeting"));

    std::string line;
    while (!stop_ && !lost_) {
        const LineRead read = ReadBoundedLine(line, kLineLimit);
        if (read == LineRead::Closed) break;
        alarm(0);
        if (read == LineRead::TooLong) {
            // Nothing of the line is logged or echoed: it may be a password.
            Log(1, "Line too long");
            my_printf("-ERR Line too long\r\n");
        } else if (!ProcessLine(line.data())) {
            break;
        }
        if (timeoutSeconds_ > 0) alarm(static_cast<unsigned>(timeoutSeconds_));
    }
    alarm(0);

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

void POP3::IncGeneration(int a, int b) {
    if (userId_ <= 0) return;
    db->Query("UPDATE `vq60_users` SET `mailbox_generation`=`mailbox_generation`+%d,"
              "`mailbox_structure_generation`=`mailbox_structure_generation`+%d WHERE `id`='%d'",
              a, b, userId_);
    Core::NotifyMailboxChange(userId_);
}

POP3Msg *POP3::Message(int number) {
    if (number < 1 || number > static_cast<int>(messages_.size())) return nullptr;
    POP3Msg *m = messages_[static_cast<size_t>(number - 1)];
    return m->deleted ? nullptr : m;
}

namespace Core {

std::unique_ptr<SessionServer> CreatePOP3Server() { return std::make_unique<POP3>(); }

}  // namespace Core

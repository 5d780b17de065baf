// The SMTP session: construction and teardown, the greeting and its delay,
// the command loop with its per-line time limit, the error accounting, the
// end on a stop request, and the sending statistics at the end.  The commands are dispatched by
// the table in smtp_command_table.cpp.
#include <strings.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/ipaddress.h"
#include "core/mysql_db.h"
#include "core/plugin_manager.h"
#include "core/session_io.h"
#include "core/session_stop.h"
#include "core/tokenizer.h"
#include "core/utils.h"
#include "smtp.h"
#include "version.h"

using Core::ConfigInt;
using Core::ConfigOn;

namespace {

constexpr int kComponent = 16;

bool IsAuthCommand(const std::string &line) {
    return Core::Tokenize(line, SMTP::kVerbLimit).verb == "AUTH";
}

// One command line.  Only AUTH may use the longer bound of RFC 4954; any
// other line over the command limit is refused whole like a line over that
// bound, so that nothing hidden behind the limit runs as a command.
LineRead ReadCommandLine(std::string &line) {
    const LineRead read = ReadBoundedLine(line, SMTP::kAuthLineLimit);
    if (read == LineRead::Complete && line.size() > SMTP::kCommandLineLimit && !IsAuthCommand(line)) {
        line.clear();
        return LineRead::TooLong;
    }
    return read;
}

}  // namespace

// SIGINT, SIGTERM, SIGHUP and SIGUSR1: the session ends at its next wait
// for the client (at once when it waits).
void SMTP_SignalHandler(int) { Core::RequestStop(); }

SMTP::SMTP(bool submission) : submission_(submission) {
    logMask_ = ConfigInt("loglevel");
    recipientLimit_ = ConfigInt("smtp_recipient_limit");
    sizeLimit_ = ConfigInt("smtp_size_limit");

    const char *logged = utils->GetPeerAddress(false);
    peer_ = logged ? logged : "(unknown)";
    const char *real = utils->GetPeerAddress(true);
    realPeer_ = real ? real : "(unknown)";

    if (ConfigOn("smtp_reversedns") && real) {
        bool resolved = false;
        const char *host = utils->GetHostByAddr(realPeer_.c_str(), &resolved);
        peerHost_ = host ? host : realPeer_;
        reverseDNS_ = resolved;
    } else {
        peerHost_ = realPeer_;
    }

    ClassifyPeer();
    Log(1, "Connected");
}

SMTP::~SMTP() {
    if (pluginLogin_ && PluginMgr) PluginMgr->OnSessionEnd();
    try {
        Log(1, "Disconnected (inbound: %d / outbound: %d)", inboundCount_, outboundCount_);
    } catch (...) {
        // the database may be gone; the session is over anyway
    }
}

void SMTP::VLog(bool tagged, int severity, const char *format, va_list args) {
    if ((severity & logMask_) == 0) return;
    // The program's own formatting, so that queue IDs read as in the
    // queue daemon's lines.
    const std::string prefix = "[" + peer_ + "] ";
    Core::LogV(kComponent, severity, tagged ? prefix.c_str() : nullptr, format, args);
}

void SMTP::Log(int severity, const char *format, ...) {
    va_list args;
    va_start(args, format);
    VLog(true, severity, format, args);
    va_end(args);
}

void SMTP::LogPlain(int severity, const char *format, ...) {
    va_list args;
    va_start(args, format);
    VLog(false, severity, format, args);
    va_end(args);
}

void SMTP::Run() {
    Core::InstallStopHandlers(SMTP_SignalHandler);
    Core::Stream &client = ServerStream();
    // The failban decision is made on the real address, whatever the log
    // shows of it.
    Core::IPAddress address(realPeer_);
    if (realPeer_ != "(unknown)" && utils->Failban_IsBanned(address, Core::kFailbanSMTPAuth | Core::kFailbanSMTPRecipient)) {
        banned_ = true;
        my_printf("554 5.7.1 IP temporarily banned because of too many failed login attempts\r\n");
        Log(1, "Closing connection (IP banned)");
        return;
    }
    if (classification_ == PEER_REJECTED) {
        Log(1, "Connection rejected due to peer classification");
        my_printf("554 5.7.1 Connection rejected\r\n");
        return;
    }
    if (ConfigOn("grey_enabled")) Greylist();

    int greetingDelay = ConfigInt("smtp_greeting_delay");
    if (greetingDelay > 0 && !Trusted() && !submission_) {
        if (client.WaitReadable(greetingDelay * 1000) && client.EndReason() != Core::StreamEnd::Stopped) {
            Log(1, "Delay synchronization error, connection rejected");
            my_printf("554 5.5.1 Synchronization error\r\n");
            return;
        }
    }

    const int delay = ConfigInt("smtp_error_delay");
    const int softLimit = ConfigInt("smtp_error_softlimit");
    const int timeout = ConfigInt("smtp_timeout");
    // Each command line, and each line of a message, must arrive within
    // the timeout; a reply the client does not take fails after as long.
    const int timeoutMs = timeout > 0 ? timeout * 1000 : 0;
    client.SetIdleLimit(timeoutMs);

    std::string tag = Trusted() ? std::string(" [KRV-") + KORVANE_VERSION + "]" : "";
    my_printf("220 %s %s%s\r\n", cfg->Get("vqmta_host"), cfg->Get("smtpgreeting"), tag.c_str());
    my_fflush(stdout);

    std::string line;
    while (!banned_ && state_ != CLOSING) {
        const bool inData = state_ == IN_DATA;
        client.SetDeadline(timeoutMs);
        const LineRead read = !inData ? ReadCommandLine(line)
                              : ReadLinePiece(line, SMTPDataReader::kPieceLimit) ? LineRead::Complete
                                                                     : LineRead::Closed;
        client.ClearDeadline();
        if (read == LineRead::Closed) break;
        if (!inData) {
            if (delay > 0 && softLimit > 0 && errorCount_ > softLimit && !Trusted())
                utils->MilliSleep(static_cast<unsigned>(delay) * 1000);
        }
        bool goOn = true;
        if (read == LineRead::TooLong)
            Error(500, "5.5.2 Line too long");
        else
            goOn = ProcessLine(line);
        // The reply leaves with the next read that finds no pipelined
        // command waiting (the server stream flushes before it waits).
        if (!goOn) break;
    }
    timeout_ = client.EndReason() == Core::StreamEnd::TimedOut;
    quit_ = client.EndReason() == Core::StreamEnd::Stopped;

    if (timeout_) {
        Log(1, "Closing connection due to timeout");
        my_printf("421 4.4.2 %s Closing connection due to timeout (%ds)\r\n", cfg->Get("vqmta_host"), timeout);
    } else if (quit_) {
        Log(1, "Closing connection due to set quit flag");
        my_printf("421 4.3.2 %s Closing connection\r\n", cfg->Get("vqmta_host"));
    } else if (banned_) {
        Log(1, "Closing connection (IP still banned)");
    }
    my_fflush(stdout);
    UpdateSendingStatistics();
}

void SMTP::UpdateSendingStatistics() {
    unsigned n = inboundCount_ + outboundCount_;
    if (!authenticated_ || n == 0 || userId_ <= 0) return;
    if (todayCounterCurrent_) {
        db->Query("UPDATE `vq60_users` SET `today_sent`=`today_sent`+%d,`sent_mails`=`sent_mails`+%d,"
                  "`mta_sentmails`=`mta_sentmails`+%d WHERE `id`='%d'",
                  static_cast<int>(n), static_cast<int>(n), static_cast<int>(n), userId_);
        return;
    }
    char key[16];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(key, sizeof(key), "%d%m%y", &local);
    db->Query("UPDATE `vq60_users` SET `today_sent`=%d,`today_key`='%s',`sent_mails`=`sent_mails`+%d,"
              "`mta_sentmails`=`mta_sentmails`+%d WHERE `id`='%d'",
              static_cast<int>(n), key, static_cast<int>(n), static_cast<int>(n), userId_);
}

void SMTP::Error(int code, const char *text) {
    const int hardLimit = ConfigInt("smtp_error_hardlimit");
    const int delay = ConfigInt("smtp_error_delay");
    Log(1, "Error: %d %s", code, text);
    ++errorCount_;
    if (delay > 0 && !Trusted()) utils->MilliSleep(static_cast<unsigned>(delay) * 1000);
    if (hardLimit > 0 && errorCount_ > hardLimit && !Trusted()) {
        Log(1, "Error hard limit exceeded, closing connection");
        my_printf("554 5.7.0 Too many erroneous commands, closing connection\r\n");
        state_ = CLOSING;
        return;
    }
    my_printf("%03d %s\r\n", code, text);
}

namespace Core {

std::unique_ptr<SessionServer> CreateSMTPServer(bool submission) {
    return std::make_unique<SMTP>(submission);
}

}  // namespace Core

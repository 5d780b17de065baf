// The IMAP session: construction and teardown, the command loop with its
// time limits, and the end on a stop request.
//
// Between commands, 2 seconds after each command an idle database
// connection is closed (with `imap_mysqlclose`; the next statement opens
// it again), and `imap_timeout` seconds after that an idle session ends
// with "* BYE Timeout".  A command has `imap_timeout` seconds from the
// arrival of its line, renewed while bytes move to or from the client
// (the deadline of the session stream): a client that stalls inside it (in
// a literal, in an AUTHENTICATE exchange, in IDLE) ends the session the
// same way, while a large APPEND or FETCH over a slow link goes on as long
// as it makes progress.  A command still writing a little after its
// deadline (stuck on a client that reads nothing) loses its output.
//
// A command line is at most 8191 bytes with its line end; a longer one is
// read to its end and dropped whole with "<tag> BAD Line too long" ("* BAD
// Line too long" when no tag can be read from it), so that no part of it
// can run as a command of its own.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "core/config.h"
#include "core/exception.h"
#include "core/globals.h"
#include "core/ipaddress.h"
#include "core/log.h"
#include "core/mysql_db.h"
#include "core/peer.h"
#include "core/plugin_manager.h"
#include "core/session_io.h"
#include "core/session_stop.h"
#include "core/utils.h"
#include "imap.h"
#include "store/lodestore_client.h"
#include "store/mail_store.h"

time_t g_lastIMAPCommand = 0;
int g_imapTimeout = 0;
bool g_imapMySQLClose = false;
char _szIMAPFolderName_SENT[128] = "Sent";
char _szIMAPFolderName_SPAM[128] = "Spam";
char _szIMAPFolderName_DRAFTS[128] = "Drafts";
char _szIMAPFolderName_TRASH[128] = "Trash";

namespace {

constexpr int kComponent = 4;
// The longest command line, line end included.
constexpr size_t kLineLimit = 8191;
// Idle this long after a command, the session closes its database
// connection.
constexpr int kIdleCloseSeconds = 2;
// A command past its deadline keeps its output this much longer.
constexpr int kOutputGraceSeconds = 2;

// An optional setting: its value, or null when it is not there.
const char *Setting(const char *key) {
    try {
        return cfg->Get(key);
    } catch (const Core::Exception &) {
        return nullptr;
    }
}

// Replaces a system folder name with its configured value when that fits.
void ConfigureFolderName(char (&name)[128], const char *key) {
    const char *value = Setting(key);
    if (value && strlen(value) < sizeof(name)) {
        strncpy(name, value, sizeof(name) - 1);
        name[sizeof(name) - 1] = '\0';
    }
}

// The deadline of one command, `imap_timeout` seconds from the arrival of
// its line and renewed while bytes move (none with a timeout of 0 or
// less), cleared when the command is over, however it ends.
class CommandDeadline {
public:
    explicit CommandDeadline(Core::Stream &client) : client_(client) {
        client_.SetDeadline(g_imapTimeout > 0 ? g_imapTimeout * 1000 : 0, true);
    }
    ~CommandDeadline() { client_.ClearDeadline(); }
    CommandDeadline(const CommandDeadline &) = delete;
    CommandDeadline &operator=(const CommandDeadline &) = delete;

private:
    Core::Stream &client_;
};

// Waits for the next command: after kIdleCloseSeconds without one the
// idle database connection may go, and the line must be in by the
// timeout after that (by kIdleCloseSeconds when the timeout is shorter).
// Leaves the deadline of the line set.
void AwaitCommand(Core::Stream &client) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    if (!client.WaitReadable(kIdleCloseSeconds * 1000) && g_imapMySQLClose && db) db->TempClose();
    if (g_imapTimeout <= 0) return;
    const int limitMs = 1000 * (g_imapTimeout < kIdleCloseSeconds ? kIdleCloseSeconds : kIdleCloseSeconds + g_imapTimeout);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    client.SetDeadline(std::max(limitMs - static_cast<int>(waited), 1));
}

}  // namespace

// SIGINT, SIGTERM, SIGHUP and SIGUSR1: the session ends at its next wait
// for the client (at once when it waits).
void IMAP_SignalHandler(int) { Core::RequestStop(); }

IMAP::IMAP() {
    const char *peer = utils->GetPeerAddress(false);
    if (peer) peer_ = peer;
    push_ = Core::ConfigOn("apns_enable");
    autoExpunge_ = Core::ConfigOn("imap_autoexpunge");
    ConfigureFolderName(_szIMAPFolderName_SENT, "imap_folder_sent");
    ConfigureFolderName(_szIMAPFolderName_SPAM, "imap_folder_spam");
    ConfigureFolderName(_szIMAPFolderName_DRAFTS, "imap_folder_drafts");
    ConfigureFolderName(_szIMAPFolderName_TRASH, "imap_folder_trash");
}

IMAP::~IMAP() {
    if (userId_ > 0 && PluginMgr) PluginMgr->OnSessionEnd();
    try {
        Log(1, "Disconnected");
    } catch (...) {
        // the database may be gone; the session is over anyway
    }
    messages_.reset();
    folders_.reset();
    store_.reset();
    node_.reset();
}

void IMAP::Log(int severity, const char *format, ...) {
    const std::string prefix = "[" + peer_ + "] ";
    va_list args;
    va_start(args, format);
    Core::LogV(kComponent, severity, prefix.c_str(), format, args);
    va_end(args);
}

void IMAP::BadSyntax(const char *command, const char *usage) {
    Log(1, "Invalid parameters for %s", command);
    my_printf("%s BAD Syntax: %s %s\r\n", tag_.c_str(), command, usage);
}

LineRead IMAP::ReadCommandLine(std::string &line) {
    if (!ReadLinePiece(line, kLineLimit)) return LineRead::Closed;
    if (line.back() == '\n') return LineRead::Complete;
    // Over the bound: only the tag is kept, for the reply.
    line = IMAPHelper::LineTag(line);
    return ServerStream().SkipRestOfLine() ? LineRead::TooLong : LineRead::Closed;
}

void IMAP::Run() {
    g_imapTimeout = Core::ConfigInt("imap_timeout");
    g_imapMySQLClose = Core::ConfigOn("imap_mysqlclose");

    Core::InstallStopHandlers(IMAP_SignalHandler);
    // A client that is gone shows as a failed write, not as the end of the
    // process.
    signal(SIGPIPE, SIG_IGN);

    Core::IPAddress peerAddress;
    if (Core::GetPeerIPAddress(peerAddress) && utils->Failban_IsBanned(peerAddress, Core::kFailbanIMAP)) {
        stop_ = true;
        my_printf("* BYE IP temporarily banned because of too many failed login attempts\r\n");
        Log(1, "Closing connection (IP banned)");
        my_fflush(stdout);
        return;
    }

    Core::Stream &client = ServerStream();
    client.SetWriteGrace(kOutputGraceSeconds * 1000);
    g_lastIMAPCommand = time(nullptr);
    my_printf("* OK %s\r\n", cfg->Get("imapgreeting"));

    std::string line;
    while (!stop_) {
        AwaitCommand(client);
        const LineRead read = ReadCommandLine(line);
        client.ClearDeadline();
        if (read == LineRead::Closed) break;
        bool goOn = true;
        {
            CommandDeadline deadline(client);
            if (read == LineRead::TooLong) {
                // Nothing of the line is logged: it may hold a password.
                Log(1, "Line too long");
                if (line.empty())
                    my_printf("* BAD Line too long\r\n");
                else
                    my_printf("%s BAD Line too long\r\n", line.c_str());
            } else {
                goOn = ProcessLine(line.data());
            }
        }
        if (!goOn) break;
        g_lastIMAPCommand = time(nullptr);
    }
    timeout_ = client.EndReason() == Core::StreamEnd::TimedOut;
    quit_ = client.EndReason() == Core::StreamEnd::Stopped;

    if (timeout_) {
        Log(1, "Closing connection due to timeout");
        my_printf("* BYE Timeout (%ds)\r\n", g_imapTimeout);
    } else if (quit_) {
        Log(1, "Closing connection due to set quit flag");
        my_printf("* BYE Closing connection\r\n");
    } else if (stop_) {
        my_printf("* BYE IP temporarily banned because of too many failed login attempts\r\n");
        Log(1, "Closing connection (IP still banned)");
    }
    my_fflush(stdout);
}

namespace Core {

std::unique_ptr<SessionServer> CreateIMAPServer() { return std::make_unique<IMAP>(); }

}  // namespace Core

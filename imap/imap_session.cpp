// The IMAP session: construction and teardown, the command loop with its
// alarm, and signal handling.
//
// The alarm comes 2 seconds after each command: an idle database
// connection is closed then (with `imap_mysqlclose`), and the alarm is set
// again for `imap_timeout` seconds, after which an idle session ends with
// "* BYE Timeout".  The alarm is off while a command runs, so the handler
// never closes the database under a running command.  The handler only
// sets flags, closes the database connection and standard input (which
// ends the pending read) and re-arms the alarm.
//
// A command line is at most 8191 bytes with its line end; a longer one is
// read to its end and dropped whole with "* BAD Line too long", so that no
// part of it can run as a command of its own.
#include <signal.h>
#include <unistd.h>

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
#include "core/utils.h"
#include "imap.h"
#include "store/lodestore_client.h"

IMAP *cIMAP_Instance = nullptr;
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
// The first alarm after each command.
constexpr unsigned kIdleCloseSeconds = 2;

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

}  // namespace

void IMAP_SignalHandler(int signal) {
    if (cIMAP_Instance) cIMAP_Instance->OnSignal(signal);
}

void IMAP::OnSignal(int signal) {
    if (signal != SIGALRM) {
        quit_ = true;
        close(0);
        return;
    }
    if (g_lastIMAPCommand + g_imapTimeout < time(nullptr)) {
        timeout_ = true;
        close(0);
        return;
    }
    // Idle between commands: the database connection may go until the
    // next statement reopens it.
    if (g_imapMySQLClose && db) db->TempClose();
    if (g_imapTimeout > 0) alarm(static_cast<unsigned>(g_imapTimeout));
}

IMAP::IMAP() {
    const char *peer = utils->GetPeerAddress(false);
    if (peer) peer_ = peer;
    if (!cIMAP_Instance) cIMAP_Instance = this;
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
    node_.reset();
    if (cIMAP_Instance == this) cIMAP_Instance = nullptr;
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
    my_printf("* BAD Syntax: %s %s\r\n", command, usage);
}

void IMAP::Run() {
    g_imapTimeout = Core::ConfigInt("imap_timeout");
    g_imapMySQLClose = Core::ConfigOn("imap_mysqlclose");

    struct sigaction sa {};
    sa.sa_handler = IMAP_SignalHandler;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGALRM, SIGHUP, SIGUSR1}) sigaction(sig, &sa, nullptr);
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

    g_lastIMAPCommand = time(nullptr);
    alarm(kIdleCloseSeconds);
    my_printf("* OK %s\r\n", cfg->Get("imapgreeting"));

    std::string line;
    while (!stop_) {
        const LineRead read = ReadBoundedLine(line, kLineLimit);
        if (read == LineRead::Closed) break;
        alarm(0);
        if (read == LineRead::TooLong) {
            // Nothing of the line is logged: it may hold a password.
            Log(1, "Line too long");
            my_printf("* BAD Line too long\r\n");
        } else if (!ProcessLine(line.data())) {
            break;
        }
        g_lastIMAPCommand = time(nullptr);
        alarm(kIdleCloseSeconds);
    }
    alarm(0);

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

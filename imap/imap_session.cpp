// The IMAP session: construction and teardown, the command loop with its
// alarm, and signal handling.
//
// Between commands the alarm comes 2 seconds after each command: an idle
// database connection is closed then (with `imap_mysqlclose`), and the
// alarm is set again for `imap_timeout` seconds, after which an idle
// session ends with "* BYE Timeout".  A command has `imap_timeout` seconds
// from the arrival of its line, renewed while bytes move to or from the
// client: a client that stalls inside it (in a literal, in an AUTHENTICATE
// exchange, in IDLE) ends the session the same way, while a large APPEND
// or FETCH over a slow link goes on as long as it makes progress.  While a command runs the handler never closes the database; it
// only sets flags, ends the input and re-arms the alarm.  The input is
// ended by putting /dev/null in the place of standard input, so that the
// pending read returns and no descriptor a command opens later can take
// the number 0.  A command still running a little after its deadline
// (stuck writing to a client that reads nothing) loses its output the same
// way.
//
// A command line is at most 8191 bytes with its line end; a longer one is
// read to its end and dropped whole with "<tag> BAD Line too long" ("* BAD
// Line too long" when no tag can be read from it), so that no part of it
// can run as a command of its own.
#include <fcntl.h>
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
// A command past its deadline keeps its output this much longer.
constexpr unsigned kOutputGraceSeconds = 2;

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
// its line (none with a timeout of 0 or less), and the alarm off again
// when the command is over, however it ends.
class CommandDeadline {
public:
    explicit CommandDeadline(IMAP &session) : session_(session) {
        session_.commandStart_ = time(nullptr);
        session_.commandTraffic_ = iTrafficIn + iTrafficOut;
        alarm(g_imapTimeout > 0 ? static_cast<unsigned>(g_imapTimeout) : 0);
    }
    ~CommandDeadline() {
        alarm(0);
        session_.commandStart_ = 0;
    }
    CommandDeadline(const CommandDeadline &) = delete;
    CommandDeadline &operator=(const CommandDeadline &) = delete;

private:
    IMAP &session_;
};

}  // namespace

void IMAP_SignalHandler(int signal) {
    if (cIMAP_Instance) cIMAP_Instance->OnSignal(signal);
}

void IMAP::OnSignal(int signal) {
    if (signal != SIGALRM) {
        quit_ = true;
        EndInput();
        return;
    }
    const time_t now = time(nullptr);
    if (commandStart_ != 0) {
        // Inside a command: its deadline, and then its output.
        if (timeout_) {
            EndOutput();
        } else if (commandStart_ + g_imapTimeout <= now && iTrafficIn + iTrafficOut != commandTraffic_) {
            // Slow, not stalled: another period from now.
            commandStart_ = now;
            commandTraffic_ = iTrafficIn + iTrafficOut;
            alarm(static_cast<unsigned>(g_imapTimeout));
        } else if (commandStart_ + g_imapTimeout <= now) {
            timeout_ = true;
            EndInput();
            alarm(kOutputGraceSeconds);
        } else {
            alarm(static_cast<unsigned>(commandStart_ + g_imapTimeout - now));
        }
        return;
    }
    if (g_lastIMAPCommand + g_imapTimeout < now) {
        timeout_ = true;
        EndInput();
        return;
    }
    // Idle between commands: the database connection may go until the
    // next statement reopens it.
    if (g_imapMySQLClose && db) db->TempClose();
    if (g_imapTimeout > 0) alarm(static_cast<unsigned>(g_imapTimeout));
}

void IMAP::EndInput() {
    if (nullFd_ < 0 || dup2(nullFd_, STDIN_FILENO) < 0) close(STDIN_FILENO);
}

void IMAP::EndOutput() {
    if (nullFd_ >= 0) dup2(nullFd_, STDOUT_FILENO);
}

IMAP::IMAP() {
    nullFd_ = open("/dev/null", O_RDWR | O_CLOEXEC);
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
    if (nullFd_ >= 0) close(nullFd_);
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
        const LineRead read = ReadCommandLine(line);
        if (read == LineRead::Closed) break;
        bool goOn = true;
        {
            CommandDeadline deadline(*this);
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

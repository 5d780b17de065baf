// The start sequence of every process: command line, utilities,
// configuration, log file, working directory, privileges, database,
// database preferences, plugins and IMAP UID index; then the run mode, the
// shutdown and the exit status.  With --listen the start-up keeps its
// privileges and the launcher takes over; its children run their session
// through RunLaunchedSession.  A Core::Exception reaching this level is
// shown to the peer in the protocol's words (details only for a loopback
// or unknown peer, or with --debug), written to the system log, and ends
// the process with status 1.  Every process reports a fatal fault in the
// crash log (crash_handler.h).
#include "startup.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "config_refresh.h"
#include "crash_handler.h"
#include "db_outage.h"
#include "exception.h"
#include "globals.h"
#include "launcher.h"
#include "launcher_limits.h"
#include "listen_endpoints.h"
#include "log.h"
#include "mysql_db.h"
#include "paths.h"
#include "peer.h"
#include "plugin_manager.h"
#include "privileges.h"
#include "protocol.h"
#include "run_modes.h"
#include "session.h"
#include "session_io.h"
#include "utils.h"
#include "version.h"

namespace Core {

namespace {

constexpr int kComponentCore = 1;
constexpr int kTLSHandshakeTimeout = 30;

// Replies are whole when written (the server stream corks them): they
// leave at once instead of waiting for the peer's acknowledgement of the
// last one.  A descriptor that is no TCP socket is left as it is.
void SetNoDelay(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// The given protocol that runs: the one of the lowest precedence.
const Protocol *ChosenProtocol(const RunFlags &flags) {
    const Protocol *chosen = nullptr;
    for (const Protocol &p : Protocols())
        if (flags.Given(p.option) && (!chosen || p.precedence < chosen->precedence)) chosen = &p;
    return chosen;
}

// The given protocol whose words a fatal error takes: the first registered
// that has words of its own (also when another mode ran).
const Protocol *FatalProtocol(const RunFlags &flags) {
    for (const Protocol &p : Protocols())
        if (p.writeFatal && flags.Given(p.option)) return &p;
    return nullptr;
}

void ReportFatal(const Exception &e, const RunFlags &flags) {
    const FatalReport report{flags.debug || PeerLocalOrUnknown(), flags.debug};
    const Protocol *protocol = FatalProtocol(flags);
    if (flags.listen)
        e.Output(stderr);  // the launcher's standard output is no client
    else if (protocol)
        protocol->writeFatal(e, report, stdout);
    else
        e.Output();

    const int component = protocol && protocol->component ? protocol->component : kComponentCore;
    LogToFile(component, 4, "Exception while running Korvane: " + e.Text());
    openlog("Korvane", LOG_PID, LOG_MAIL);
    syslog(LOG_ERR, "Exception while running Korvane: %s%s%s", e.Title().c_str(),
           e.Title().empty() ? "" : ": ", e.Detail().c_str());
    closelog();
}

// The shared libraries (the C++ runtime and the C library) bind their
// calls lazily, on first use, and a forked child would do that again for
// every call the launcher had not made yet.  The launcher runs itself once
// more with every binding made at start; what it runs later does not
// inherit the setting.  It runs the file it was started from by its own
// path and keeps the name it was started under: run as "/proc/self/exe"
// it would be "exe" in ps, pgrep, pidof and the system log.
void BindSharedLibrariesNow(char **argv) {
    if (const char *name = getenv("KORVANE_BOUND_NOW")) {
        if (*name) prctl(PR_SET_NAME, name);
        unsetenv("KORVANE_BOUND_NOW");
        unsetenv("LD_BIND_NOW");
        return;
    }
    if (getenv("LD_BIND_NOW")) return;
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0 || length >= static_cast<ssize_t>(sizeof(path)) - 1) return;
    path[length] = '\0';
    char name[17] = "";  // the kernel keeps 15 characters
    prctl(PR_GET_NAME, name);
    setenv("LD_BIND_NOW", "1", 1);
    setenv("KORVANE_BOUND_NOW", name, 1);
    execv(path, argv);
    // Not fatal: the launcher works as well with lazy binding (a file
    // replaced since the start is not run).
    unsetenv("LD_BIND_NOW");
    unsetenv("KORVANE_BOUND_NOW");
}

}  // namespace

void RunSession(std::unique_ptr<SessionServer> server, bool implicitTLS, int component) {
    HoldSessionLog();
    SetNoDelay(STDOUT_FILENO);
    if (implicitTLS) {
        char message[64];
        if (!utils->BeginTLS(nullptr, message, kTLSHandshakeTimeout)) return;
        server->SetTLS(true);
        bIO_SSL = true;
    }
    server->Run();
    my_fflush(stdout);
    if (component != 0 && (iTrafficIn || iTrafficOut)) AddSession(component);
}

void OpenLogFile() {
    const char *logfile = cfg->Get("logfile");
    fpKRVLog = logfile && strlen(logfile) > 2 ? fopen(logfile, "a") : nullptr;
}

void ConnectDatabase() {
    db = new MySQL_DB(cfg->Get("mysql_host"), cfg->Get("mysql_user"), cfg->Get("mysql_pass"),
                      cfg->Get("mysql_db"), cfg->Get("mysql_sock"));
    utils->SetMySQLConnection(db);
}

// Steps 3 to 11 of the start sequence.
void StartUp(int argc, char **argv, bool dropPrivileges) {
    (void)argc;
    utils = new Utils();
    utils->Init();

    cfg = new Config(argv[0]);
    cfg->CheckRequiredValues();

    OpenLogFile();
    if (chdir(BaseDir().c_str()) != 0) {
        // not fatal: the process works with absolute paths
    }
    if (dropPrivileges) DropPrivileges(cfg->Get("user"), cfg->Get("group"));

    ConnectDatabase();

    cfg->ReadDBConfig();
    cfg->CheckDBRequiredValues();

    PluginMgr = new PluginManager();
    PluginMgr->Init();
    PluginMgr->OnStartup();
    utils->InitializeIMAPUIDs();
}

namespace {

[[noreturn]] void NotBuilt(const char *mode) { throw Exception("Run mode not available in this build", mode); }

// A protocol's session (with the implicit TLS handshake where --ssl asks
// for one and the protocol has it), or its own mode.
void RunProtocol(const Protocol &protocol, const RunFlags &flags) {
    if (protocol.session)
        RunSession(protocol.session(flags), flags.ssl && protocol.implicitTLS, protocol.component);
    else if (protocol.run)
        protocol.run();
}

int Dispatch(const RunModes &modes, const RunFlags &flags, int argc, char **argv) {
    if (flags.help) {
        PrintUsage(argv[0]);
        return 0;
    }
    const Protocol *protocol = ChosenProtocol(flags);
    if (!(protocol || flags.msgqueue || flags.listPlugins || flags.dumpConfig || flags.checkpw ||
          flags.control)) {
        int status = 1;
        if (PluginMgr->HandleCommandLine(argc, argv, &status)) return status;
        PrintUsage(argv[0]);
        return 0;
    }
    // A session's log lines are held from the start (the server's set-up
    // logs too) and written at its waits for the client.
    if (protocol && protocol->session) HoldSessionLog();
    if (protocol && protocol->precedence < kDaemonModePrecedence) {
        RunProtocol(*protocol, flags);
    } else if (flags.msgqueue) {
        if (!modes.msgqueue) NotBuilt("--msgqueue");
        modes.msgqueue();
    } else if (flags.listPlugins) {
        PluginMgr->ShowPluginList();
    } else if (protocol) {
        RunProtocol(*protocol, flags);
    } else if (flags.checkpw) {
        if (!modes.checkpw) NotBuilt("checkpw");
        return modes.checkpw(argc, argv);
    } else if (flags.control) {
        if (!modes.control) NotBuilt("--control");
        return modes.control(argc, argv);
    } else if (flags.dumpConfig) {
        cfg->Dump();
    }
    return 0;
}

}  // namespace

int RunLaunchedSession(const RunModes &modes, const RunFlags &flags, int argc, char **argv,
                       const Exception *startupError) {
    Session session;
    try {
        if (startupError) throw *startupError;
        RefreshPreferencesIfDue();
        return Dispatch(modes, flags, argc, argv);
    } catch (const Exception &e) {
        my_fflush(stdout);
        ReportFatal(e, flags);
        fflush(stdout);
        return 1;
    }
}

void ShutDown() {
    if (PluginMgr) PluginMgr->OnShutdown();
    delete PluginMgr;
    PluginMgr = nullptr;
    delete cfg;
    cfg = nullptr;
    delete db;
    db = nullptr;
    if (fpKRVLog) fclose(fpKRVLog);
    fpKRVLog = nullptr;
    if (utils) utils->UnInit();
    delete utils;
    utils = nullptr;
}

namespace {

// The number after a launcher option.
int OptionNumber(int argc, char **argv, int &i) {
    const std::string option = argv[i];
    if (i + 1 >= argc || !*argv[i + 1] || strspn(argv[i + 1], "0123456789") != strlen(argv[i + 1]))
        throw Exception("Option needs a number", option.c_str());
    return atoi(argv[++i]);
}

// The text after a launcher option (checked where it is used).
std::string OptionText(int argc, char **argv, int &i) {
    const std::string option = argv[i];
    if (i + 1 >= argc || !*argv[i + 1] || strncmp(argv[i + 1], "--", 2) == 0)
        throw Exception("Option needs a number", option.c_str());
    return argv[++i];
}

// A run mode or further option of a registered protocol.
bool ProtocolOption(const std::string &argument) {
    for (const Protocol &p : Protocols())
        if (argument == p.option || (p.modifier && argument == p.modifier)) return true;
    return false;
}

}  // namespace

bool RunFlags::Given(const char *option) const {
    for (const std::string &given : protocolOptions)
        if (given == option) return true;
    return false;
}

RunFlags ParseCommandLine(int argc, char **argv) {
    RunFlags f;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--listen") {
            f.listen = true;
            if (i + 1 < argc && strncmp(argv[i + 1], "--", 2) != 0) f.listenServices = argv[++i];
        } else if (a == "--prefork") f.prefork = OptionNumber(argc, argv, i);
        else if (a == "--max-children") f.maxChildren = OptionNumber(argc, argv, i);
        else if (a == "--max-use") f.maxUse = OptionNumber(argc, argv, i);
        else if (a == "--max-per-address") f.maxPerAddress = OptionText(argc, argv, i);
        else if (ProtocolOption(a)) f.protocolOptions.push_back(a);
        else if (a == "--msgqueue") f.msgqueue = true;
        else if (a == "--list-plugins") f.listPlugins = true;
        else if (a == "--control") {
            f.control = true;
            break;  // the rest is the command
        }
        else if (a == "--help" || a == "-h") f.help = true;
        else if (a == "--version" || a == "-v") f.version = true;
        else if (a == "--ssl") f.ssl = true;
        else if (a == "--dump-config") f.dumpConfig = true;
        else if (a == "--debug") f.debug = true;
        else if (a == "--crash") ProvokeCrash();
    }
    f.checkpw = argc > 0 && argv[0] && strstr(argv[0], "checkpw") != nullptr;
    return f;
}

namespace {

// `text` in lines of at most 58 characters, indented to the usage text's
// second column.
void PrintWrapped(const std::string &text) {
    constexpr size_t kWidth = 58;
    std::string line;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.size() + 1 + word.size() > kWidth) {
            my_printf("                     %s\n", line.c_str());
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty()) my_printf("                     %s\n", line.c_str());
}

}  // namespace

void PrintVersion() { my_printf("Korvane %s\n", KORVANE_VERSION); }

void PrintUsage(const char *argv0) {
    PrintVersion();
    my_printf("Mail server of the Velquist webmail - POP3, IMAP, SMTP and queue daemon\n");
    my_printf("\n");
    my_printf("Usage: %s [mode]\n", argv0);
    my_printf("Valid modes are:\n");
    std::vector<const Protocol *> modes;
    for (const Protocol &p : Protocols()) modes.push_back(&p);
    std::stable_sort(modes.begin(), modes.end(),
                     [](const Protocol *a, const Protocol *b) { return a->usageOrder < b->usageOrder; });
    for (const Protocol *p : modes) my_printf("%s", p->usage);
    std::string services;
    for (int i = 0; i < ListenServiceCount(); ++i)
        services += std::string(i ? ", " : "") + ListenServiceName(static_cast<ListenService>(i));
    my_printf("   --listen [SERVICES]\n");
    PrintWrapped("Built-in launcher in the foreground: SERVICES is a comma list of "
                 "service=[address:]port, services " + services +
                 " (default: the setting listen); SIGHUP reloads, SIGTERM stops");
    my_printf("     --prefork N          idle children ready per service (listen_prefork, 2)\n");
    my_printf("     --max-children N     sessions at once per service (listen_max_children, 100)\n");
    my_printf("     --max-use N          sessions a child serves in turn (listen_max_use, 100)\n");
    // The services with a default of their own are named with it.
    std::string example = std::to_string(SessionLimits::kDefaultMaxPerAddress), defaults = example;
    for (int i = 0; i < ListenServiceCount(); ++i)
        if (const int own = ListenServiceMaxPerAddress(static_cast<ListenService>(i)); own > 0) {
            const char *name = ListenServiceName(static_cast<ListenService>(i));
            example += std::string(",") + name + "=" + std::to_string(own);
            defaults += std::string(" and ") + name + " " + std::to_string(own);
        }
    my_printf("     --max-per-address N  sessions per client address and service, also\n");
    my_printf("                          per service as in %s\n", example.c_str());
    my_printf("                          (listen_max_per_address, %s)\n", defaults.c_str());
    if (PluginMgr) PluginMgr->PrintUsage();
    my_printf("   --list-plugins    Show list of active plugins\n");
    my_printf("   --control COMMAND One command to the queue daemon's control port\n");
    my_printf("                     (QUEUE, FLUSH_MSGQUEUE, DELETE_QUEUEITEM ID, ...)\n");
    my_printf("   --version (-v)    Display Korvane version\n");
    my_printf("   --help (-h)       Display this help screen\n");
    my_printf("\n");
}

void AddSession(int component) {
    std::unique_ptr<MySQL_Result>(db->Query(
        "INSERT INTO `vq60_krv_stats`(`date`,`component`,`connections`,`in`,`out`) "
        "VALUES(CURDATE(),'%d',1,'%u','%u') ON DUPLICATE KEY UPDATE "
        "`connections`=`connections`+1,`in`=`in`+'%u',`out`=`out`+'%u'",
        component, iTrafficIn, iTrafficOut, iTrafficIn, iTrafficOut));
}

namespace {

int Help(int argc, char **argv) {
    try {
        StartUp(argc, argv);
    } catch (const Exception &) {
        ShutDown();  // what the start-up got to
    }
    PrintUsage(argv[0]);
    ShutDown();
    return 0;
}

}  // namespace

int KorvaneMain(int argc, char **argv, const RunModes &modes) {
    RunFlags flags;
#ifndef __SANITIZE_ADDRESS__  // the sanitizers report faults themselves
    setup_sigsegv();
#endif
    try {
        flags = ParseCommandLine(argc, argv);
        if (flags.version) {
            PrintVersion();
            return 0;
        }
        // The usage text needs no configuration: without one (or without
        // the database) it is shown without the plugins' lines.
        if (flags.help) return Help(argc, argv);
        if (flags.listen) {
            BindSharedLibrariesNow(argv);
            StartUp(argc, argv, false);
            return RunLauncher(modes, flags, argc, argv);
        }
        StartUp(argc, argv);
        int status = Dispatch(modes, flags, argc, argv);
        ShutDown();
        return status;
    } catch (const Exception &e) {
        my_fflush(stdout);  // what the session said so far, before the error
        ReportFatal(e, flags);
        fflush(stdout);
        FlushHeldLog();
        _exit(1);
    }
}

}  // namespace Core

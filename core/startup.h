// The entry point's work: command line, start sequence, dispatch of the run
// mode, shutdown, and the fatal-error path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Core {

struct RunFlags {
    // The options of registered protocols given (run modes such as "--pop3"
    // and their own further options such as "--submission"), as written.
    std::vector<std::string> protocolOptions;
    bool Given(const char *option) const;

    bool msgqueue = false, listPlugins = false, help = false, version = false;
    bool ssl = false, dumpConfig = false, debug = false, checkpw = false, control = false;
    // --listen [SERVICES]: the built-in launcher; the SERVICES (empty: from the
    // configuration) and the limits given on the command line (-1 or empty:
    // from the configuration).
    bool listen = false;
    std::string listenServices;
    int prefork = -1, maxChildren = -1, maxUse = -1;
    std::string maxPerAddress;  // "N", "service=N" or a comma list of both
};

// Parses argv (from the second argument on) with the options of the
// registered protocols (protocol.h); unknown arguments are left to the
// plugins.  `--crash` faults at once.  Throws Core::Exception for a
// launcher option without its value.
RunFlags ParseCommandLine(int argc, char **argv);

struct RunModes;

// Runs one process from start to exit status, with the run modes of this
// build.
int KorvaneMain(int argc, char **argv, const RunModes &modes);

class SessionServer;
class Exception;
// Steps of KorvaneMain, for programs that run their own session server.
// StartUp creates utils, cfg, db and PluginMgr; ShutDown destroys them.
// The launcher keeps its privileges (`dropPrivileges` false): its children
// drop them.
void StartUp(int argc, char **argv, bool dropPrivileges = true);
void ShutDown();
// Opens the process's database connection (`db`) with the settings of
// `cfg` and hands it to `utils`.
void ConnectDatabase();
// Opens the log file of the setting `logfile` (fpKRVLog), if one is set.
void OpenLogFile();
// The dispatch of one session in a launcher's child, which has the
// connection on standard input/output, in a Core::Session of its own
// (session.h) that ends before this returns.  A Core::Exception (also
// `startupError`, an error of the child's own start-up, when set) reaches
// the client in the protocol's words as in an inetd-style process.
// Returns the status an inetd-style process would exit with; the child
// calls ShutDown itself before it exits.
int RunLaunchedSession(const RunModes &modes, const RunFlags &flags, int argc, char **argv,
                       const Exception *startupError);
// Runs one protocol session: the implicit TLS handshake first when asked
// for (a failed handshake ends the session unserved), then the session,
// then the statistics row of `component` if any byte moved (none for
// component 0).
void RunSession(std::unique_ptr<SessionServer> server, bool implicitTLS, int component);

// Usage text and version line, through the session printf.
void PrintUsage(const char *argv0);
void PrintVersion();

// Adds one session's traffic to today's statistics row of `component`.
void AddSession(int component);

}  // namespace Core

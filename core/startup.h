// The entry point's work: command line, start sequence, dispatch of the run
// mode, shutdown, and the fatal-error path.
#pragma once

#include <cstdint>
#include <memory>

namespace Core {

struct RunFlags {
    bool pop3 = false, imap = false, http = false, smtp = false, submission = false;
    bool msgqueue = false, listPlugins = false, help = false, version = false;
    bool ssl = false, dumpConfig = false, debug = false, checkpw = false;
};

// Parses argv (from the second argument on); unknown arguments are left
// to the plugins.  `--crash` faults at once.
RunFlags ParseCommandLine(int argc, char **argv);

struct RunModes;

// Runs one process from start to exit status, with the run modes of this
// build.
int KorvaneMain(int argc, char **argv, const RunModes &modes);

class SessionServer;
// Steps of KorvaneMain, for programs that run their own session server.
// StartUp creates utils, cfg, db and PluginMgr; ShutDown destroys them.
void StartUp(int argc, char **argv);
void ShutDown();
// Runs one protocol session: the implicit TLS handshake first when asked
// for (a failed handshake ends the session unserved), then the session,
// then the statistics row of `component` if any byte moved.
void RunSession(std::unique_ptr<SessionServer> server, bool implicitTLS, int component);

// Usage text and version line, through the session printf.
void PrintUsage(const char *argv0);
void PrintVersion();

// Adds one session's traffic to today's statistics row of `component`.
void AddSession(int component);

}  // namespace Core

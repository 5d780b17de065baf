// The protocols of this build, as core sees them.
//
// Core knows the shape of a protocol session, never a protocol itself: each
// protocol's folder fills a Protocol (its run-mode option, usage lines,
// launcher services with their refusals, fatal-error reply, log component,
// session factory) and the program's entry point registers it before
// KorvaneMain.  The command line, the dispatch, the fatal-error path and
// the launcher read the registry; a protocol that is not registered is not
// in this build.
#pragma once

#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace Core {

class Exception;
struct RunFlags;

// One protocol session (POP3, IMAP, SMTP, FTP) on standard input/output.
class SessionServer {
public:
    virtual ~SessionServer() = default;
    // Called after a successful implicit-TLS handshake.
    virtual void SetTLS(bool active) = 0;
    // Serves the session to its end.
    virtual void Run() = 0;
};

// One service of a protocol in the launcher: a name in SERVICES, run as
// the inetd-style command line of the protocol's option, `modifier` and
// `implicitTLS` (--ssl) would run it.
struct ProtocolService {
    const char *name = "";
    const char *modifier = nullptr;
    bool implicitTLS = false;
    // The temporary-failure reply, with its line end, for a client over
    // the per-address limit; "" for none (a TLS port says nothing in the
    // clear).
    const char *refusal = "";
    // Sessions at once per client address unless configured; 0: the
    // launcher's default.
    int maxPerAddress = 0;
    // The client speaks first with a request head, which the launcher
    // holds until it is whole before a child takes the connection.
    bool requestHeadFirst = false;
};

// How much of a fatal error its reply may show.
struct FatalReport {
    bool details = false;  // the error's text: for a loopback or unknown peer, or --debug
    bool debug = false;    // --debug was given
};

// Run modes that are no protocols rank between the protocols: a protocol
// whose precedence is below this one runs before --msgqueue and
// --list-plugins when both are given, the others after them (and before
// checkpw, --control and --dump-config).
constexpr int kDaemonModePrecedence = 40;

struct Protocol {
    const char *option = "";         // the run mode, "--pop3"
    const char *modifier = nullptr;  // a further option of the protocol's own, "--submission"
    const char *usage = "";          // its lines in the usage text
    int usageOrder = 0;              // where they stand there, lowest first
    // When several run modes are given, the one with the lowest precedence
    // runs.
    int precedence = 0;
    // Its log component, for the line of a fatal error and the statistics
    // row of a session; 0: no statistics row, fatal errors logged as Core.
    int component = 0;
    // --ssl starts its session with a TLS handshake (ignored otherwise).
    bool implicitTLS = false;
    // A session on standard input/output, or a mode of its own (`run`).
    std::function<std::unique_ptr<SessionServer>(const RunFlags &flags)> session;
    std::function<void()> run;
    // The fatal-error reply in the protocol's words, written with plain
    // stdio; null: the plain form.  When several protocols are given, the
    // first registered one that has its own words speaks.
    void (*writeFatal)(const Exception &error, const FatalReport &report, FILE *out) = nullptr;
    std::vector<ProtocolService> services;
};

// Adds `protocol` to the registry (at start, before KorvaneMain).  Throws
// Core::Exception for an option or service name already taken.
void RegisterProtocol(Protocol protocol);
// The registered protocols in the order of registration; the addresses
// stay valid.
const std::deque<Protocol> &Protocols();

}  // namespace Core

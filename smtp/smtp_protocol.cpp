// SMTP in the registry of protocols: the --smtp run mode (with
// --submission), the smtp, submission and smtps services of the launcher
// and the fatal-error reply.
#include "core/db_outage.h"
#include "core/exception.h"
#include "core/protocol.h"
#include "core/startup.h"
#include "smtp.h"

namespace Core {

namespace {

constexpr const char *kTooManyConnections = "421 4.7.0 Too many connections from your address, try again later\r\n";

// What the database said (where it is, how it was reached) is for the log:
// a mail client learns only that the service is away, unless --debug asks.
void WriteFatal(const Exception &error, const FatalReport &report, FILE *out) {
    const bool details = report.details && (report.debug || !IsDatabaseError(error));
    fprintf(out, "421-The service encountered an internal error and is temporarily\r\n");
    fprintf(out, "421%cunavailable.\r\n", details ? '-' : ' ');
    if (details) {
        fprintf(out, "421-Error details: %s%c\r\n", error.Title().c_str(), error.Title().empty() ? ' ' : ':');
        fprintf(out, "421 \t%s\r\n", error.Detail().c_str());
    }
    fflush(out);
}

}  // namespace

Protocol SMTPProtocol() {
    Protocol p;
    p.option = "--smtp";
    p.modifier = "--submission";
    p.usage = "   --smtp            SMTP mode\n";
    p.usageOrder = 20;
    p.precedence = 30;
    p.component = 16;
    p.implicitTLS = true;
    p.session = [](const RunFlags &flags) { return CreateSMTPServer(flags.Given("--submission")); };
    p.writeFatal = &WriteFatal;
    // A sending server delivers several messages at once: more sessions per
    // address on the smtp port.
    p.services = {
        {.name = "smtp", .refusal = kTooManyConnections, .maxPerAddress = 50},
        {.name = "submission", .modifier = "--submission", .refusal = kTooManyConnections},
        {.name = "smtps", .modifier = "--submission", .implicitTLS = true},
    };
    return p;
}

}  // namespace Core

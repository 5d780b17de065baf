// IMAP in the registry of protocols: the --imap run mode, the imap and
// imaps services of the launcher and the fatal-error reply.
#include "core/exception.h"
#include "core/protocol.h"
#include "imap.h"

namespace Core {

namespace {

void WriteFatal(const Exception &error, const FatalReport &report, FILE *out) {
    error.OutputLine("* BYE The service is temporarily unavailable.", report.details, out);
}

}  // namespace

Protocol IMAPProtocol() {
    Protocol p;
    p.option = "--imap";
    p.usage = "   --imap            IMAP mode\n";
    p.usageOrder = 30;
    p.precedence = 20;
    p.component = 4;
    p.implicitTLS = true;
    p.session = [](const RunFlags &) { return CreateIMAPServer(); };
    p.writeFatal = &WriteFatal;
    p.services = {
        {.name = "imap", .refusal = "* BYE Too many connections from your address\r\n"},
        {.name = "imaps", .implicitTLS = true},
    };
    return p;
}

}  // namespace Core

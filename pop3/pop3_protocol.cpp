// POP3 in the registry of protocols: the --pop3 run mode, the pop3 and
// pop3s services of the launcher and the fatal-error reply.
#include "core/exception.h"
#include "core/protocol.h"
#include "pop3.h"

namespace Core {

namespace {

void WriteFatal(const Exception &error, const FatalReport &report, FILE *out) {
    error.OutputLine("-ERR The service is temporarily unavailable.", report.details, out);
}

}  // namespace

Protocol POP3Protocol() {
    Protocol p;
    p.option = "--pop3";
    p.usage = "   --pop3            POP3 mode\n";
    p.usageOrder = 10;
    p.precedence = 10;
    p.component = 2;
    p.implicitTLS = true;
    p.session = [](const RunFlags &) { return CreatePOP3Server(); };
    p.writeFatal = &WriteFatal;
    p.services = {
        {.name = "pop3", .refusal = "-ERR [SYS/TEMP] Too many connections from your address\r\n"},
        {.name = "pop3s", .implicitTLS = true},
    };
    return p;
}

}  // namespace Core

// FTP in the registry of protocols: the --ftp run mode, the ftp service of
// the launcher and the fatal-error reply.  No TLS, and no statistics row.
#include "core/exception.h"
#include "core/protocol.h"
#include "ftp.h"

namespace Core {

namespace {

void WriteFatal(const Exception &error, const FatalReport &report, FILE *out) {
    error.OutputLine("421 The service is temporarily unavailable.", report.details, out);
}

}  // namespace

Protocol FTPProtocol() {
    Protocol p;
    p.option = "--ftp";
    p.usage = "   --ftp             FTP login mode (no TLS: trusted networks only)\n";
    p.usageOrder = 50;
    p.precedence = 70;
    p.session = [](const RunFlags &) { return CreateFTPServer(); };
    p.writeFatal = &WriteFatal;
    p.services = {{.name = "ftp", .refusal = "421 Too many connections from your address\r\n"}};
    return p;
}

}  // namespace Core

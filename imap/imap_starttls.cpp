// STARTTLS.
//
// Nothing the client sent in plain text is carried into the TLS session:
// whatever it sent after the command (pipelined commands, or bytes someone
// in the path added) is already buffered or on the socket before the ready
// reply leaves, and is read and discarded before that reply is sent.  A
// byte still on its way then reaches the handshake and fails it.  The
// handshake runs under `imap_timeout`.
#include "core/globals.h"
#include "core/session_io.h"
#include "core/stream.h"
#include "core/utils.h"
#include "imap.h"

namespace {

// A client that keeps sending is not read without end: what is left after
// this much fails the handshake instead.
constexpr size_t kDiscardLimit = 1024 * 1024;

// Reads and drops what the client has sent so far; returns its size.
size_t DiscardPendingInput() {
    Core::Stream &client = ServerStream();
    char scratch[4096];
    size_t dropped = 0;
    while (dropped < kDiscardLimit && client.WaitReadable(0)) {
        const size_t n = client.ReadSome(scratch, sizeof(scratch));
        if (n == 0) break;
        dropped += n;
    }
    return dropped;
}

}  // namespace

void IMAP::StartTLS(char *) {
    Log(1, "STARTTLS");
    if (tls_) {
        my_printf("%s NO Already in TLS mode\r\n", tag_.c_str());
        return;
    }
    if (const size_t dropped = DiscardPendingInput())
        Log(1, "Discarded %zu bytes sent after STARTTLS", dropped);
    my_printf("%s OK STARTTLS completed\r\n", tag_.c_str());
    my_fflush(stdout);

    char message[256] = "";
    if (!utils->BeginTLS(nullptr, message, g_imapTimeout > 0 ? g_imapTimeout : 0)) {
        bIO_SSL = false;
        Log(1, "TLS negotiation failed (%s)", message);
        my_printf("%s NO %s\r\n", tag_.c_str(), message);
        return;
    }
    Log(1, "TLS negotiation succeeded");
    tls_ = true;
    bIO_SSL = true;
}

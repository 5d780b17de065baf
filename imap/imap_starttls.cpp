// STARTTLS, through the servers' one upgrade routine (core/starttls.h).
//
// Nothing the client sent in plain text is carried into the TLS session:
// whatever it sent after the command (pipelined commands, or bytes someone
// in the path added) is already buffered or on the socket before the ready
// reply leaves, and is read and discarded before that reply is sent.  A
// byte still on its way then reaches the handshake and fails it.  The
// handshake runs under `imap_timeout`.  Before login the session holds
// nothing that the upgrade must forget.
#include <string>

#include "core/globals.h"
#include "core/session_io.h"
#include "core/starttls.h"
#include "imap.h"

void IMAP::StartTLS(char *) {
    Log(1, "STARTTLS");
    if (tls_) {
        my_printf("%s NO Already in TLS mode\r\n", tag_.c_str());
        return;
    }
    const std::string ready = tag_ + " OK STARTTLS completed\r\n";
    char message[256] = "";
    size_t dropped = 0;
    const Core::StartTLSResult result =
        Core::StartServerTLS(ready.c_str(), g_imapTimeout > 0 ? g_imapTimeout : 0, message, nullptr,
                             Core::PendingPlaintext::Discard, &dropped);
    if (dropped) Log(1, "Discarded %zu bytes sent after STARTTLS", dropped);
    if (result != Core::StartTLSResult::Started) {
        Log(1, "TLS negotiation failed (%s)", message);
        my_printf("%s NO %s\r\n", tag_.c_str(), message);
        return;
    }
    Log(1, "TLS negotiation succeeded");
    tls_ = true;
}

// CAPA, NOOP and STLS.
#include <cstring>

#include "core/globals.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "pop3.h"

void POP3::Capa() {
    Log(1, "CAPA");
    my_printf("+OK Capability list follows\r\n");
    my_printf("TOP\r\nUSER\r\nUIDL\r\n");
    if (!tls_ && utils->TLSAvailable()) my_printf("STLS\r\n");
    my_printf(".\r\n");
}

void POP3::Noop() {
    Log(1, "NOOP");
    my_printf("+OK Yup\r\n");
}

void POP3::STLS() {
    Log(1, "STLS");
    if (tls_) {
        my_printf("-ERR Already in TLS mode\r\n");
        return;
    }
    my_printf("+OK Begin TLS negotiation\r\n");
    fflush(stdout);
    // The handshake runs under the session timeout.  Input is unbuffered,
    // so no plain text the client sent ahead is taken for TLS-protected.
    char message[256] = "";
    if (utils->BeginTLS(tlsContext_, message, timeoutSeconds_)) {
        Log(1, "TLS negotiation succeeded");
        tls_ = true;
        bIO_SSL = true;
    } else {
        bIO_SSL = false;
        Log(1, "TLS negotiation failed (%s)", message);
        my_printf("-ERR %s\r\n", message);
    }
}

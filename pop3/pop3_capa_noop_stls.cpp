// CAPA, NOOP and STLS.
#include <cstring>

#include "core/globals.h"
#include "core/session_io.h"
#include "core/starttls.h"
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
    // The handshake runs under the session timeout.  A USER given in plain
    // text is forgotten: the login happens inside TLS or not at all.
    char message[256] = "";
    switch (Core::StartServerTLS("+OK Begin TLS negotiation\r\n", timeoutSeconds_, message, [this] {
        userName_.clear();
        haveUserName_ = false;
        userId_ = 0;
    })) {
    case Core::StartTLSResult::Started:
        Log(1, "TLS negotiation succeeded");
        tls_ = true;
        break;
    case Core::StartTLSResult::PlaintextPending:
        Log(1, "TLS negotiation refused (commands pipelined after STLS)");
        my_printf("-ERR Commands pipelined after STLS, TLS not started\r\n");
        break;
    case Core::StartTLSResult::Failed:
        Log(1, "TLS negotiation failed (%s)", message);
        my_printf("-ERR %s\r\n", message);
        break;
    }
}

// StartServerTLS: the pending-input check, the ready reply, the handshake
// and the protocol's reset.
#include "starttls.h"

#include <cstring>

#include "globals.h"
#include "session_io.h"
#include "utils.h"

namespace Core {

StartTLSResult StartServerTLS(const char *readyReply, int timeoutSeconds, char *message,
                              const std::function<void()> &resetSession) {
    Stream &client = ServerStream();
    // Buffered by the stream, or already on the socket: either way sent
    // before the client could have seen the ready reply.
    if (client.WaitReadable(0)) return StartTLSResult::PlaintextPending;
    client.Write(readyReply, strlen(readyReply));
    client.Flush();
    if (!utils->BeginTLS(nullptr, message, timeoutSeconds)) {
        bIO_SSL = false;
        return StartTLSResult::Failed;
    }
    bIO_SSL = true;
    if (resetSession) resetSession();
    return StartTLSResult::Started;
}

}  // namespace Core

// StartServerTLS: the pending-input check, the ready reply, the handshake
// and the protocol's reset.
#include "starttls.h"

#include <cstring>

#include "globals.h"
#include "session_io.h"
#include "utils.h"

namespace Core {

namespace {

// A client that keeps sending is not read without end: what is left after
// this much fails the handshake instead.
constexpr size_t kDiscardLimit = 1024 * 1024;

// Reads and drops what the client has sent so far; returns its size.
size_t DiscardPendingInput(Stream &client) {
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

StartTLSResult StartServerTLS(const char *readyReply, int timeoutSeconds, char *message,
                              const std::function<void()> &resetSession, PendingPlaintext pending,
                              size_t *discarded) {
    Stream &client = ServerStream();
    // Buffered by the stream, or already on the socket: either way sent
    // before the client could have seen the ready reply.
    if (pending == PendingPlaintext::Discard) {
        const size_t dropped = DiscardPendingInput(client);
        if (discarded) *discarded = dropped;
    } else if (client.WaitReadable(0)) {
        return StartTLSResult::PlaintextPending;
    }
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

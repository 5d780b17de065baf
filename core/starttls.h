// STARTTLS for the protocol servers (SMTP STARTTLS, POP3 STLS, IMAP
// STARTTLS): the one way a plain session on the server stream turns into a
// TLS session.
//
// Plain text must never be carried into the TLS session.  A client that
// sent anything after the command (pipelined commands, or bytes an attacker
// injected behind it) has that text in the stream's buffer or on the
// socket already, and a well-behaved client sends nothing before the ready
// reply.  So StartServerTLS refuses while any input is pending: it sends
// nothing, starts no TLS, and the protocol answers with its error.  The
// session stays plain and goes on with the pending commands as plain-text
// commands, which is all they ever were: nothing sent before the handshake
// reaches the TLS session, and the client, told that TLS did not start,
// stays in step with the replies.
//
// Otherwise the ready reply is sent, the handshake runs under the
// protocol's timeout, and on success the protocol's reset runs, which
// forgets what the plain part of the session established (SMTP: HELO/EHLO
// and the envelope; POP3: the user name).  The caller then marks its own
// session as TLS; bIO_SSL is set here.
//
// IMAP drops such text instead of refusing: with PendingPlaintext::Discard
// the pending input (up to 1 MiB; a client that keeps sending fails the
// handshake with the rest) is read and dropped before the ready reply, and
// the upgrade goes on.  Either way nothing of it reaches the TLS session.
#pragma once

#include <cstddef>
#include <functional>

namespace Core {

enum class StartTLSResult {
    Started,           // TLS is active and the reset has run
    PlaintextPending,  // refused: input followed the command; nothing sent
    Failed,            // ready reply sent, handshake failed; session plain
};

// What to do with input that followed the command.
enum class PendingPlaintext {
    Refuse,   // PlaintextPending, nothing sent
    Discard,  // read and dropped; its size in `*discarded` when given
};

// `readyReply` is the full reply line that tells the client to begin the
// handshake; `timeoutSeconds` bounds each read of the handshake (0: none);
// `message` (at least 56 bytes) receives BeginTLS's result text when the
// handshake was tried.
StartTLSResult StartServerTLS(const char *readyReply, int timeoutSeconds, char *message,
                              const std::function<void()> &resetSession,
                              PendingPlaintext pending = PendingPlaintext::Refuse, size_t *discarded = nullptr);

}  // namespace Core

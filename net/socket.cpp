// Placeholder: the client socket lands with outbound delivery.
#include "net/socket.h"

#include <openssl/ssl.h>
#include <unistd.h>

namespace Core {
Socket::~Socket() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (transcript_) fclose(transcript_);
}
}  // namespace Core

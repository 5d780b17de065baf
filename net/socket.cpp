// Core::Socket: connecting (TCP by host name, Unix by path), reading and
// writing, and the transcript.  The TLS handshakes are in socket_tls.cpp.
//
// Connect failures raise Core::Exception with the failure as title and the
// host (or path) as detail; the descriptor is closed before the next
// address is tried or the exception leaves.  Reads and writes go through
// the TLS connection once one is up; a socket timeout (EAGAIN) raises
// "Socket read timeout" / "Socket write timeout", other errors are returned.
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/config.h"
#include "core/exception.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/unique_fd.h"
#include "core/utils.h"

namespace Core {

namespace {

constexpr int kLogCore = 1;
constexpr int kLogWarning = 2;

// A warning of the connect code.  Logging never adds a failure of its own
// (and there is no log where no database connection has been set up).
void LogWarning(const char *format, ...) {
    if (!db) return;
    va_list args;
    va_start(args, format);
    try {
        db->Log(kLogCore, kLogWarning, Utils::VPrintF(format, args));
    } catch (...) {
    }
    va_end(args);
}

void SetTimeouts(int fd, int timeout) {
    if (timeout <= 0) return;
    timeval tv{};
    tv.tv_sec = timeout;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Binds `fd` to the configured client_addr, if any; problems are logged
// and the connection goes out from the default address.
void BindClientAddress(int fd) {
    const char *clientAddr = cfg ? cfg->Get("client_addr") : nullptr;
    if (!clientAddr || !*clientAddr) return;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = 0;
    if (inet_pton(AF_INET, clientAddr, &local.sin_addr) != 1) {
        LogWarning("Invalid address specified in client_addr (%s)", clientAddr);
        return;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
        LogWarning("Failed to bind client socket to address specified in client_addr (%s)", clientAddr);
}

// One connection attempt to address:port; null on success, else the
// failure text.  Waits with poll, which (unlike select) has no limit on the
// descriptor's number.
const char *ConnectOnce(int fd, uint32_t address, int port, int timeout, const std::string &host) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    peer.sin_addr.s_addr = address;

    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const char *failure = nullptr;
    if (connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0) {
        if (errno != EINPROGRESS) {
            failure = errno == ETIMEDOUT ? "Timeout while connecting socket (2)" : "Failed to connect socket";
        } else {
            pollfd p{fd, POLLOUT, 0};
            int ready;
            do {
                ready = poll(&p, 1, timeout > 0 ? timeout * 1000 : -1);
            } while (ready < 0 && errno == EINTR);
            if (ready < 0) {
                close(fd);
                throw Exception("select() failed while connecting socket", host.c_str());
            }
            if (ready == 0) {
                failure = "Timeout while connecting socket (1)";
            } else {
                int error = 0;
                socklen_t length = sizeof error;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                    failure = "getsockopt() failed while connecting socket";
                else if (error == ETIMEDOUT)
                    failure = "Timeout while connecting socket (2)";
                else if (error != 0)
                    failure = "Failed to connect socket";
            }
        }
    }
    fcntl(fd, F_SETFL, flags);
    return failure;
}

}  // namespace

Socket::Socket(const std::string &host, int port, int timeout, bool unix) : unix_(unix) {
    if (unix)
        ConnectUnix(host, timeout);
    else
        ConnectTCP(host, port, timeout);
}

Socket::Socket(int descriptor, int timeout) : fd_(descriptor) {
    SetTimeouts(fd_, timeout);
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd_, reinterpret_cast<sockaddr *>(&peer), &length) == 0 && peer.ss_family == AF_INET)
        peer_ = reinterpret_cast<sockaddr_in *>(&peer)->sin_addr.s_addr;
    else
        peer_ = htonl(INADDR_LOOPBACK);
    unix_ = peer.ss_family == AF_UNIX;
}

Socket::~Socket() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (transcript_) fclose(transcript_);
}

void Socket::ConnectTCP(const std::string &host, int port, int timeout) {
    std::vector<uint32_t> addresses;
    if (DNS::ALookup(host, addresses) == 0) throw Exception("A lookup failed", host.c_str());

    const char *failure = "Failed to connect socket";
    for (uint32_t address : addresses) {
        UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) throw Exception("Failed to create socket", host.c_str());
        BindClientAddress(fd.get());
        SetTimeouts(fd.get(), timeout);
        // ConnectOnce closes the descriptor itself when it raises.
        int raw = fd.release();
        failure = ConnectOnce(raw, address, port, timeout, host);
        fd.reset(raw);
        if (!failure) {
            fd_ = fd.release();
            peer_ = address;
            return;
        }
    }
    throw Exception(failure, host.c_str());
}

void Socket::ConnectUnix(const std::string &path, int timeout) {
    sockaddr_un peer{};
    if (path.size() >= sizeof peer.sun_path) throw Exception("Unix socket path too long", path.c_str());
    peer.sun_family = AF_UNIX;
    memcpy(peer.sun_path, path.data(), path.size());
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw Exception("Failed to create Unix socket", path.c_str());
    // A listener whose backlog is full keeps a blocking connect waiting; the
    // send timeout bounds that wait (EAGAIN once it is over), and the
    // receive timeout every later read.
    SetTimeouts(fd.get(), timeout);
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS || errno == ETIMEDOUT)
            throw Exception("Timeout while connecting to Unix socket", path.c_str());
        throw Exception("Failed to connect to Unix socket", path.c_str());
    }
    fd_ = fd.release();
    peer_ = htonl(INADDR_LOOPBACK);
}

void Socket::Transcript(const char *format, ...) {
    if (!transcript_) return;
    va_list args;
    va_start(args, format);
    vfprintf(transcript_, format, args);
    va_end(args);
    fflush(transcript_);
}

void Socket::TranscriptBytes(const char *prefix, const char *data, size_t length, const char *suffix) {
    if (!transcript_) return;
    fputs(prefix, transcript_);
    if (length) fwrite(data, 1, length, transcript_);
    fputs(suffix, transcript_);
    fflush(transcript_);
}

void Socket::SetReadTimeout(int seconds) {
    timeval tv{};
    tv.tv_sec = seconds > 0 ? seconds : 0;
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void Socket::Timeout(const char *what) {
    Transcript("ERROR: %s\n", what);
    throw Exception(what, "");
}

char *Socket::ReadLine(char *buffer, int size) {
    if (size <= 0) return nullptr;
    int length = 0;
    while (length < size - 1) {
        char c;
        int n;
        if (ssl_) {
            n = SSL_read(ssl_, &c, 1);
            if (n <= 0) {
                const int error = SSL_get_error(ssl_, n);
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ||
                    (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)))
                    Timeout("Socket read timeout");
                break;
            }
        } else {
            do {
                n = static_cast<int>(recv(fd_, &c, 1, 0));
            } while (n < 0 && errno == EINTR);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) Timeout("Socket read timeout");
            if (n <= 0) break;
        }
        buffer[length++] = c;
        if (c == '\n') break;
    }
    buffer[length] = '\0';
    if (length == 0) {
        Transcript("<l (no line read)\n");
        return nullptr;
    }
    TranscriptBytes("<l \"", buffer, static_cast<size_t>(length), "\"\n");
    return buffer;
}

int Socket::Read(char *buffer, int size) {
    if (size <= 0) return 0;
    memset(buffer, 0, static_cast<size_t>(size));
    int n;
    if (ssl_) {
        n = SSL_read(ssl_, buffer, size);
        if (n <= 0) {
            const int error = SSL_get_error(ssl_, n);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ||
                (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)))
                Timeout("Socket read timeout");
            if (error == SSL_ERROR_ZERO_RETURN) n = 0;
        }
    } else {
        do {
            n = static_cast<int>(recv(fd_, buffer, static_cast<size_t>(size), 0));
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) Timeout("Socket read timeout");
    }
    TranscriptBytes("<r \"", buffer, n > 0 ? static_cast<size_t>(n) : 0, "\"\n");
    return n;
}

int Socket::Write(const char *data, int length) {
    if (length < 0) length = static_cast<int>(strlen(data));
    int n = 0;
    if (length > 0) {
        if (ssl_) {
            n = SSL_write(ssl_, data, length);
            if (n <= 0) {
                const int error = SSL_get_error(ssl_, n);
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ||
                    (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)))
                    Timeout("Socket write timeout");
            }
        } else {
            // MSG_NOSIGNAL: a peer that went away is an error return, not SIGPIPE.
            do {
                n = static_cast<int>(send(fd_, data, static_cast<size_t>(length), MSG_NOSIGNAL));
            } while (n < 0 && errno == EINTR);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) Timeout("Socket write timeout");
        }
    }
    if (maskTranscript_)
        Transcript(">w <credentials omitted> = %d\n", n);
    else if (transcript_) {
        TranscriptBytes(">w \"", data, static_cast<size_t>(length), "");
        Transcript("\" = %d\n", n);
    }
    return n;
}

int Socket::PrintF(const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *text = nullptr;
    try {
        text = Utils::VPrintF(format, args);
    } catch (const Exception &) {
        text = nullptr;
    }
    va_end(args);
    if (!text) return 0;
    std::unique_ptr<char, decltype(&free)> owned(text, &free);
    return Write(text, -1);
}

void Socket::SetNoDelay(bool on) {
    if (unix_) return;
    int value = on ? 1 : 0;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
}

void Socket::EnableLogging(const std::string &path) {
    if (transcript_) {
        fclose(transcript_);
        transcript_ = nullptr;
    }
    // The transcript holds the whole conversation: readable by the owner
    // only, and never written through a symbolic link.
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return;
    fchmod(fd.get(), 0600);
    transcript_ = fdopen(fd.get(), "w");
    if (transcript_) fd.release();
}

}  // namespace Core

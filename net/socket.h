// Core::Socket - a client stream socket to another server: outbound SMTP,
// milters, the storage node, and (wrapped around an accepted descriptor)
// the control port's connections.
//
// It connects by host name over IPv4 with a connect timeout, or to a Unix
// socket; binds outgoing connections to the configured client_addr; reads
// lines and blocks, writes, formats output; optionally writes a transcript
// of the conversation; and upgrades the connection to TLS as a client, with
// DANE verification when TLSA records are given, or with verification of
// the certificate chain and host name (StartTLSVerified).
//
// Ownership: a Socket owns its descriptor, its TLS objects and its
// transcript file; it belongs to one thread at a time.  Connect failures
// and read/write timeouts raise Core::Exception; StartTLS never raises.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "net/dns.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace Core {

// What StartTLS found when DANE was used.
struct DANEResult {
    int usable_records = 0;       // TLSA records the TLS library accepted
    bool verify_enabled = false;  // peer verification was switched on
    bool verified = false;        // the handshake's verification result was OK
    int depth = -1;               // chain depth of the matching certificate, -1 if none
    uint8_t usage = 255;          // the matching TLSA record's parameters
    uint8_t selector = 255;
    uint8_t matching_type = 255;
};

class Socket {
public:
    // Connects to host:port over IPv4 (every address of the host in turn),
    // or to the Unix socket at path `host` when `unix` is set.  `timeout`
    // in seconds bounds the connect and every read and write; 0 or less
    // means no limit.
    Socket(const std::string &host, int port, int timeout, bool unix);
    // Wraps a connected descriptor (owned from now on); a positive timeout
    // sets its receive and send timeouts.
    Socket(int descriptor, int timeout);
    ~Socket();
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    // Up to and including LF, at most size-1 bytes, terminated; null when
    // nothing was read.
    char *ReadLine(char *buffer, int size);
    // One receive of up to size bytes (buffer cleared first): the count,
    // 0 at end of stream, negative on error.
    int Read(char *buffer, int size);
    // One send of `length` bytes (-1: up to the terminating NUL).
    int Write(const char *data, int length = -1);
    int PrintF(const char *format, ...);
    void SetNoDelay(bool on);
    // Replaces the limit of every later read (seconds; 0 or less: none).
    void SetReadTimeout(int seconds);
    // Opens (truncating, mode 0600) a transcript at `path`; any earlier one
    // is closed.
    void EnableLogging(const std::string &path);

    // Client TLS handshake over the connection.  DANE is used when `result`
    // and `tlsa` are given and `tlsa` is not empty.  False with the reason
    // in `error`; the plain connection then stays open.
    bool StartTLS(std::string &error, const std::vector<TLSARecord> *tlsa, const std::string &baseDomain,
                  const std::string &alternativeName, DANEResult *result);
    // Client TLS handshake that verifies the peer: its certificate chain
    // must lead to a trusted root (the system's trust store, or when
    // `caFile` is not empty the PEM certificates in that file only) and the
    // certificate must name `hostName`, which is also sent as SNI.  False
    // with the reason in `error`, as StartTLS.
    bool StartTLSVerified(std::string &error, const std::string &hostName, const std::string &caFile);

    // While on, Write records "<credentials omitted>" in the transcript
    // instead of the bytes sent.
    void MaskTranscript(bool on) { maskTranscript_ = on; }

    bool TLSActive() const { return ssl_ != nullptr; }
    int Descriptor() const { return fd_; }
    // The peer's IPv4 address in network byte order (127.0.0.1 for Unix
    // sockets).
    uint32_t PeerAddress() const { return peer_; }

private:
    int fd_ = -1;
    uint32_t peer_ = 0;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    FILE *transcript_ = nullptr;
    bool unix_ = false;
    bool maskTranscript_ = false;

    void ConnectTCP(const std::string &host, int port, int timeout);
    void ConnectUnix(const std::string &path, int timeout);
    // The handshake on a prepared connection object (owned from here on);
    // false with `error` filled and the TLS objects freed.
    struct TLSContextFree {
        void operator()(SSL_CTX *ctx) const;
    };
    struct TLSConnectionFree {
        void operator()(SSL *ssl) const;
    };
    using TLSContextPtr = std::unique_ptr<SSL_CTX, TLSContextFree>;
    using TLSConnectionPtr = std::unique_ptr<SSL, TLSConnectionFree>;

    // Runs the handshake on objects made by a StartTLS variant; on success
    // the socket keeps them, on failure they are freed.
    bool Handshake(std::string &error, TLSContextPtr ctx, TLSConnectionPtr connection, bool checkVerification,
                   const char *verificationName);
    void Transcript(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void TranscriptBytes(const char *prefix, const char *data, size_t length, const char *suffix);
    [[noreturn]] void Timeout(const char *what);
};

}  // namespace Core

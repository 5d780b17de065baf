// APNSConnection: the TLS connection to the push service and the frames
// sent over it.  See apns.h.
//
// The error check never blocks: a readable socket may hold only TLS
// records without data (session tickets), so the read is done without
// waiting and "nothing yet" is not taken for an error.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

#include "control/apns.h"
#include "core/log.h"

namespace {

constexpr int kComponent = 32;

template <typename... Args>
void Log(int severity, const char *format, Args... args) {
    Core::LogF(kComponent, severity, format, args...);
}

// Appends the low `bytes` bytes of value, most significant first: value 0x01020304 with bytes 2
// appends 0x03 then 0x04, so callers must keep the value within range themselves.
void PutBigEndian(std::string &out, uint32_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

struct BioFree {
    void operator()(BIO *bio) const { BIO_free(bio); }
};

}  // namespace

// A token is accepted only as a non-empty, even-length run of hex digits, so APNSFrame can turn
// each pair into one byte; "ab1" fails on its odd length and "zz" on its digits.
bool IsValidDeviceToken(const std::string &token) {
    if (token.empty() || token.size() % 2 != 0) return false;
    for (const char c : token)
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Builds a frame of a 1 byte, the identifier and expiry as 4 bytes each, the token's byte count as
// 2 bytes, the token bytes, the payload length as 2 bytes and the payload. An empty result means
// the token is invalid or a length does not fit in 2 bytes.
std::string APNSFrame(const APNSMessage &message) {
    if (!IsValidDeviceToken(message.deviceToken) || message.deviceToken.size() / 2 > 0xffff ||
        message.payload.size() > 0xffff)
        return std::string();
    std::string frame(1, '\x01');
    PutBigEndian(frame, static_cast<uint32_t>(message.identifier), 4);
    PutBigEndian(frame, static_cast<uint32_t>(message.expiry), 4);
    PutBigEndian(frame, static_cast<uint32_t>(message.deviceToken.size() / 2), 2);
    // Each pair of hex digits becomes one byte: token "0aff" gives length 0x0002 and then bytes
    // 0x0a 0xff.
    for (size_t i = 0; i < message.deviceToken.size(); i += 2)
        frame += static_cast<char>(std::stoi(message.deviceToken.substr(i, 2), nullptr, 16));
    PutBigEndian(frame, static_cast<uint32_t>(message.payload.size()), 2);
    return frame + message.payload;
}

APNSConnection::APNSConnection(Core::MySQL_DB *db, const std::string &host, int port,
                               const std::string &certificatePEM, const std::string &privateKeyPEM)
    : db_(db), host_(host), port_(port) {
    // A constructor that throws never runs the destructor, so whatever was already parsed or
    // created is freed here before the exception goes on.
    try {
        parseCertificate(certificatePEM);
        parsePrivateKey(privateKeyPEM);
        initSSLCtx();
    } catch (...) {
        freeInitialData();
        throw;
    }
}

APNSConnection::~APNSConnection() {
    disconnect();
    freeInitialData();
}

void APNSConnection::parseCertificate(const std::string &pem) {
    if (certificate_) throw std::runtime_error("Certificate already loaded");
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) throw std::runtime_error("Failed to create certificate BIO");
    certificate_ = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!certificate_) throw std::runtime_error("Failed to parse certificate");
}

void APNSConnection::parsePrivateKey(const std::string &pem) {
    if (privateKey_) throw std::runtime_error("Private key already loaded");
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) throw std::runtime_error("Failed to create private key BIO");
    privateKey_ = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (!privateKey_) throw std::runtime_error("Failed to parse private key");
}

// Needs certificate_ and privateKey_ already parsed. AUTO_RETRY lets blocking reads and writes go
// on past TLS records that carry no data, and the peer's certificate must verify against the
// system's default CA paths.
void APNSConnection::initSSLCtx() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) throw std::runtime_error("Failed to create SSL context");
    if (SSL_CTX_use_certificate(ctx_, certificate_) != 1) throw std::runtime_error("Failed to use certificate");
    if (SSL_CTX_use_PrivateKey(ctx_, privateKey_) != 1) throw std::runtime_error("Failed to use private key");
    SSL_CTX_set_mode(ctx_, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_default_verify_paths(ctx_);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
}

// Every pointer is nulled after freeing, so calling this again frees nothing twice.
void APNSConnection::freeInitialData() {
    if (ctx_) SSL_CTX_free(ctx_);
    if (certificate_) X509_free(certificate_);
    if (privateKey_) EVP_PKEY_free(privateKey_);
    ctx_ = nullptr;
    certificate_ = nullptr;
    privateKey_ = nullptr;
}

bool APNSConnection::connect() {
    if (connected_) {
        Log(8, "Already connected");
        return true;
    }
    // The SSL BIO owns the SSL object and, once connected, the socket; freeing the BIO chain
    // releases them all, which is why fail and disconnect only reset ssl_ and socket_.
    bio_ = BIO_new_ssl_connect(ctx_);
    if (!bio_) {
        Log(2, "Failed to create SSL BIO");
        return false;
    }
    auto fail = [this](const char *format, long code) {
        Log(2, format, static_cast<int>(code));
        BIO_free_all(bio_);
        bio_ = nullptr;
        ssl_ = nullptr;
        socket_ = -1;
        return false;
    };
    long rc = BIO_set_conn_hostname(bio_, host_.c_str());
    if (rc != 1) return fail("Failed to set BIO hostname (%d)", rc);
    rc = BIO_set_conn_port(bio_, std::to_string(port_).c_str());
    if (rc != 1) return fail("Failed to set BIO port (%d)", rc);
    BIO_get_ssl(bio_, &ssl_);
    if (!ssl_) return fail("Failed to get BIO SSL", 0);
    SSL_set_tlsext_host_name(ssl_, host_.c_str());
    // SNI names the host to the service, and SSL_set1_host makes verification also check the
    // certificate's name against it.
    SSL_set1_host(ssl_, host_.c_str());
    // Connect and handshake without blocking, each step waiting at most
    // until the deadline: a service that never answers must not hold the
    // dispatcher (and the daemon's shutdown, which waits for it).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_);
    BIO_set_nbio(bio_, 1);
    bool handshaking = false;
    for (;;) {
        // Connect first; once BIO_do_connect returns 1 the socket is known and the loop turns to
        // BIO_do_handshake, ending when that returns 1. Any result that may not be retried fails
        // at once.
        rc = handshaking ? BIO_do_handshake(bio_) : BIO_do_connect(bio_);
        if (rc == 1 && handshaking) break;
        if (rc == 1) {
            if (BIO_get_fd(bio_, &socket_) < 0) return fail("Failed to get BIO fd", 0);
            handshaking = true;
            continue;
        }
        if (!BIO_should_retry(bio_))
            return fail(handshaking ? "SSL handshake with APNS service failed (%d)"
                                    : "Failed to connect to APNS service (%d)",
                        rc);
        int fd = -1;
        BIO_get_fd(bio_, &fd);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (fd < 0 || left <= 0) return fail("Timeout while connecting to APNS service (%d)", timeout_);
        // Waits for whichever direction the BIO is blocked on, for at most the time left; a poll
        // timeout or EINTR just loops, and a pass with no time left fails.
        pollfd p{fd, static_cast<short>(BIO_should_read(bio_) ? POLLIN : POLLOUT), 0};
        if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            return fail("Failed to connect to APNS service (%d)", rc);
    }
    // From here on plain blocking I/O, each read and write bounded.
    const int flags = fcntl(socket_, F_GETFL);
    // With O_NONBLOCK cleared and both socket timeouts set to timeout_ seconds, SSL_write in
    // sendMessage waits, but not longer than that.
    fcntl(socket_, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{};
    tv.tv_sec = timeout_;
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    connected_ = true;
    return true;
}

void APNSConnection::disconnect() {
    if (bio_) BIO_free_all(bio_);
    bio_ = nullptr;
    ssl_ = nullptr;
    socket_ = -1;
    connected_ = false;
}

// False when not connected or the message cannot be framed; true only when SSL_write reports the
// whole frame written.
bool APNSConnection::sendMessage(const APNSMessage &message) {
    if (!connected_) return false;
    const std::string frame = APNSFrame(message);
    if (frame.empty()) return false;
    return SSL_write(ssl_, frame.data(), static_cast<int>(frame.size())) == static_cast<int>(frame.size());
}

// True when the connection should be dropped, with error filled in; false when nothing has
// arrived. No connection or a failing poll gives true with error left default-constructed.
bool APNSConnection::checkForErrors(APNSError &error) {
    error = APNSError{};
    if (!connected_) return true;
    pollfd p{socket_, POLLIN, 0};
    const int ready = poll(&p, 1, 0);
    if (ready < 0) return true;
    // SSL_pending counts data already decrypted inside the SSL object, which poll on the socket
    // cannot see.
    if (ready == 0 && SSL_pending(ssl_) == 0) return false;

    // Read without waiting: a ticket alone leaves nothing to read.
    const int flags = fcntl(socket_, F_GETFL);
    fcntl(socket_, F_SETFL, flags | O_NONBLOCK);
    unsigned char data[6] = {};
    const int n = SSL_read(ssl_, data, sizeof(data));
    const int sslError = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
    // The flags are restored before the result is looked at, so later writes block again whatever
    // the read returned.
    fcntl(socket_, F_SETFL, flags);
    if (n <= 0 && (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE)) return false;
    if (n <= 0) {
        Log(1, "Unknown error while reading data from APNS (%d)", sslError);
        error.status = 255;
        return true;
    }
    // Only a reply starting with 8 and holding at least a status byte is decoded; with all 6 bytes
    // the last four give the rejected message's identifier, most significant first. Anything else
    // read reports status 255.
    if (data[0] == 8 && n >= 2) {
        error.status = data[1];
        if (n == 6)
            error.identifier = static_cast<int>((static_cast<uint32_t>(data[2]) << 24) | (data[3] << 16) |
                                                (data[4] << 8) | data[5]);
    } else {
        error.status = 255;
    }
    return true;
}

// Push notifications for mail clients that registered through IMAP: the
// APNSDispatcher sends them over one persistent APNSConnection (TLS with a
// client certificate, the binary provider interface).
//
// The dispatcher runs on a thread of the queue daemon; the control port's
// thread hands it notifications (enqueue).  It keeps the notifications
// that wait and the last 128 it sent: when the service rejects one, that
// one is dropped and the ones sent after it go out again on the next
// connection.  After a failure it reconnects after 1 s, 2 s, 4 s, ... at
// most one hour.  A notification whose device token is not an even
// number of hex digits is dropped with a log line when it is handed over,
// so it can never keep the dispatcher reconnecting.
//
// The connection waits at most 30 seconds for the service to connect and
// shake hands, and as long for each later write.
//
// The connection verifies the service's certificate chain against the
// system's trusted certificates (SSL_CERT_FILE/SSL_CERT_DIR name others)
// and its name against the configured host.
//   connection, frames      apns_connection.cpp
//   dispatcher loop         apns_dispatcher.cpp
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "queue/msgqueue.h"

namespace Core {
class MySQL_DB;
}

struct APNSMessage {
    int identifier = 0;  // 0: not yet assigned
    int expiry = 0;      // unix time, 0: none
    std::string deviceToken;  // hex digits, two per byte
    std::string payload;      // JSON
};

struct APNSError {
    int status = 0;      // the error response's status byte, 255 for unreadable data
    int identifier = 0;  // the notification it names, 0 for none
};

// True for a non-empty, even-length run of hex digits.
bool IsValidDeviceToken(const std::string &token);
// The frame of one notification (command 1); empty for an invalid token.
std::string APNSFrame(const APNSMessage &message);

class APNSConnection {
public:
    // Parses certificate and key and prepares the TLS context; throws
    // std::runtime_error with the reason.
    APNSConnection(Core::MySQL_DB *db, const std::string &host, int port, const std::string &certificatePEM,
                   const std::string &privateKeyPEM);
    ~APNSConnection();
    APNSConnection(const APNSConnection &) = delete;
    APNSConnection &operator=(const APNSConnection &) = delete;

    // Connects and shakes hands, waiting at most the timeout for the
    // service; false (logged) on any failure.
    bool connect();
    void disconnect();
    // Seconds for the connect with its handshake, and for every later read
    // and write.
    void setTimeout(int seconds) { timeout_ = seconds; }
    static constexpr int kTimeout = 30;
    bool connected() const { return connected_; }
    // True when the whole frame was written.
    bool sendMessage(const APNSMessage &message);
    // True when the connection must be reset; `error` says why.
    bool checkForErrors(APNSError &error);

private:
    void parseCertificate(const std::string &pem);
    void parsePrivateKey(const std::string &pem);
    void initSSLCtx();
    void freeInitialData();

    Core::MySQL_DB *db_;
    std::string host_;
    int port_;
    SSL_CTX *ctx_ = nullptr;
    X509 *certificate_ = nullptr;
    EVP_PKEY *privateKey_ = nullptr;
    BIO *bio_ = nullptr;
    SSL *ssl_ = nullptr;
    int socket_ = -1;
    bool connected_ = false;
    int timeout_ = kTimeout;
};

class APNSDispatcher : public QueuePushDispatcher {
public:
    // `db` may be null: the dispatcher's thread then logs through a
    // connection of its own.  Throws std::runtime_error (see APNSConnection).
    APNSDispatcher(Core::MySQL_DB *db, const std::string &host, int port, const std::string &certificatePEM,
                   const std::string &privateKeyPEM);

    void enqueue(const APNSMessage &message);
    void run() override;
    void quit() override;
    void reenqueueAfterError(unsigned int identifier);

    static constexpr size_t kHistory = 128;

private:
    // The first waiting notification, waiting up to 10 ms for one.
    bool takeMessage(APNSMessage &message);
    void putBack(const APNSMessage &message);

    Core::MySQL_DB *db_;
    APNSConnection connection_;
    int counter_ = 0;
    std::atomic<bool> running_{true};
    std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<APNSMessage> pending_;
    std::deque<APNSMessage> history_;
};

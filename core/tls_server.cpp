// Server-side TLS on standard input/output: BeginTLS runs the handshake on
// the server stream (session_io.h), under a receive timeout that is cleared
// again in every outcome, with the context PrepareServerTLS built once for
// the process (the launcher's) or else a fresh one from the files in
// <base>/tls/.  The context loads no CA store: the server asks no client
// for a certificate, so it has nothing to verify.
//
// What a client is offered, on every port: TLS 1.2 with ECDHE or DHE key
// exchange and AEAD ciphers only (no static-RSA key exchange, no CBC), and
// TLS 1.3; the server's order of preference decides.  The setting
// `ssl_cipher_list` replaces that list (for instance "DEFAULT" for the
// library's own list, with the older suites and protocol versions, for
// clients that know nothing better); the groups of the key exchange are the
// same for both (tls_dh.cpp).
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "config.h"
#include "globals.h"
#include "mysql_db.h"
#include "paths.h"
#include "session_io.h"
#include "utils.h"

namespace Core {

namespace {

struct CtxFree { void operator()(SSL_CTX *c) const { SSL_CTX_free(c); } };
struct X509Free { void operator()(X509 *x) const { X509_free(x); } };
struct PKeyFree { void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); } };
struct FileClose { void operator()(FILE *f) const { fclose(f); } };

using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using FilePtr = std::unique_ptr<FILE, FileClose>;

void SetMessage(char *message, const char *text) {
    if (message) snprintf(message, 56, "%s", text);
}

const char *HandshakeErrorText(int code) {
    switch (code) {
    case SSL_ERROR_SSL: return "SSL error";
    case SSL_ERROR_WANT_READ: return "Incomplete transaction";
    case SSL_ERROR_WANT_WRITE: return "Incomplete transaction";
    case SSL_ERROR_WANT_X509_LOOKUP: return "Invalid X509 lookup request";
    case SSL_ERROR_SYSCALL: return "Syscall error";
    case SSL_ERROR_ZERO_RETURN: return "Connection terminated";
    case SSL_ERROR_WANT_CONNECT: return "Incomplete transaction";
    default: return "Unknown error";
    }
}

std::string TLSFile(const char *name) { return BasePath(std::string("tls/") + name); }

// The TLS 1.2 suites offered when `ssl_cipher_list` is empty, in the
// server's order: forward secrecy and authenticated encryption only.
constexpr char kDefaultCipherList[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

}  // namespace

bool Utils::SetSocketRecvTimeout(int socket, int seconds) {
    struct timeval tv = {seconds, 0};
    return setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
}

bool Utils::TLSAvailable() {
    return FileExists(TLSFile("server.key").c_str()) && FileExists(TLSFile("server.cert").c_str());
}

namespace {

// The server context from the files in <base>/tls/; null (and `message`)
// when it cannot be built.
CtxPtr BuildServerContext(Utils &self, char *message) {
    const std::string keyFile = TLSFile("server.key"), certFile = TLSFile("server.cert"),
                      chainFile = TLSFile("chain.cert");
    if (!self.FileExists(keyFile.c_str()) || !self.FileExists(certFile.c_str())) {
        SetMessage(message, "Server TLS configuration invalid (cannot find key/cert)");
        return nullptr;
    }

    CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        SetMessage(message, "SSL error while creating CTX");
        return nullptr;
    }

    // A list the library rejects falls back to the built-in one, never to
    // the library's default.
    const char *cipherList = cfg ? cfg->Get("ssl_cipher_list") : nullptr;
    bool ownList = cipherList && *cipherList;
    if (ownList && SSL_CTX_set_cipher_list(ctx.get(), cipherList) != 1) {
        ERR_clear_error();
        if (db) db->Log(1, 2, self.PrintF("Failed to set SSL cipher list: %s", cipherList));
        ownList = false;
    }
    if (!ownList) {
        if (SSL_CTX_set_cipher_list(ctx.get(), kDefaultCipherList) != 1 ||
            SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
            SetMessage(message, "SSL error while creating CTX");
            return nullptr;
        }
    }

    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_SSLv3 | SSL_OP_CRYPTOPRO_TLSEXT_BUG |
                                       SSL_OP_SAFARI_ECDHE_ECDSA_BUG |
                                       SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS |
                                       SSL_OP_LEGACY_SERVER_CONNECT |
                                       SSL_OP_CIPHER_SERVER_PREFERENCE);

    if (SSL_CTX_use_certificate_file(ctx.get(), certFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        SetMessage(message, "SSL error while loading certificate");
        return nullptr;
    }

    if (self.FileExists(chainFile.c_str())) {
        if (FilePtr fp{fopen(chainFile.c_str(), "r")}) {
            while (X509 *extra = PEM_read_X509(fp.get(), nullptr, nullptr, nullptr)) {
                if (SSL_CTX_add_extra_chain_cert(ctx.get(), extra) != 1) {
                    X509_free(extra);
                    break;
                }
            }
        }
        ERR_clear_error();
    }

    PKeyPtr key;
    if (FilePtr fp{fopen(keyFile.c_str(), "r")})
        key.reset(PEM_read_PrivateKey(fp.get(), nullptr, nullptr, nullptr));
    if (!key) {
        SetMessage(message, "SSL error while loading private key");
        return nullptr;
    }
    X509 *cert = SSL_CTX_get0_certificate(ctx.get());
    if (!cert || X509_check_private_key(cert, key.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
        ERR_clear_error();
        SetMessage(message, "Private key and certificate do not match");
        return nullptr;
    }

    Utils::SetTLSDHParams(ctx.get(), TLSFile("dh.pem").c_str());
    return ctx;
}

// The context kept by PrepareServerTLS, shared by every session of the
// process (and inherited by a launcher's children).  Never freed at exit,
// where the library may already be cleaned up.
SSL_CTX *g_keptContext = nullptr;

struct SSLFree { void operator()(SSL *s) const { SSL_free(s); } };
using SSLPtr = std::unique_ptr<SSL, SSLFree>;

// One handshake and one record each way with the context, in memory.  The
// library sets up much of what a session needs on first use (the fetched
// algorithms, the key's Montgomery forms and blinding); done once here, in
// the process whose children serve the sessions, it is inherited by every
// child instead of being done again in each.  Failing here costs nothing
// but that.
void WarmUp(SSL_CTX *serverContext) {
    CtxPtr clientContext(SSL_CTX_new(TLS_client_method()));
    if (!clientContext) return;
    SSL_CTX_set_verify(clientContext.get(), SSL_VERIFY_NONE, nullptr);
    SSLPtr server(SSL_new(serverContext)), client(SSL_new(clientContext.get()));
    BIO *serverSide = nullptr, *clientSide = nullptr;
    if (!server || !client || BIO_new_bio_pair(&serverSide, 0, &clientSide, 0) != 1) {
        ERR_clear_error();
        return;
    }
    SSL_set_bio(server.get(), serverSide, serverSide);
    SSL_set_bio(client.get(), clientSide, clientSide);
    SSL_set_accept_state(server.get());
    SSL_set_connect_state(client.get());
    bool serverDone = false, clientDone = false;
    for (int round = 0; round < 16 && !(serverDone && clientDone); ++round) {
        if (!clientDone) clientDone = SSL_do_handshake(client.get()) == 1;
        if (!serverDone) serverDone = SSL_do_handshake(server.get()) == 1;
    }
    if (serverDone && clientDone) {
        char byte = 0;
        if (SSL_write(server.get(), "x", 1) == 1) (void)SSL_read(client.get(), &byte, 1);
        if (SSL_write(client.get(), "x", 1) == 1) (void)SSL_read(server.get(), &byte, 1);
    }
    ERR_clear_error();
}

}  // namespace

bool Utils::PrepareServerTLS(char *message) {
    CtxPtr ctx = BuildServerContext(*this, message);
    if (!ctx) return false;
    WarmUp(ctx.get());
    SSL_CTX_free(g_keptContext);
    g_keptContext = ctx.release();
    return true;
}

bool Utils::BeginTLS(SSL_CTX *context, char *message, int timeout) {
    CtxPtr fresh;
    if (!context) context = g_keptContext;
    if (!context) {
        fresh = BuildServerContext(*this, message);
        if (!fresh) return false;
        context = fresh.get();
    }

    // The session belongs to the server stream; `ssl` names it for plugins.
    const int rc = ServerStream().AcceptTLS(context, timeout);
    if (rc < 0) {
        SetMessage(message, "SSL error while creating layer");
        return false;
    }
    if (rc > 0) {
        SetMessage(message, HandshakeErrorText(rc));
        return false;
    }
    ::ssl = ServerStream().TLS();
    SetMessage(message, "Success");
    return true;
}

}  // namespace Core

// Core::Socket: the client TLS handshakes.  StartTLS runs opportunistic
// TLS, with DANE verification against the given TLSA records; and
// StartTLSVerified, for peers named by configuration (relays), verifies the
// certificate chain and the host name.
//
// Neither raises: a failed handshake frees the TLS objects, writes the
// reason to the transcript and returns false with it in `error`; the plain
// connection stays open and the caller decides what to do.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "net/socket.h"

namespace Core {

namespace {

// The options every client context gets: interoperability with old
// servers, no SSLv3.
constexpr uint64_t kClientOptions = SSL_OP_LEGACY_SERVER_CONNECT | SSL_OP_SAFARI_ECDHE_ECDSA_BUG |
                                    SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS | SSL_OP_NO_SSLv3 |
                                    SSL_OP_CRYPTOPRO_TLSEXT_BUG;

// Indexes the table by the library's error code; anything outside 0..8, e.g. 9 or -1, gives
// "unknown error".
const char *SSLErrorName(int code) {
    static const char *const names[] = {
        "SSL_ERROR_NONE",        "SSL_ERROR_SSL",          "SSL_ERROR_WANT_READ",
        "SSL_ERROR_WANT_WRITE",  "SSL_ERROR_WANT_X509_LOOKUP", "SSL_ERROR_SYSCALL",
        "SSL_ERROR_ZERO_RETURN", "SSL_ERROR_WANT_CONNECT",  "SSL_ERROR_WANT_ACCEPT",
    };
    return code >= 0 && code <= 8 ? names[code] : "unknown error";
}

// E.g. ("SSL_ERROR_SYSCALL", -1, 5, 0) gives "SSL error while connecting: SSL_ERROR_SYSCALL (-1,
// 5, 0)".
std::string HandshakeError(const char *name, int ret, int code, long verifyResult) {
    return std::string("SSL error while connecting: ") + name + " (" + std::to_string(ret) + ", " +
           std::to_string(code) + ", " + std::to_string(verifyResult) + ")";
}

}  // namespace

// Out-of-line deleters, so the header can name the smart pointers with only forward-declared TLS
// types.
void Socket::TLSContextFree::operator()(SSL_CTX *ctx) const { SSL_CTX_free(ctx); }
void Socket::TLSConnectionFree::operator()(SSL *ssl) const { SSL_free(ssl); }

bool Socket::Handshake(std::string &error, TLSContextPtr ctx, TLSConnectionPtr connection, bool checkVerification,
                       const char *verificationName) {
    SSL *ssl = connection.get();
    auto fail = [&](const std::string &text) {
        error = text;
        Transcript("%s\n", text.c_str());
        return false;
    };
    // Every failure path returns while `ctx` and `connection` still own the objects, so they are
    // freed on the way out and ssl_ and ctx_ stay null.
    if (SSL_set_fd(ssl, fd_) != 1) return fail("SSL error while connecting: cannot attach socket");
    const int ret = SSL_connect(ssl);
    if (ret <= 0) {
        const int code = SSL_get_error(ssl, ret);
        const char *name = SSLErrorName(code);
        long verifyResult = 0;
        // Only a protocol error with a verification result other than OK is reported under
        // `verificationName` with that result; otherwise the library's error name is used and the
        // result shows as 0.
        if (code == SSL_ERROR_SSL && checkVerification && SSL_get_verify_result(ssl) != X509_V_OK) {
            name = verificationName;
            verifyResult = SSL_get_verify_result(ssl);
        }
        return fail(HandshakeError(name, ret, code, verifyResult));
    }
    // A resumed session may skip certificate checks; one whose stored verification result is not
    // OK is refused.
    if (SSL_session_reused(ssl) && SSL_get_verify_result(ssl) != X509_V_OK)
        return fail(HandshakeError("Reused session not authenticated", ret, -1, SSL_get_verify_result(ssl)));
    // From here the destructor frees both objects, and TLSActive reports true.
    ctx_ = ctx.release();
    ssl_ = connection.release();
    return true;
}

bool Socket::StartTLS(std::string &error, const std::vector<TLSARecord> *tlsa, const std::string &baseDomain,
                      const std::string &alternativeName, DANEResult *result) {
    // DANE needs all three: a result to fill, a TLSA list, and at least one record in it;
    // otherwise verification is off.
    const bool dane = result && tlsa && !tlsa->empty();
    Transcript("StartTLS (enableDANE = %d, |tlsaRecords| = %lu): ", dane ? 1 : 0,
               static_cast<unsigned long>(tlsa ? tlsa->size() : 0));
    auto fail = [&](const char *text) {
        error = text;
        Transcript("%s\n", text);
        return false;
    };

    TLSContextPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return fail("SSL error while creating CTX");
    if (dane && SSL_CTX_dane_enable(ctx.get()) <= 0) return fail("SSL error while enabling DANE on CTX");
    SSL_CTX_set_options(ctx.get(), kClientOptions);
    TLSConnectionPtr connection(SSL_new(ctx.get()));
    if (!connection) return fail("SSL error while creating layer");
    SSL *ssl = connection.get();

    if (dane) {
        if (SSL_dane_enable(ssl, baseDomain.c_str()) <= 0) return fail("SSL error while enabling DANE on SSL");
        // Names in end-entity certificates are not checked against the reference names.
        SSL_dane_set_flags(ssl, DANE_FLAG_NO_DANE_EE_NAMECHECKS);
        // An extra accepted name beside baseDomain, added only when it differs.
        if (!alternativeName.empty() && alternativeName != baseDomain)
            SSL_add1_host(ssl, alternativeName.c_str());
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);

        result->usable_records = 0;
        for (const TLSARecord &record : *tlsa) {
            // Only usages 2 and 3 are offered to the library; others are skipped without a
            // transcript note, as are records with no data.
            if (record.usage != 2 && record.usage != 3) continue;
            if (record.data.empty()) continue;
            const int added = SSL_dane_tlsa_add(
                ssl, static_cast<uint8_t>(record.usage), static_cast<uint8_t>(record.selector),
                static_cast<uint8_t>(record.matching_type),
                reinterpret_cast<const unsigned char *>(record.data.data()), record.data.size());
            if (added > 0)
                ++result->usable_records;
            else
                Transcript("(TLSA record not usable: %d %d %d %lu) ", record.usage, record.selector,
                           record.matching_type, static_cast<unsigned long>(record.data.size()));
        }
        Transcript("(usable TLSA records: %d) ", result->usable_records);
        // Verification is switched on only when some record was accepted; e.g. a list with only
        // usage 0 and 1 records leaves the handshake unverified and verify_enabled false.
        if (result->usable_records > 0) {
            SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
            result->verify_enabled = true;
            Transcript("(SSL_VERIFY_PEER set) ");
        } else {
            SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
            result->verify_enabled = false;
            Transcript("(SSL_VERIFY_NONE set) ");
        }
    } else {
        SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    }

    // After this call the local `ssl` must not be used on failure; on success the same object is
    // reachable as ssl_, which the code below reads.
    if (!Handshake(error, std::move(ctx), std::move(connection), dane, "DANE verification failed")) return false;

    if (dane) {
        result->verified = SSL_get_verify_result(ssl_) == X509_V_OK;
        // The depth of the certificate that matched a record, or negative when none did; the
        // record's parameters are read only then.
        result->depth = SSL_get0_dane_authority(ssl_, nullptr, nullptr);
        if (result->depth >= 0) {
            uint8_t usage = 255, selector = 255, matchingType = 255;
            SSL_get0_dane_tlsa(ssl_, &usage, &selector, &matchingType, nullptr, nullptr);
            result->usage = usage;
            result->selector = selector;
            result->matching_type = matchingType;
        }
    }
    // Set after the handshake so Read and ReadLine get data instead of a want-read return, which
    // they would treat as a timeout.
    SSL_set_mode(ssl_, SSL_MODE_AUTO_RETRY);
    Transcript("OK\n");
    return true;
}

bool Socket::StartTLSVerified(std::string &error, const std::string &hostName, const std::string &caFile) {
    Transcript("StartTLS (verify peer %s): ", hostName.c_str());
    auto fail = [&](const char *text) {
        error = text;
        Transcript("%s\n", text);
        return false;
    };

    TLSContextPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return fail("SSL error while creating CTX");
    SSL_CTX_set_options(ctx.get(), kClientOptions);
    // An empty caFile means the system trust store; otherwise only the certificates in that file
    // are trusted.
    const bool trustLoaded = caFile.empty()
                                 ? SSL_CTX_set_default_verify_paths(ctx.get()) == 1
                                 : SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) == 1;
    if (!trustLoaded) return fail("SSL error while loading trusted certificates");
    TLSConnectionPtr connection(SSL_new(ctx.get()));
    if (!connection) return fail("SSL error while creating layer");
    SSL *ssl = connection.get();
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An empty name is refused before the handshake; the name is both checked against the
    // certificate and sent as SNI.
    if (hostName.empty() || SSL_set1_host(ssl, hostName.c_str()) != 1 ||
        SSL_set_tlsext_host_name(ssl, hostName.c_str()) != 1)
        return fail("SSL error while setting the peer name");

    if (!Handshake(error, std::move(ctx), std::move(connection), true, "certificate verification failed"))
        return false;
    // SSL_VERIFY_PEER fails the handshake on a bad chain or name; this holds
    // the line should that ever change.
    if (SSL_get_verify_result(ssl_) != X509_V_OK || !SSL_get0_peer_certificate(ssl_)) {
        // Handshake has already moved the objects into ssl_ and ctx_, so they are freed here by
        // hand and set to null, keeping the destructor from freeing them again and TLSActive
        // false.
        error = HandshakeError("certificate verification failed", 1, -1, SSL_get_verify_result(ssl_));
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        ssl_ = nullptr;
        ctx_ = nullptr;
        Transcript("%s\n", error.c_str());
        return false;
    }
    SSL_set_mode(ssl_, SSL_MODE_AUTO_RETRY);
    Transcript("OK\n");
    return true;
}

}  // namespace Core

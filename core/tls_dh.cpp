// Ephemeral key parameters of the server TLS context: finite-field
// Diffie-Hellman groups chosen by key length, and the groups of ECDHE
// (and of TLS 1.3) in the server's order: X25519, P-256, P-384.
//
// Only groups of 2048 bits and more are ever offered: a request for a
// shorter group is answered with the 2048-bit group.  The groups are the
// well-known safe-prime MODP groups (generator 2), built on first use and
// kept for the life of the process.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/ssl.h>

#include <mutex>

#include "utils.h"

namespace Core {

namespace {

DH *BuildGroup(BIGNUM *(*primeFn)(BIGNUM *)) {
    DH *dh = DH_new();
    BIGNUM *p = primeFn(nullptr);
    BIGNUM *g = BN_new();
    if (!dh || !p || !g || !BN_set_word(g, 2) || !DH_set0_pqg(dh, p, nullptr, g)) {
        DH_free(dh);
        BN_free(p);
        BN_free(g);
        return nullptr;
    }
    return dh;
}

DH *Group(int bits) {
    static std::once_flag once2048, once4096;
    static DH *dh2048 = nullptr, *dh4096 = nullptr;
    if (bits == 4096) {
        std::call_once(once4096, [] { dh4096 = BuildGroup(BN_get_rfc3526_prime_4096); });
        return dh4096;
    }
    std::call_once(once2048, [] { dh2048 = BuildGroup(BN_get_rfc3526_prime_2048); });
    return dh2048;
}

DH *ChooseDH(SSL *s, int isExport, int keyLength) {
    (void)isExport;
    int bits = keyLength;
    if (EVP_PKEY *key = SSL_get_privatekey(s)) {
        int type = EVP_PKEY_get_base_id(key);
        if (type == EVP_PKEY_RSA || type == EVP_PKEY_DSA) bits = EVP_PKEY_get_bits(key);
    }
    switch (bits) {
    case 512:
    case 1024:
    case 2048: return Group(2048);
    case 4096: return Group(4096);
    default: return nullptr;
    }
}

}  // namespace

void Utils::SetTLSDHParams(SSL_CTX *ctx, const char *dhFile) {
    (void)dhFile;  // the groups are built in; the file name is kept for callers
    SSL_CTX_set_tmp_dh_callback(ctx, ChooseDH);
    SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384");
}

}  // namespace Core

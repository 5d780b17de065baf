// Utils::CertHash: the TLSA "3 1 1" data of the server certificate, the
// SHA-256 digest of its SubjectPublicKeyInfo, which is what a DANE-checking
// sender compares with the published record.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>

#include "paths.h"
#include "utils.h"

namespace Core {

std::string Utils::CertHash() {
    std::unique_ptr<FILE, int (*)(FILE *)> file(fopen(BasePath("tls/server.cert").c_str(), "r"), fclose);
    if (!file) return std::string();
    std::unique_ptr<X509, void (*)(X509 *)> cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert) return std::string();
    unsigned char *der = nullptr;
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
    if (length <= 0) return std::string();
    std::unique_ptr<unsigned char, void (*)(unsigned char *)> owned(der, [](unsigned char *p) { OPENSSL_free(p); });
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(der, static_cast<size_t>(length), digest, &digestLength, EVP_sha256(), nullptr) != 1)
        return std::string();
    std::string hex;
    char byte[3];
    for (unsigned int i = 0; i < digestLength; ++i) {
        snprintf(byte, sizeof(byte), "%02X", digest[i]);
        hex += byte;
    }
    return hex;
}

}  // namespace Core

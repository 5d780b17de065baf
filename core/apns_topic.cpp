// Utils::GetAPNSTopic - the push topic of this server: the "UID" attribute
// of the subject of the push certificate (`apns_certificate`, PEM text).
//
// Push clients register for this topic (XAPPLEPUSHSERVICE), so an empty
// result means push is not configured.  Nothing is kept between calls;
// every failure is logged (component Core, severity 2) and gives the
// empty text.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "config.h"
#include "globals.h"
#include "mysql_db.h"
#include "utils.h"

namespace Core {

namespace {

struct BIOFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};

// The attribute's value, or throws the reason it cannot be had.
std::string SubjectUID(const char *pem) {
    std::unique_ptr<BIO, BIOFree> bio(BIO_new_mem_buf(pem, -1));
    if (!bio) throw std::runtime_error("Failed to create BIO");
    std::unique_ptr<X509, X509Free> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) throw std::runtime_error("Failed to parse PEM data");
    X509_NAME *subject = X509_get_subject_name(certificate.get());
    if (!subject) throw std::runtime_error("Failed to get subject name");
    const int index = X509_NAME_get_index_by_NID(subject, NID_userId, -1);
    if (index < 0) throw std::runtime_error("CN not found");
    X509_NAME_ENTRY *entry = X509_NAME_get_entry(subject, index);
    if (!entry) throw std::runtime_error("Failed to get CN entry");
    ASN1_STRING *value = X509_NAME_ENTRY_get_data(entry);
    if (!value) throw std::runtime_error("Failed to get ASN1 string");
    return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)),
                       static_cast<size_t>(ASN1_STRING_length(value)));
}

}  // namespace

std::string Utils::GetAPNSTopic() {
    const char *reason = "Unknown error";
    std::string failure;
    try {
        const char *pem = cfg ? cfg->Get("apns_certificate") : nullptr;
        return SubjectUID(pem ? pem : "");
    } catch (const std::runtime_error &e) {
        failure = e.what();
        reason = failure.c_str();
    } catch (...) {
    }
    ERR_clear_error();
    if (MySQL_DB *conn = Conn())
        conn->Log(1, 2, PrintF("Failed to extract CN from APNS certificate: %s", reason));
    return std::string();
}

}  // namespace Core

// The regular expressions compiled once per process: mail addresses, dotted
// IPv4 addresses, RFC 2047 encoded words and message ids.
#define PCRE2_CODE_UNIT_WIDTH 8

#include <pcre2.h>

#include <memory>

#include "exception.h"
#include "utils.h"

namespace Core {

pcre2_code_8 *pMailPattern = nullptr;
pcre2_code_8 *pIPPattern = nullptr;
pcre2_code_8 *pHeaderPattern = nullptr;
pcre2_code_8 *pMsgIdPattern = nullptr;

namespace {

struct PCRE2CodeDeleter {
    void operator()(pcre2_code *code) const { pcre2_code_free(code); }
};
using CodePtr = std::unique_ptr<pcre2_code, PCRE2CodeDeleter>;

CodePtr CompileOrThrow(const char *pattern) {
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    CodePtr code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0,
                               &errorCode, &errorOffset, nullptr));
    if (!code) {
        PCRE2_UCHAR message[256];
        if (pcre2_get_error_message(errorCode, message, sizeof(message) / sizeof(message[0])) < 0)
            message[0] = 0;
        throw Exception("PCRE pattern compilation failed", reinterpret_cast<const char *>(message));
    }
    return code;
}

void Replace(pcre2_code_8 *&slot, CodePtr code) {
    pcre2_code_free(slot);
    slot = code.release();
}

}  // namespace

void Utils::CompilePatterns() {
    // All four compile before any is installed, so a failure leaves the
    // previous set untouched and leaks nothing.
    CodePtr mail = CompileOrThrow("[a-zA-Z0-9&'\\.\\-_\\+=]+@[a-zA-Z0-9.-]+\\.+[a-zA-Z]{2,12}");
    CodePtr ip = CompileOrThrow("([0-9]){1,3}\\.([0-9]){1,3}\\.([0-9]){1,3}\\.([0-9]){1,3}");
    CodePtr header = CompileOrThrow("(=\\?([^?]+)\\?(Q|B)\\?([^?]*)\\?=)");
    CodePtr msgId = CompileOrThrow("<([^>]+)>");

    Replace(pMailPattern, std::move(mail));
    Replace(pIPPattern, std::move(ip));
    Replace(pHeaderPattern, std::move(header));
    Replace(pMsgIdPattern, std::move(msgId));
}

void Utils::FreePatterns() {
    for (pcre2_code_8 **slot : {&pMailPattern, &pIPPattern, &pHeaderPattern, &pMsgIdPattern}) {
        pcre2_code_free(*slot);
        *slot = nullptr;
    }
}

}  // namespace Core

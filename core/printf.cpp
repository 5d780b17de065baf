// Utils::PrintF - the formatter of log texts.
//
// Conversions: %% "%", %d int, %u 32-bit unsigned, %l 64-bit signed,
// %a 64-bit unsigned, %f double (six decimals), %x 32-bit value as eight
// upper-case hex digits, %s string.  Any other character after "%" is
// dropped with it and consumes no argument.  The result is malloc'd.
#include <cinttypes>
#include <cstring>
#include <string>

#include "exception.h"
#include "format_walk.h"
#include "utils.h"

namespace Core {

char *Utils::VPrintF(const char *format, va_list args) {
    if (!format) throw Exception("szFormat == NULL in Utils::PrintF");
    std::string out;
    WalkFormat(format, out, [&](char conversion, std::string &o) {
        char number[64];
        switch (conversion) {
        case 'd': snprintf(number, sizeof(number), "%d", va_arg(args, int)); o += number; break;
        case 'u': snprintf(number, sizeof(number), "%u", va_arg(args, uint32_t)); o += number; break;
        case 'l': snprintf(number, sizeof(number), "%" PRId64, va_arg(args, int64_t)); o += number; break;
        case 'a': snprintf(number, sizeof(number), "%" PRIu64, va_arg(args, uint64_t)); o += number; break;
        case 'f': snprintf(number, sizeof(number), "%f", va_arg(args, double)); o += number; break;
        case 'x': snprintf(number, sizeof(number), "%08X", va_arg(args, uint32_t)); o += number; break;
        case 's': {
            const char *s = va_arg(args, const char *);
            if (!s) throw Exception("%s argument == NULL in Utils::PrintF", format);
            o += s;
            break;
        }
        default: break;
        }
    });
    char *result = static_cast<char *>(SafeMalloc(out.size() + 1));
    memcpy(result, out.c_str(), out.size() + 1);
    return result;
}

char *Utils::PrintF(const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *result;
    try {
        result = VPrintF(format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return result;
}

}  // namespace Core

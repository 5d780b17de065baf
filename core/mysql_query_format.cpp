// The query format language: %d int, %u uint64_t, %l int64_t, %f double,
// %s trusted text verbatim, %q escaped text, %% a percent sign.  Any other
// character after "%" is dropped with it and consumes no argument; a "%"
// at the very end is dropped.
#include <cinttypes>
#include <cstdio>

#include "mysql_db.h"

namespace Core {

std::string FormatQuery(const char *format, va_list args,
                        const std::function<std::string(const char *)> &escape) {
    std::string out;
    char number[64];
    for (const char *p = format; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        if (!*++p) break;
        switch (*p) {
        case '%': out += '%'; break;
        case 'd': snprintf(number, sizeof(number), "%d", va_arg(args, int)); out += number; break;
        case 'u': snprintf(number, sizeof(number), "%" PRIu64, va_arg(args, uint64_t)); out += number; break;
        case 'l': snprintf(number, sizeof(number), "%" PRId64, va_arg(args, int64_t)); out += number; break;
        case 'f': snprintf(number, sizeof(number), "%f", va_arg(args, double)); out += number; break;
        case 's': {
            const char *s = va_arg(args, const char *);
            if (s) out += s;
            break;
        }
        case 'q': {
            const char *s = va_arg(args, const char *);
            if (s) out += escape(s);
            break;
        }
        default: break;
        }
    }
    return out;
}

}  // namespace Core

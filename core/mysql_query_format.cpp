// The query format language: %d int, %u uint64_t, %l int64_t, %f double,
// %s trusted text verbatim, %q escaped text, %% a percent sign.  Any other
// character after "%" is dropped with it and consumes no argument; a "%"
// at the very end is dropped.
#include <cinttypes>
#include <cstdio>

#include "format_walk.h"
#include "mysql_db.h"

namespace Core {

std::string FormatQuery(const char *format, va_list args,
                        const std::function<std::string(const char *)> &escape) {
    std::string out;
    WalkFormat(format, out, [&](char conversion, std::string &o) {
        char number[64];
        switch (conversion) {
        case 'd': snprintf(number, sizeof(number), "%d", va_arg(args, int)); o += number; break;
        case 'u': snprintf(number, sizeof(number), "%" PRIu64, va_arg(args, uint64_t)); o += number; break;
        case 'l': snprintf(number, sizeof(number), "%" PRId64, va_arg(args, int64_t)); o += number; break;
        case 'f': snprintf(number, sizeof(number), "%f", va_arg(args, double)); o += number; break;
        case 's':
            if (const char *s = va_arg(args, const char *)) o += s;
            break;
        case 'q':
            if (const char *s = va_arg(args, const char *)) o += escape(s);
            break;
        default: break;
        }
    });
    return out;
}

}  // namespace Core

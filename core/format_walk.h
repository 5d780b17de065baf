// The walk shared by the program's two small format languages (log texts
// made by Utils::PrintF, statements made by MySQL_DB::Query): literal
// characters are copied, "%%" gives "%", a "%" at the very end is dropped,
// and every other "%c" is handed to `convert(c, out)`, which appends what
// that conversion makes (or nothing, consuming no argument).
#pragma once

#include <string>

namespace Core {

template <typename Convert>
void WalkFormat(const char *format, std::string &out, Convert convert) {
    for (const char *p = format; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        if (!*++p) break;
        if (*p == '%')
            out += '%';
        else
            convert(*p, out);
    }
}

}  // namespace Core

// Log lines of the message-list helpers: component 4 (IMAP), formatted by
// the program's own rules (Core::LogV), so that client text reaches the
// log with its control characters escaped.  Logging never throws for its
// text; without a database connection (tools, tests) nothing is logged.
#pragma once

#include <cstdarg>

#include "core/globals.h"
#include "core/log.h"

namespace IMAPHelper {

constexpr int kIMAPLogComponent = 4;

inline void HelperLog(int severity, const char *format, ...) __attribute__((format(printf, 2, 3)));
inline void HelperLog(int severity, const char *format, ...) {
    if (!db) return;
    va_list args;
    va_start(args, format);
    Core::LogV(kIMAPLogComponent, severity, nullptr, format, args);
    va_end(args);
}

}  // namespace IMAPHelper

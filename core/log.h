// Helpers of the log writer (MySQL_DB::Log).
#pragma once

#include <cstdarg>
#include <string>

namespace Core {

// Name written for a log component: 1 Core, 2 POP3, 4 IMAP, 8 HTTP,
// 16 SMTP, 32 MSGQueue, anything else Unknown.
const char *LogComponentName(int component);
// The text with control characters written as \r, \n, \t or \xNN.
std::string EscapeLogText(const char *text);
// db->Log of a text formatted by the program's own rules (Utils::PrintF),
// with `prefix` (may be null) in front.  A format that cannot be filled
// (a null string argument) logs the format itself: logging never throws
// for its text.
void LogV(int component, int severity, const char *prefix, const char *format, va_list args);
// LogV with the arguments given directly.
void LogF(int component, int severity, const char *format, ...);

// Makes the main thread's connection hold its log lines for the table and
// write them together (MySQL_DB::HoldLogLines); what is held is also
// written when the process calls exit().  For protocol sessions, which
// flush at every wait for the client.
void HoldSessionLog();
// Writes what the calling thread's connection holds.  Never throws.
void FlushHeldLog();
// True when the process-wide connection holds log lines not yet written.
bool HeldLogPending();

// Writes a line straight to the log file, when one is open: for what must
// be recorded when there is no database connection (a failed start).
// Never throws.
void LogToFile(int component, int severity, const std::string &text);

// Lines the log table cannot take also go to standard error (set by the
// queue daemon, whose standard error is no client's connection).
extern bool g_logFallbackToStderr;

}  // namespace Core

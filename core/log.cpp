// MySQL_DB::Log - the log writer.
//
// A line goes to the log file when one is open, otherwise into
// vq60_krv_logs on the connection it is called on; a line the database
// cannot take goes to the system log (and standard error in a daemon), so
// that logging never adds a failure of its own.  `loglevel` is the mask
// of severities written.  Control characters in the text are escaped so
// that client input inside a log text can never start a forged line.
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "config.h"
#include "exception.h"
#include "globals.h"
#include "log.h"
#include "mysql_db.h"
#include "utils.h"

namespace Core {

bool g_logFallbackToStderr = false;

const char *LogComponentName(int component) {
    switch (component) {
    case 1: return "Core";
    case 2: return "POP3";
    case 4: return "IMAP";
    case 8: return "HTTP";
    case 16: return "SMTP";
    case 32: return "MSGQueue";
    default: return "Unknown";
    }
}

std::string EscapeLogText(const char *text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        unsigned char c = *p;
        if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

void LogV(int component, int severity, const char *prefix, const char *format, va_list args) {
    std::string text = prefix ? prefix : "";
    try {
        std::unique_ptr<char, decltype(&free)> formatted(Utils::VPrintF(format, args), &free);
        text += formatted.get();
    } catch (const Exception &) {
        text += format;
    }
    db->Log(component, severity, utils->PrintF("%s", text.c_str()));
}

}  // namespace Core

void Core::MySQL_DB::Log(int component, int severity, char *text) {
    std::unique_ptr<char, decltype(&free)> owned(text, &free);
    if (!text) return;
    const char *level = cfg ? cfg->Get("loglevel") : nullptr;
    int mask = level ? static_cast<int>(strtol(level, nullptr, 10)) : 0;
    if ((severity & mask) == 0) return;

    std::string entry = EscapeLogText(text);
    auto fileLine = [&] {
        time_t now = time(nullptr);
        char timeText[32] = "";
        ctime_r(&now, timeText);
        timeText[24] = '\0';  // the 24-character form, without its newline
        return std::string("[") + timeText + "] - " + LogComponentName(component) + " - " +
               std::to_string(severity) + " - #" + std::to_string(getpid()) + " - " + entry + "\n";
    };
    if (fpKRVLog) {
        std::string line = fileLine();
        // One write per line: threads sharing the file never interleave.
        fwrite(line.data(), 1, line.size(), fpKRVLog);
        fflush(fpKRVLog);
        return;
    }
    try {
        std::unique_ptr<MySQL_Result> res(
            Query("INSERT INTO `vq60_krv_logs`(`iComponent`,`iSeverity`,`iDate`,`szEntry`) "
                  "VALUES('%d','%d',UNIX_TIMESTAMP(),'#%d - %q')",
                  component, severity, static_cast<int>(getpid()), entry.c_str()));
    } catch (const Exception &) {
        // The database cannot take the line (it may be the very failure
        // being reported): the system log gets it, and a daemon's own
        // standard error too.  A protocol process's standard error may be
        // its client, which never sees log lines.
        std::string line = fileLine();
        syslog(LOG_MAIL | LOG_WARNING, "%s", line.c_str());
        if (g_logFallbackToStderr) {
            fwrite(line.data(), 1, line.size(), stderr);
            fflush(stderr);
        }
    }
}

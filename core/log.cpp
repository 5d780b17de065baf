// MySQL_DB::Log - the log writer.
//
// A line goes to the log file when one is open, otherwise into
// vq60_krv_logs on the connection it is called on; a line the database
// cannot take goes to the system log (and standard error in a daemon), so
// that logging never adds a failure of its own.  `loglevel` is the mask
// of severities written.  Control characters in the text are escaped so
// that client input inside a log text can never start a forged line.
//
// A protocol session's connection holds its lines for the table and writes
// them several to a statement when the session waits for its client (see
// MySQL_DB::HoldLogLines); the queue daemon and other threads write each
// line as it comes.
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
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

void LogF(int component, int severity, const char *format, ...) {
    va_list args;
    va_start(args, format);
    LogV(component, severity, nullptr, format, args);
    va_end(args);
}

namespace {

// The line as the log file and the system log show it.
std::string FileLine(int component, int severity, time_t made, const std::string &entry) {
    char timeText[32] = "";
    ctime_r(&made, timeText);
    timeText[24] = '\0';  // the 24-character form, without its newline
    return std::string("[") + timeText + "] - " + LogComponentName(component) + " - " +
           std::to_string(severity) + " - #" + std::to_string(getpid()) + " - " + entry + "\n";
}

// A line the database cannot take (it may be the very failure being
// reported): the system log gets it, and a daemon's own standard error
// too.  A protocol process's standard error may be its client, which never
// sees log lines.
void LogElsewhere(int component, int severity, time_t made, const std::string &entry) {
    std::string line = FileLine(component, severity, made, entry);
    syslog(LOG_MAIL | LOG_WARNING, "%s", line.c_str());
    if (g_logFallbackToStderr) {
        fwrite(line.data(), 1, line.size(), stderr);
        fflush(stderr);
    }
}

void FlushHeldLogAtExit() { FlushHeldLog(); }

}  // namespace

void LogToFile(int component, int severity, const std::string &text) {
    if (!fpKRVLog) return;
    const std::string line = FileLine(component, severity, time(nullptr), EscapeLogText(text.c_str()));
    fwrite(line.data(), 1, line.size(), fpKRVLog);
    fflush(fpKRVLog);
}

void FlushHeldLog() {
    if (db) db->FlushLog();
}

bool HeldLogPending() { return db && db->HasHeldLogLines(); }

void HoldSessionLog() {
    if (!db || db->HoldsLogLines()) return;
    db->HoldLogLines();
    // exit() from anywhere still writes what is held.
    static const bool registered = atexit(&FlushHeldLogAtExit) == 0;
    (void)registered;
}

}  // namespace Core

void Core::MySQL_DB::Log(int component, int severity, char *text) {
    std::unique_ptr<char, decltype(&free)> owned(text, &free);
    if (!text) return;
    const char *level = cfg ? cfg->Get("loglevel") : nullptr;
    int mask = level ? static_cast<int>(strtol(level, nullptr, 10)) : 0;
    if ((severity & mask) == 0) return;

    std::string entry = EscapeLogText(text);
    const time_t now = time(nullptr);
    if (fpKRVLog) {
        std::string line = FileLine(component, severity, now, entry);
        // One write per line: threads sharing the file never interleave.
        fwrite(line.data(), 1, line.size(), fpKRVLog);
        fflush(fpKRVLog);
        return;
    }
    if (holdLog_ && getpid() == holdPid_) {
        heldLogBytes_ += entry.size();
        heldLog_.push_back({component, severity, now, std::move(entry)});
        if (heldLog_.size() >= kLogHoldLines || heldLogBytes_ >= kLogHoldBytes) FlushLog();
        return;
    }
    WriteLogLine({component, severity, now, std::move(entry)}, true);
}

void Core::MySQL_DB::HoldLogLines() {
    holdLog_ = true;
    holdPid_ = getpid();
}

void Core::MySQL_DB::WriteLogLine(const HeldLogLine &line, bool madeNow) {
    try {
        // A line written as it is made takes the server's clock, as it
        // always has; a held one the time it was made.
        std::unique_ptr<MySQL_Result> res(
            madeNow ? Query("INSERT INTO `vq60_krv_logs`(`iComponent`,`iSeverity`,`iDate`,`szEntry`) "
                            "VALUES('%d','%d',UNIX_TIMESTAMP(),'#%d - %q')",
                            line.component, line.severity, static_cast<int>(getpid()), line.text.c_str())
                    : Query("INSERT INTO `vq60_krv_logs`(`iComponent`,`iSeverity`,`iDate`,`szEntry`) "
                            "VALUES('%d','%d','%l','#%d - %q')",
                            line.component, line.severity, static_cast<int64_t>(line.made),
                            static_cast<int>(getpid()), line.text.c_str()));
    } catch (const Exception &) {
        LogElsewhere(line.component, line.severity, line.made, line.text);
    }
}

void Core::MySQL_DB::FlushLog() {
    if (heldLog_.empty()) return;
    std::vector<HeldLogLine> lines;
    lines.swap(heldLog_);
    heldLogBytes_ = 0;
    if (getpid() != holdPid_) return;  // the parent's lines, written by the parent

    bool written = false;
    try {
        std::string statement =
            "INSERT INTO `vq60_krv_logs`(`iComponent`,`iSeverity`,`iDate`,`szEntry`) VALUES";
        const std::string pid = std::to_string(getpid());
        for (size_t i = 0; i < lines.size(); ++i) {
            const HeldLogLine &line = lines[i];
            statement += i ? ",('" : "('";
            statement += std::to_string(line.component) + "','" + std::to_string(line.severity) + "','" +
                         std::to_string(static_cast<long long>(line.made)) + "','#" + pid + " - " +
                         Escape(line.text) + "')";
        }
        std::unique_ptr<MySQL_Result> res(Query("%s", statement.c_str()));
        written = true;
    } catch (...) {
    }
    if (written) return;
    // Line by line: what the table still takes goes there, in order.
    for (const HeldLogLine &line : lines) {
        if (closed_ || !handle_)
            LogElsewhere(line.component, line.severity, line.made, line.text);
        else
            WriteLogLine(line, false);
    }
}

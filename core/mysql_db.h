// Core::MySQL_DB and Core::MySQL_Result - one database connection and one
// stored result set.
//
// The connection finds a local server socket by itself, re-connects after
// idle periods (ping after 10 s) and once after "server has gone away",
// retries "too many connections" for up to 10 attempts, and runs every
// statement through the small format language of FormatQuery(), whose %q
// conversion is the only way untrusted text reaches SQL.  Every failure is
// a Core::Exception titled "MySQL".  A connection is never shared between
// threads.
#pragma once

#include <mysql.h>
#include <sys/types.h>

#include <cstdarg>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../plugin_api/mysql.h"

namespace Core {

extern const char *const g_mysqlSocketSearchPaths[];

class MySQL_Result : public Korvane::MySQL_Result {
public:
    explicit MySQL_Result(MYSQL_RES *result) : result_(result) {}
    ~MySQL_Result() override;
    MySQL_Result(const MySQL_Result &) = delete;
    MySQL_Result &operator=(const MySQL_Result &) = delete;

    char **FetchRow() override;
    uint64_t NumRows() override;
    unsigned long *FetchLengths();
    MYSQL_FIELD *FetchFields();
    unsigned int NumFields();

private:
    MYSQL_RES *result_;
};

using ResultPtr = std::unique_ptr<MySQL_Result>;

class MySQL_DB : public Korvane::MySQL_DB {
public:
    // Connects at once unless `connectNow` is false; such a connection
    // connects at its first statement (a worker thread's, which must not
    // fail before it has anything to say).
    MySQL_DB(const char *host, const char *user, const char *password, const char *database,
             const char *socket, bool threadConnection = false, bool connectNow = true);
    ~MySQL_DB() override;
    MySQL_DB(const MySQL_DB &) = delete;
    MySQL_DB &operator=(const MySQL_DB &) = delete;

    // --- Korvane::MySQL_DB (fixed slot order) ----------------------------
    MySQL_Result *Query(const char *format, ...) override;
    uint64_t InsertId() override;
    void Log(int component, int severity, char *text) override;

    MySQL_Result *VQuery(const char *format, va_list args);
    // Query() with an owning result.
    ResultPtr Select(const char *format, ...);
    // A statement whose rows are handed to `row` one at a time as they
    // arrive, without holding the whole result in memory (for long
    // listings).  `row` must not use this connection.  Returns the number
    // of rows.
    uint64_t ForEachRow(const std::function<void(char **row)> &row, const char *format, ...);
    void Connect();
    void TempClose();
    // Between two sessions on one connection: the server forgets what the
    // last one left (table locks, an open transaction, session variables,
    // temporary tables, user locks) as after a new connect, without one.
    // A connection that is closed, or that the reset fails on, connects
    // anew.  Throws only when that connect fails.
    void Reset();
    std::string Escape(std::string s);
    uint64_t AffectedRows();

    // Transactions (see Core::Transaction, the guard that uses these).
    // Inside one the connection never re-connects by itself: a lost
    // connection fails the statement, so that a change cannot go on in
    // autocommit after its first half was rolled back by the server.
    void Begin();
    void Commit();
    // Never throws; a connection that is gone has rolled back already.
    void Rollback() noexcept;
    bool InTransaction() const { return inTransaction_; }

    const std::string &SocketPath() const { return socket_; }
    // The descriptor of the connection to the server, or -1.
    int Descriptor() const;
    bool IsClosed() const { return closed_; }
    // Seconds of idleness after which a query pings first.
    static constexpr int kPingAfterIdle = 10;

    // Log lines for the table are held and written together, several rows
    // per statement, by FlushLog() (a session calls it before it waits for
    // the next command), when kLogHoldLines lines or kLogHoldBytes bytes of
    // text are held, and when the connection is destroyed.  Each row keeps
    // the time its line was made.  Only the process that held the lines
    // writes them: a forked child drops its copy.  Lines for the log file
    // are never held.
    static constexpr size_t kLogHoldLines = 64;
    static constexpr size_t kLogHoldBytes = 32 * 1024;
    void HoldLogLines();
    bool HoldsLogLines() const { return holdLog_; }
    bool HasHeldLogLines() const { return !heldLog_.empty(); }
    // Writes the held lines; a line the table cannot take goes where an
    // unheld one would (the system log).  Never throws.
    void FlushLog();

private:
    struct HeldLogLine {
        int component, severity;
        time_t made;
        std::string text;  // escaped for the log, not yet for SQL
    };
    // One line in one statement; on failure to the system log.
    void WriteLogLine(const HeldLogLine &line, bool madeNow);

    MYSQL *handle_ = nullptr;
    std::string host_, user_, password_, database_, socket_;
    bool closed_ = true;
    time_t lastActivity_ = 0;
    bool threadConnection_;
    bool inTransaction_ = false;
    bool holdLog_ = false;
    pid_t holdPid_ = 0;
    std::vector<HeldLogLine> heldLog_;
    size_t heldLogBytes_ = 0;
};

// Expands the query format language.  `escape` escapes %q arguments.
std::string FormatQuery(const char *format, va_list args,
                        const std::function<std::string(const char *)> &escape);

}  // namespace Core

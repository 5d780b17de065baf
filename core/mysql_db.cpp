// Core::MySQL_DB: connecting, re-connecting and running statements.
#include "mysql_db.h"

#include <errmsg.h>
#include <mysqld_error.h>
#include <sys/stat.h>

#include <thread>

#include "exception.h"

namespace Core {

// Candidate server sockets for a "localhost" connection, tried in this order by the constructor;
// the null entry ends the list.
const char *const g_mysqlSocketSearchPaths[] = {
    "/var/lib/mysql/mysql.sock",   "/var/run/mysqld/mysqld.sock", "/tmp/mysql.sock",
    "/var/lib/mysqld/mysqld.sock", "/var/lib/mysql/mysqld.sock",  "/var/lib/mysqld/mysql.sock",
    "/var/run/mysql/mysql.sock",   "/var/run/mysqld/mysql.sock",  "/var/run/mysql/mysqld.sock",
    "/tmp/mysqld.sock",            nullptr,
};

namespace {

// With 500 ms between tries, 10 attempts make at most nine pauses, about 4.5 s, before the last
// failure is thrown.
constexpr int kTooManyConnectionsAttempts = 10;
constexpr auto kTooManyConnectionsWait = std::chrono::milliseconds(500);

// Only an existing path whose type is a socket counts; a regular file or directory at one of the
// search paths is passed over.
bool IsSocket(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

MySQL_DB::MySQL_DB(const char *host, const char *user, const char *password,
                   const char *database, const char *socket, bool threadConnection, bool connectNow)
    : host_(host ? host : "localhost"),
      user_(user ? user : ""),
      password_(password ? password : ""),
      database_(database ? database : ""),
      socket_(socket ? socket : ""),
      threadConnection_(threadConnection) {
    // The search runs only for the host name "localhost" with no socket given; the first socket
    // found wins, and if none is found socket_ stays empty, so a null socket goes to the client
    // library.
    if (host_ == "localhost" && socket_.empty()) {
        for (const char *const *p = g_mysqlSocketSearchPaths; *p; ++p) {
            if (IsSocket(*p)) {
                socket_ = *p;
                break;
            }
        }
    }
    // Without connectNow, closed_ stays true and the first Escape, VQuery or ForEachRow connects.
    if (connectNow) Connect();
}

// The client library's process state (Utils::Init/UnInit) and a thread's
// state (ThreadConnection) are ended by their owners, never here: other
// connections may still be in use.
MySQL_DB::~MySQL_DB() {
    FlushLog();
    if (handle_) mysql_close(handle_);
    handle_ = nullptr;
}

void MySQL_DB::Connect() {
    // Connect also re-connects: the old handle is closed first, and closed_ stays true until a
    // connect succeeds, so after a throw the next statement tries again.
    if (handle_) mysql_close(handle_);
    closed_ = true;
    handle_ = mysql_init(nullptr);
    if (!handle_) throw Exception("MySQL driver initialization failed");
    // Every connection, also one re-established after the server went away,
    // talks latin1: texts are 8-bit bytes throughout.
    mysql_options(handle_, MYSQL_SET_CHARSET_NAME, "latin1");

    // Attempts count from 1; only the two connection-limit errors retry, and only while attempt is
    // below 10, so the tenth such failure throws like any other error.
    for (int attempt = 1;; ++attempt) {
        if (mysql_real_connect(handle_, host_.c_str(), user_.c_str(), password_.c_str(),
                               database_.c_str(), 0, socket_.empty() ? nullptr : socket_.c_str(),
                               0))
            break;
        // The account has too many connections: the global limit (1203) or
        // its own per-account limit (1226).  Others are about to close.
        unsigned int err = mysql_errno(handle_);
        if ((err == ER_TOO_MANY_USER_CONNECTIONS || err == ER_USER_LIMIT_REACHED) &&
            attempt < kTooManyConnectionsAttempts) {
            std::this_thread::sleep_for(kTooManyConnectionsWait);
            continue;
        }
        // The error text is copied before mysql_close frees the handle that holds it.
        std::string error = mysql_error(handle_);
        mysql_close(handle_);
        handle_ = nullptr;
        throw Exception("MySQL", error.c_str());
    }

    lastActivity_ = time(nullptr);
    closed_ = false;
    // closed_ is already false here, so this Query does not re-enter Connect; a failure to clear
    // sql_mode is ignored and the connection stays usable.
    try {
        Query("SET sql_mode=''");
    } catch (const Exception &) {
    }
}

void MySQL_DB::Reset() {
    inTransaction_ = false;
    // Any state in which the reset cannot be trusted falls back to a full Connect, which also
    // starts a clean session.
    if (closed_ || !handle_ || mysql_reset_connection(handle_) != 0) {
        Connect();
        return;
    }
    lastActivity_ = time(nullptr);
    // The reset takes the session back to the server's defaults: the
    // settings Connect makes are made again.
    try {
        // If the settings cannot be made again, the connection is replaced rather than left with
        // server defaults.
        Query("SET NAMES latin1, sql_mode=''");
    } catch (const Exception &) {
        Connect();
    }
}

void MySQL_DB::TempClose() {
    // The transaction flag is cleared, so the next statement re-connects instead of throwing
    // "Connection lost inside a transaction".
    inTransaction_ = false;
    if (closed_) return;
    if (handle_) mysql_close(handle_);
    handle_ = nullptr;
    closed_ = true;
}

// A live handle is needed because the escaping follows the connection's character set; each byte
// at most doubles, hence the 2n+1 buffer, which is then cut to the returned length.
std::string MySQL_DB::Escape(std::string s) {
    if (inTransaction_ && (closed_ || !handle_))
        throw Exception("MySQL", "Connection lost inside a transaction");
    if (closed_ || !handle_) Connect();
    std::string out(s.size() * 2 + 1, '\0');
    unsigned long n = mysql_real_escape_string(handle_, out.data(), s.data(), s.size());
    out.resize(n);
    return out;
}

MySQL_Result *MySQL_DB::Query(const char *format, ...) {
    va_list args;
    va_start(args, format);
    MySQL_Result *result;
    try {
        result = VQuery(format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return result;
}

ResultPtr MySQL_DB::Select(const char *format, ...) {
    va_list args;
    va_start(args, format);
    ResultPtr result;
    try {
        result.reset(VQuery(format, args));
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return result;
}

// The transaction check comes before any connect, so a lost connection inside one fails instead of
// opening a new autocommit session; the statement is formatted after connecting because %q needs
// Escape's handle.
MySQL_Result *MySQL_DB::VQuery(const char *format, va_list args) {
    if (inTransaction_ && (closed_ || !handle_))
        throw Exception("MySQL", "Connection lost inside a transaction");
    if (closed_ || !handle_)
        Connect();
    else if (!inTransaction_ && time(nullptr) - lastActivity_ > kPingAfterIdle)
        mysql_ping(handle_);

    std::string statement =
        FormatQuery(format, args, [this](const char *s) { return Escape(s); });
    lastActivity_ = time(nullptr);

    if (mysql_real_query(handle_, statement.data(), statement.size()) != 0) {
        unsigned int err = mysql_errno(handle_);
        // A "server has gone away" outside a transaction re-connects and sends the same text once
        // more; a second failure, or any other error, throws.
        if (err != CR_SERVER_GONE_ERROR || inTransaction_)
            throw Exception("MySQL", mysql_error(handle_));
        Connect();
        if (mysql_real_query(handle_, statement.data(), statement.size()) != 0)
            throw Exception("MySQL", mysql_error(handle_));
    }

    // A null result with no fields is a statement without rows, such as UPDATE, and gives nullptr;
    // otherwise the caller owns the new MySQL_Result.
    MYSQL_RES *res = mysql_store_result(handle_);
    if (!res) {
        if (mysql_field_count(handle_) != 0) throw Exception("MySQL", mysql_error(handle_));
        return nullptr;
    }
    return new MySQL_Result(res);
}

void MySQL_DB::Begin() {
    if (inTransaction_) throw Exception("MySQL", "Transaction already open");
    // inTransaction_ is set only after START TRANSACTION succeeded, so a failed Begin leaves the
    // connection outside a transaction.
    Query("START TRANSACTION");
    inTransaction_ = true;
}

void MySQL_DB::Commit() {
    if (!inTransaction_) throw Exception("MySQL", "No transaction to commit");
    try {
        Query("COMMIT");
    } catch (...) {
        // The flag is cleared on a failed COMMIT too: the transaction cannot be continued either
        // way.
        inTransaction_ = false;
        throw;
    }
    inTransaction_ = false;
}

void MySQL_DB::Rollback() noexcept {
    if (!inTransaction_) return;
    inTransaction_ = false;
    // ROLLBACK is sent straight through mysql_real_query, bypassing VQuery's re-connect and
    // exceptions, and its outcome is ignored.
    if (closed_ || !handle_) return;
    static const char kRollback[] = "ROLLBACK";
    mysql_real_query(handle_, kRollback, sizeof(kRollback) - 1);
}

uint64_t MySQL_DB::ForEachRow(const std::function<void(char **row)> &row, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string statement;
    try {
        // Formatting first lets Escape connect a closed connection before the checks below.
        statement = FormatQuery(format, args, [this](const char *s) { return Escape(s); });
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    if (inTransaction_ && (closed_ || !handle_))
        throw Exception("MySQL", "Connection lost inside a transaction");
    if (closed_ || !handle_)
        Connect();
    else if (!inTransaction_ && time(nullptr) - lastActivity_ > kPingAfterIdle)
        mysql_ping(handle_);
    lastActivity_ = time(nullptr);
    if (mysql_real_query(handle_, statement.data(), statement.size()) != 0) {
        const unsigned int err = mysql_errno(handle_);
        if (err != CR_SERVER_GONE_ERROR || inTransaction_) throw Exception("MySQL", mysql_error(handle_));
        Connect();
        if (mysql_real_query(handle_, statement.data(), statement.size()) != 0)
            throw Exception("MySQL", mysql_error(handle_));
    }
    // mysql_use_result streams rows from the server one by one; until all are read the connection
    // can run no other statement.
    MYSQL_RES *res = mysql_use_result(handle_);
    if (!res) {
        if (mysql_field_count(handle_) != 0) throw Exception("MySQL", mysql_error(handle_));
        return 0;
    }
    MySQL_Result owned(res);  // frees the result also when `row` throws
    uint64_t count = 0;
    try {
        while (MYSQL_ROW r = mysql_fetch_row(res)) {
            ++count;
            row(r);
        }
    } catch (...) {
        // The remaining rows are drained before rethrowing, so the connection is ready for its
        // next statement.
        while (mysql_fetch_row(res)) {
        }
        throw;
    }
    // mysql_fetch_row returns null both at the end and on a read error; only mysql_errno tells
    // them apart.
    if (mysql_errno(handle_) != 0) throw Exception("MySQL", mysql_error(handle_));
    return count;
}

int MySQL_DB::Descriptor() const {
    return (closed_ || !handle_) ? -1 : static_cast<int>(mysql_get_socket(handle_));
}

// 0 on a closed connection, as also for a statement that generated no id.
uint64_t MySQL_DB::InsertId() { return (closed_ || !handle_) ? 0 : mysql_insert_id(handle_); }

uint64_t MySQL_DB::AffectedRows() {
    return (closed_ || !handle_) ? 0 : mysql_affected_rows(handle_);
}

}  // namespace Core

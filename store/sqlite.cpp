// Core::SQLite, SQLiteStmt and SQLiteResult: see sqlite.h.
#include "sqlite.h"

#include <sqlite3.h>

#include <algorithm>

#include "core/exception.h"

namespace Core {

namespace {

constexpr const char *kTitle = "SQLite";

// Without a handle there is no error text to read, so a null db reports out of memory; the
// function never returns.
[[noreturn]] void Fail(sqlite3 *db) { throw Exception(kTitle, db ? sqlite3_errmsg(db) : "out of memory"); }

// One step: true on a row, false when done; busy and errors raise.
bool Step(sqlite3_stmt *stmt, const char *busyText) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Busy gets the caller's fixed text, since the busy timeout has already been waited out; any
    // other code takes the connection's own message.
    if (rc == SQLITE_BUSY) throw Exception(kTitle, busyText);
    Fail(sqlite3_db_handle(stmt));
}

}  // namespace

SQLiteResult::SQLiteResult(std::shared_ptr<sqlite3_stmt> stmt) : stmt_(std::move(stmt)) {}

bool SQLiteResult::fetchRow(Row &row) {
    // execute() has already stepped onto the first row, so each call copies the current row and
    // then steps ahead; onRow_ turns false after the last row, and every later call returns false.
    if (!onRow_) return false;
    row.clear();
    sqlite3_stmt *s = stmt_.get();
    const int columns = sqlite3_column_count(s);
    for (int c = 0; c < columns; ++c) {
        // Blob first, then its length: the pointer stays valid for that.
        const void *data = sqlite3_column_blob(s, c);
        const int length = sqlite3_column_bytes(s, c);
        // Columns are keyed by name, so two result columns with the same name leave only the later
        // value.
        row[sqlite3_column_name(s, c)] = data ? std::string(static_cast<const char *>(data), length) : "";
    }
    // The step comes after the copies because stepping invalidates the column pointers.
    onRow_ = Step(s, "fetchRow failed due to busy timeout");
    return true;
}

SQLiteStmt::SQLiteStmt(sqlite3 *db, std::shared_ptr<sqlite3_stmt> stmt) : db_(db), stmt_(std::move(stmt)) {}

int SQLiteStmt::Index(const char *name) const {
    const int index = sqlite3_bind_parameter_index(stmt_.get(), name);
    // sqlite3_bind_parameter_index returns 0 when nothing matches, and the name must include its
    // prefix, as in ":id".
    if (index == 0) throw Exception(kTitle, "Unknown variable name");
    return index;
}

void SQLiteStmt::bindValue(const char *name, double value) {
    if (sqlite3_bind_double(stmt_.get(), Index(name), value) != SQLITE_OK)
        throw Exception(kTitle, "Failed to bind double");
}

void SQLiteStmt::bindValue(const char *name, int value) {
    if (sqlite3_bind_int(stmt_.get(), Index(name), value) != SQLITE_OK)
        throw Exception(kTitle, "Failed to bind integer");
}

void SQLiteStmt::bindValue(const char *name, const void *data, int length) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer need not outlive the
    // call.
    if (sqlite3_bind_blob(stmt_.get(), Index(name), data, length, SQLITE_TRANSIENT) != SQLITE_OK)
        throw Exception(kTitle, "Failed to bind blob");
}

void SQLiteStmt::bindValue(const char *name, const std::string &text) {
    if (sqlite3_bind_text(stmt_.get(), Index(name), text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT) != SQLITE_OK)
        throw Exception(kTitle, "Failed to bind text");
}

std::unique_ptr<SQLiteResult> SQLiteStmt::execute() {
    // Resetting lets a statement be executed again from its start; the bindings made earlier stay
    // in place.
    sqlite3_reset(stmt_.get());
    // A statement with no result row, such as an INSERT, yields null rather than an empty cursor.
    if (!Step(stmt_.get(), "Query failed due to busy timeout")) return nullptr;
    return std::make_unique<SQLiteResult>(stmt_);
}

SQLite::~SQLite() { close(); }

bool SQLite::open() {
    // Closing first keeps a second open() from leaking the earlier handle, and the close on
    // failure frees the handle SQLite can return even when opening fails.
    close();
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        close();
        return false;
    }
    // Reapplies the stored timeout, since busyTimeout() on a closed connection only records it.
    busyTimeout(busyTimeout_);
    return true;
}

void SQLite::close() {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

void SQLite::busyTimeout(int milliseconds) {
    busyTimeout_ = milliseconds;
    if (db_) sqlite3_busy_timeout(db_, milliseconds);
}

SQLiteStmt SQLite::prepare(const std::string &sql) {
    if (!db_) throw Exception(kTitle, "Database not open");
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        Fail(db_);
    }
    // Text that holds no statement, such as blanks or a comment alone, prepares without error but
    // gives a null handle.
    if (!raw) throw Exception(kTitle, "Empty statement");
    return SQLiteStmt(db_, std::shared_ptr<sqlite3_stmt>(raw, sqlite3_finalize));
}

std::unique_ptr<SQLiteResult> SQLite::query(const std::string &sql) { return prepare(sql).execute(); }

int64_t SQLite::lastInsertRowid() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

void SQLite::writeBlob(const char *table, const char *column, int64_t rowid, const void *data, size_t size) {
    const char *bytes = static_cast<const char *>(data);
    WriteBlobPieces(table, column, rowid, size, [bytes](size_t at, size_t) { return bytes + at; });
}

void SQLite::writeBlob(const char *table, const char *column, int64_t rowid, FILE *source, size_t size) {
    std::unique_ptr<char[]> piece(new char[kBlobPiece]);
    WriteBlobPieces(table, column, rowid, size, [&piece, source](size_t, size_t n) -> const char * {
        if (fread(piece.get(), 1, n, source) != n) throw Exception(kTitle, "The source of a blob ended early");
        return piece.get();
    });
}

void SQLite::WriteBlobPieces(const char *table, const char *column, int64_t rowid, size_t size,
                             const std::function<const char *(size_t at, size_t n)> &piece) {
    if (!db_) throw Exception(kTitle, "Database not open");
    sqlite3_blob *raw = nullptr;
    if (sqlite3_blob_open(db_, "main", table, column, rowid, 1, &raw) != SQLITE_OK) {
        sqlite3_blob_close(raw);
        Fail(db_);
    }
    std::unique_ptr<sqlite3_blob, int (*)(sqlite3_blob *)> blob(raw, sqlite3_blob_close);
    // The blob cannot change length through this handle, so the row must already hold exactly
    // `size` bytes.
    if (static_cast<size_t>(sqlite3_blob_bytes(blob.get())) != size) throw Exception(kTitle, "Blob size mismatch");
    for (size_t at = 0; at < size; at += kBlobPiece) {
        // For 150000 bytes the pieces are 65536, 65536 and 18864 bytes long, at offsets 0, 65536
        // and 131072.
        const size_t n = std::min(kBlobPiece, size - at);
        if (sqlite3_blob_write(blob.get(), piece(at, n), static_cast<int>(n), static_cast<int>(at)) != SQLITE_OK)
            Fail(db_);
    }
    // Released first so the unique_ptr does not close it a second time; the close can itself
    // report an error, which is raised.
    if (sqlite3_blob_close(blob.release()) != SQLITE_OK) Fail(db_);
}

}  // namespace Core

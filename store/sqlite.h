// Core::SQLite - a thin wrapper around one SQLite database file, used by
// the per-user blob stores.  Every SQLite error becomes a Core::Exception
// with the title "SQLite" and SQLite's own error text (or one of the fixed
// texts below).
//
// Ownership: SQLite owns its connection handle; SQLiteStmt owns its
// prepared statement, which the SQLiteResult it hands out shares, so a
// cursor stays valid after the statement object is gone.  All three
// belong to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace Core {

class SQLiteResult {
public:
    using Row = std::map<std::string, std::string>;

    explicit SQLiteResult(std::shared_ptr<sqlite3_stmt> stmt);
    // The current row as column name -> value bytes (NULL reads as an
    // empty text), then moves on.  False once the rows are exhausted.
    bool fetchRow(Row &row);

private:
    std::shared_ptr<sqlite3_stmt> stmt_;
    bool onRow_ = true;
};

class SQLiteStmt {
public:
    SQLiteStmt(sqlite3 *db, std::shared_ptr<sqlite3_stmt> stmt);

    // Named parameters (":name").  An unknown name raises "Unknown
    // variable name", a failed bind "Failed to bind <kind>".
    void bindValue(const char *name, double value);
    void bindValue(const char *name, int value);
    void bindValue(const char *name, const void *data, int length);  // blob
    void bindValue(const char *name, const std::string &text);       // text

    // Runs the statement (from its start) up to the first row: the cursor
    // on that row, or null when it completed without one.
    std::unique_ptr<SQLiteResult> execute();

private:
    int Index(const char *name) const;

    sqlite3 *db_;
    std::shared_ptr<sqlite3_stmt> stmt_;
};

class SQLite {
public:
    static constexpr int kDefaultBusyTimeout = 15000;  // milliseconds

    explicit SQLite(std::string path) : path_(std::move(path)) {}
    ~SQLite();
    SQLite(const SQLite &) = delete;
    SQLite &operator=(const SQLite &) = delete;

    // Opens (creating) the file and applies the busy timeout; false when
    // that fails (nothing stays open).
    bool open();
    void close();
    bool isOpen() const { return db_ != nullptr; }
    void busyTimeout(int milliseconds);

    SQLiteStmt prepare(const std::string &sql);
    // Prepares and runs one statement: the cursor on its first row, or
    // null when it produced none.
    std::unique_ptr<SQLiteResult> query(const std::string &sql);

    // The rowid of the row last inserted through this connection.
    int64_t lastInsertRowid() const;
    // Writes `size` bytes into the blob `column` of row `rowid` of `table`,
    // which must already hold a blob of that length (zeroblob()), in pieces
    // of kBlobPiece bytes, so that SQLite never holds a copy of the whole.
    static constexpr size_t kBlobPiece = 64 * 1024;
    void writeBlob(const char *table, const char *column, int64_t rowid, const void *data, size_t size);
    // The same with the bytes read from `source` a piece at a time; a
    // source that ends before `size` bytes throws.
    void writeBlob(const char *table, const char *column, int64_t rowid, FILE *source, size_t size);

    const std::string &path() const { return path_; }

private:
    // Writes the blob's pieces as `piece` (offset, length) gives them.
    void WriteBlobPieces(const char *table, const char *column, int64_t rowid, size_t size,
                         const std::function<const char *(size_t at, size_t n)> &piece);
    std::string path_;
    int busyTimeout_ = kDefaultBusyTimeout;
    sqlite3 *db_ = nullptr;
};

}  // namespace Core

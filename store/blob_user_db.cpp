// Provider 1: the per-user blob database.  Its one table is shared with
// the webmail:
//   [blobs] ([type], [id], [flags] (1 = [data] is zlib-compressed),
//            [size] (uncompressed length), [data]), key ([type],[id]).
// A store that fails (a full disk, a busy database) leaves no row: the
// row (with room for its data) and the data, written in pieces so that
// SQLite never holds a copy of a whole message, are one savepoint, which
// SQLite rolls back whole.
#include "blob_user_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "blob_compression.h"
#include "blob_separate_files.h"
#include "core/config.h"
#include "core/exception.h"
#include "core/globals.h"
#include "core/utils.h"

namespace Core {

namespace {

constexpr int kCompressed = 1;
constexpr mode_t kDatabaseMode = 0660;

// A new database file is made group-readable and -writable (0660), like
// the separate blob files and whatever the umask, for the group shared
// with the webmail; SQLite would create it 0644, and gives its journal
// files the mode of the database file.  An existing file is left as it is.
void CreateDatabaseFile(const char *path) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kDatabaseMode);
    if (fd < 0) return;  // there already, or SQLite's open reports why not
    fchmod(fd, kDatabaseMode);
    close(fd);
}

bool Compressing(BlobType type) {
    const char *key = type == BLOB_MESSAGE ? "blobstorage_compress"
                      : type == BLOB_WEBDISK ? "blobstorage_webdisk_compress"
                                             : nullptr;
    const char *value = key ? cfg->Get(key) : nullptr;
    return value && strcmp(value, "yes") == 0;
}

}  // namespace

BlobStorageProvider_UserDB::~BlobStorageProvider_UserDB() { Close(); }

void BlobStorageProvider_UserDB::Close() {
    if (!db_) return;
    try {
        if (txDepth_ > 0) db_->query("ROLLBACK");
    } catch (const Exception &) {
        LogBlobStore(2, utils->PrintF("Failed to close blob database"));
    }
    db_.reset();
    txDepth_ = 0;
}

bool BlobStorageProvider_UserDB::open(int64_t userId) {
    Close();
    userId_ = userId;
    std::unique_ptr<char, decltype(&free)> path(utils->MailPath(static_cast<int>(userId), "blobdb", true), &free);
    CreateDatabaseFile(path.get());
    auto db = std::make_unique<SQLite>(path.get());
    if (!db->open()) {
        LogBlobStore(2, utils->PrintF("Failed to open blob database %s: %s", path.get(), "open() failed"));
        return false;
    }
    txDepth_ = 0;
    try {
        db->query("CREATE TABLE IF NOT EXISTS [blobs] (\t[type] INTEGER,\t[id] INTEGER,\t[flags] INTEGER,\t"
                  "[size] INTEGER,\t[data] BLOB,\tPRIMARY KEY([type],[id]))");
    } catch (const Exception &e) {
        LogBlobStore(2, utils->PrintF("Failed to open blob database %s: %s", path.get(), e.Detail().c_str()));
        return false;
    }
    db_ = std::move(db);
    return true;
}

bool BlobStorageProvider_UserDB::storeBlob(BlobType type, int id, FILE *stream, int size) {
    if (!db_) return false;
    // An uncompressed blob from a file is copied in pieces; compression
    // and a stream of unknown length need the whole blob in memory.
    struct stat st {};
    const long at = size >= 0 && !Compressing(type) && fstat(fileno(stream), &st) == 0 && S_ISREG(st.st_mode)
                        ? ftell(stream)
                        : -1;
    if (at < 0) return storeBlob(type, id, ReadBlobStream(stream, size));
    // As much of `size` as the file holds, as ReadBlobStream would read.
    const int64_t left = st.st_size > at ? static_cast<int64_t>(st.st_size) - at : 0;
    const size_t length = static_cast<size_t>(std::min<int64_t>(size, left));
    return Store(type, id, length, false, length,
                 [&] { db_->writeBlob("blobs", "data", db_->lastInsertRowid(), stream, length); });
}

bool BlobStorageProvider_UserDB::storeBlob(BlobType type, int id, const std::string &data) {
    if (!db_) return false;
    std::string deflated;
    const bool compressed = Compressing(type) && DeflateBlob(data, deflated);
    const std::string &stored = compressed ? deflated : data;
    return Store(type, id, stored.size(), compressed, data.size(),
                 [&] { db_->writeBlob("blobs", "data", db_->lastInsertRowid(), stored.data(), stored.size()); });
}

bool BlobStorageProvider_UserDB::Store(BlobType type, int id, size_t length, bool compressed, size_t size,
                                       const std::function<void()> &write) {
    try {
        db_->query("SAVEPOINT store_blob");
        try {
            SQLiteStmt stmt = db_->prepare("REPLACE INTO [blobs]([type],[id],[data],[flags],[size]) "
                                           "VALUES(:type,:id,zeroblob(:length),:flags,:size)");
            stmt.bindValue(":type", static_cast<int>(type));
            stmt.bindValue(":id", id);
            stmt.bindValue(":length", static_cast<int>(length));
            stmt.bindValue(":flags", compressed ? kCompressed : 0);
            stmt.bindValue(":size", static_cast<int>(size));
            stmt.execute();
            write();
            db_->query("RELEASE store_blob");
        } catch (const Exception &) {
            try {
                db_->query("ROLLBACK TO store_blob");
                db_->query("RELEASE store_blob");
            } catch (const Exception &) {
                // the first error is the one reported
            }
            throw;
        }
        return true;
    } catch (const Exception &e) {
        LogBlobStore(4, utils->PrintF("Failed to store blob of type %d with size %d for user %d in database: %s",
                                      static_cast<int>(type), static_cast<int>(size),
                                      static_cast<int>(userId_), e.Detail().c_str()));
        return false;
    }
}

bool BlobStorageProvider_UserDB::FindBlob(const char *columns, BlobType type, int id, SQLiteResult::Row &row) {
    SQLiteStmt stmt =
        db_->prepare(std::string("SELECT ") + columns + " FROM [blobs] WHERE [type]=:type AND [id]=:id");
    stmt.bindValue(":type", static_cast<int>(type));
    stmt.bindValue(":id", id);
    std::unique_ptr<SQLiteResult> res = stmt.execute();
    if (res && res->fetchRow(row)) return true;
    LogBlobStore(2, utils->PrintF("Blob %d of type %d for user %d not found", id, static_cast<int>(type),
                                  static_cast<int>(userId_)));
    return false;
}

FILE *BlobStorageProvider_UserDB::loadBlob(BlobType type, int id) {
    if (!db_) return nullptr;
    try {
        SQLiteResult::Row row;
        if (!FindBlob("[data],[flags],[size]", type, id, row)) return nullptr;
        const std::string &bytes = row["data"];
        std::unique_ptr<FILE, decltype(&fclose)> fp(tmpfile(), fclose);
        if (!fp) throw Exception("Blob", "Cannot create a temporary file");
        if (atoi(row["flags"].c_str()) & kCompressed) {
            // Inflated straight into the file, never past the size the
            // row records: the row's size is not trusted with memory.
            if (!InflateBlob(bytes, strtoull(row["size"].c_str(), nullptr, 10), fp.get()))
                throw Exception("Blob", ferror(fp.get()) ? "Cannot write the temporary file"
                                                         : "Compressed data is damaged");
        } else if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), fp.get()) != bytes.size()) {
            throw Exception("Blob", "Cannot write the temporary file");
        }
        if (fflush(fp.get()) != 0) throw Exception("Blob", "Cannot write the temporary file");
        rewind(fp.get());
        return fp.release();
    } catch (const Exception &e) {
        LogBlobStore(4, utils->PrintF("Failed to load blob %d of type %d for user %d from database: %s", id,
                                      static_cast<int>(type), static_cast<int>(userId_), e.Detail().c_str()));
        return nullptr;
    } catch (const std::exception &e) {
        // Out of memory for a row: the reader reports the message as
        // unreadable and its session goes on.
        LogBlobStore(4, utils->PrintF("Failed to load blob %d of type %d for user %d from database: %s", id,
                                      static_cast<int>(type), static_cast<int>(userId_), e.what()));
        return nullptr;
    }
}

bool BlobStorageProvider_UserDB::deleteBlob(BlobType type, int id) {
    if (!db_) return false;
    try {
        SQLiteStmt stmt = db_->prepare("DELETE FROM [blobs] WHERE [type]=:type AND [id]=:id");
        stmt.bindValue(":type", static_cast<int>(type));
        stmt.bindValue(":id", id);
        stmt.execute();
        return true;
    } catch (const Exception &e) {
        LogBlobStore(4, utils->PrintF("Failed to delete blob %d of type %d for user %d from database: %s", id,
                                      static_cast<int>(type), static_cast<int>(userId_), e.Detail().c_str()));
        return false;
    }
}

uint64_t BlobStorageProvider_UserDB::getBlobSize(BlobType type, int id) {
    if (!db_) return 0;
    try {
        SQLiteResult::Row row;
        if (!FindBlob("[size]", type, id, row)) return 0;
        return strtoull(row["size"].c_str(), nullptr, 10);
    } catch (const Exception &e) {
        LogBlobStore(4, utils->PrintF("Failed to get blob size %d of type %d for user %d from database: %s", id,
                                      static_cast<int>(type), static_cast<int>(userId_), e.Detail().c_str()));
        return 0;
    }
}

void BlobStorageProvider_UserDB::beginTx() {
    if (!db_) return;
    if (txDepth_ == 0) {
        try {
            db_->query("BEGIN TRANSACTION");
        } catch (const Exception &e) {
            LogBlobStore(2, utils->PrintF("Failed to start blob database transaction for user %d: %s",
                                          static_cast<int>(userId_), e.Detail().c_str()));
        }
    }
    ++txDepth_;
}

void BlobStorageProvider_UserDB::endTx() {
    if (!db_) return;
    if (--txDepth_ == 0) {
        try {
            db_->query("COMMIT");
        } catch (const Exception &e) {
            LogBlobStore(2, utils->PrintF("Failed to commit blob database transaction for user %d: %s",
                                          static_cast<int>(userId_), e.Detail().c_str()));
        }
    }
    if (txDepth_ < 0) txDepth_ = 0;
}

}  // namespace Core

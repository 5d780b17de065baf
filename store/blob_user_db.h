// Core::BlobStorageProvider_UserDB - provider 1: all blobs of one user in
// one SQLite database, <datafolder>/.../<userid>.blobdb (the layout of
// Utils::MailPath), shared with the webmail.  Message bodies and web disk
// files are zlib-compressed when blobstorage_compress or
// blobstorage_webdisk_compress is "yes".
//
// Every operation returns false, null or 0 until open() succeeded; errors
// are logged (component 1) and reported by the return value, never
// thrown.  One object serves one user in one thread; several processes
// may use the same database (SQLite's busy timeout serialises them).
#pragma once

#include <functional>
#include <memory>

#include "blob_storage.h"
#include "sqlite.h"

namespace Core {

class BlobStorageProvider_UserDB : public BlobStorageProvider {
public:
    ~BlobStorageProvider_UserDB() override;

    bool storeBlob(BlobType type, int id, FILE *stream, int size) override;
    bool storeBlob(BlobType type, int id, const std::string &data) override;
    FILE *loadBlob(BlobType type, int id) override;
    bool deleteBlob(BlobType type, int id) override;
    uint64_t getBlobSize(BlobType type, int id) override;
    bool open(int64_t userId) override;
    // Nested brackets: the outermost pair is one SQLite transaction.
    void beginTx() override;
    void endTx() override;

private:
    void Close();
    // The `columns` of blob (type, id) into `row`; false, logged, when
    // there is no such blob.  SQLite errors throw.
    bool FindBlob(const char *columns, BlobType type, int id, SQLiteResult::Row &row);
    // One blob row with room for `length` stored bytes (of `size` when
    // inflated), filled by `write`, in one savepoint: a failure leaves no
    // row.  False, logged, when it fails.
    bool Store(BlobType type, int id, size_t length, bool compressed, size_t size,
               const std::function<void()> &write);

    int64_t userId_ = 0;
    std::unique_ptr<SQLite> db_;
    int txDepth_ = 0;
};

}  // namespace Core

// Core::BlobStorageProvider - where message bodies and web disk files live
// when they are kept outside the message index rows.  Provider 0 keeps one
// file per blob below the data folder, provider 1 one SQLite database per
// user.  Servers reach them through Utils::CreateBlobStorageProvider.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace Core {

enum BlobType { BLOB_MESSAGE = 0, BLOB_WEBDISK = 1 };

class BlobStorageProvider {
public:
    virtual ~BlobStorageProvider() = default;

    virtual bool storeBlob(BlobType type, int id, FILE *stream, int size) = 0;
    virtual bool storeBlob(BlobType type, int id, const std::string &data) = 0;
    // An open stream positioned at the start, or null; the caller closes it.
    virtual FILE *loadBlob(BlobType type, int id) = 0;
    virtual bool deleteBlob(BlobType type, int id) = 0;
    virtual uint64_t getBlobSize(BlobType type, int id) = 0;
    virtual bool open(int64_t userId) { (void)userId; return true; }
    virtual void beginTx() {}
    virtual void endTx() {}
};

// Writes a blob store's log line (component 1) on the calling thread's
// connection; takes ownership of `text` (made by Utils::PrintF).
void LogBlobStore(int severity, char *text);

}  // namespace Core

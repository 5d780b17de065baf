// Core::BlobStorageProvider_SeparateFiles - provider 0: one file per blob
// below the data folder (<id>.msg for messages, <id>.dsk for web disk
// files), in the flat or the structured layout of Utils::MailPath.
#pragma once

#include <functional>

#include "blob_storage.h"

namespace Core {

class BlobStorageProvider_SeparateFiles : public BlobStorageProvider {
public:
    bool storeBlob(BlobType type, int id, FILE *stream, int size) override;
    bool storeBlob(BlobType type, int id, const std::string &data) override;
    FILE *loadBlob(BlobType type, int id) override;
    bool deleteBlob(BlobType type, int id) override;
    uint64_t getBlobSize(BlobType type, int id) override;
    bool open(int64_t userId) override {
        userId_ = userId;
        return true;
    }

private:
    // Creates the blob's file and lets `write` fill it; false, and no file
    // left, when `write` or the close fails.
    bool WriteBlobFile(BlobType type, int id, const std::function<bool(FILE *)> &write);

    int64_t userId_ = 0;
};

// The shared reader of storeBlob(stream): exactly `size` bytes, read into
// one block of that size, or fewer when the stream ends first (-1: to the
// end, read in pieces of 4096 bytes).
std::string ReadBlobStream(FILE *stream, int size);

}  // namespace Core

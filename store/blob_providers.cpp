// Choosing and using a blob storage provider by its number.  Provider 0
// (separate files) is built in; the per-user database (1) is not part of
// this build yet: opening it fails in the words of a store that cannot be
// opened, so callers treat such blobs as unavailable.
#include <cstring>
#include <memory>

#include "blob_separate_files.h"
#include "blob_storage.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"

namespace Core {

BlobStorageProvider *Utils::CreateBlobStorageProvider(int provider, int userId) {
    if (provider != 0 && provider != 1) {
        if (Conn()) Conn()->Log(1, 4, PrintF("Unknown blob storage provider: %d", provider));
        return nullptr;
    }
    std::unique_ptr<BlobStorageProvider> store;
    if (provider == 0) store = std::make_unique<BlobStorageProvider_SeparateFiles>();
    if (!store || (userId >= 1 && !store->open(userId))) {
        if (Conn())
            Conn()->Log(1, 4, PrintF("Failed to open user %d in blob storage provider %d", userId, provider));
        return nullptr;
    }
    return store.release();
}

bool Utils::DeleteBlob(int provider, int type, int id, int userId) {
    const char *enabled = cfg->Get("enable_blobstorage");
    int chosen = (enabled && strcmp(enabled, "1") == 0) ? provider : 0;
    std::unique_ptr<BlobStorageProvider> store(CreateBlobStorageProvider(chosen, userId));
    if (!store) return false;
    return store->deleteBlob(static_cast<BlobType>(type), id);
}

}  // namespace Core

// Choosing and using a blob storage provider by its number: 0 keeps one
// file per blob below the data folder, 1 one SQLite database per user.
#include <cstring>
#include <memory>

#include "blob_separate_files.h"
#include "blob_storage.h"
#include "blob_user_db.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"

namespace Core {

// The text is always consumed: it goes to the connection's log when `db` is set, and is freed here
// otherwise, since no Log call takes it over.
void LogBlobStore(int severity, char *text) {
    if (db)
        db->Log(1, severity, text);
    else
        free(text);
}

// The caller owns the returned provider and deletes it. A userId below 1 skips open(), so the
// provider comes back unopened; provider 1 then answers every call with false, null or 0.
BlobStorageProvider *Utils::CreateBlobStorageProvider(int provider, int userId) {
    std::unique_ptr<BlobStorageProvider> store;
    if (provider == 0)
        store = std::make_unique<BlobStorageProvider_SeparateFiles>();
    else if (provider == 1)
        store = std::make_unique<BlobStorageProvider_UserDB>();
    else {
        if (Conn()) Conn()->Log(1, 4, PrintF("Unknown blob storage provider: %d", provider));
        return nullptr;
    }
    // On this early return the unique_ptr deletes the half-made provider.
    if (userId >= 1 && !store->open(userId)) {
        if (Conn())
            Conn()->Log(1, 4, PrintF("Failed to open user %d in blob storage provider %d", userId, provider));
        return nullptr;
    }
    return store.release();
}

bool Utils::DeleteBlob(int provider, int type, int id, int userId) {
    const char *enabled = cfg->Get("enable_blobstorage");
    // The requested provider is used only when enable_blobstorage is exactly "1". With "yes", or
    // with no setting, files are deleted through provider 0.
    int chosen = (enabled && strcmp(enabled, "1") == 0) ? provider : 0;
    std::unique_ptr<BlobStorageProvider> store(CreateBlobStorageProvider(chosen, userId));
    if (!store) return false;
    return store->deleteBlob(static_cast<BlobType>(type), id);
}

}  // namespace Core

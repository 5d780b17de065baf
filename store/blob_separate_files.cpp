// Provider 0: blobs as separate files.  Files are created group-readable
// and -writable (0660) for the group shared with the webmail, never
// world-writable.
#include "blob_separate_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"

namespace Core {

namespace {

constexpr mode_t kBlobFileMode = 0660;

const char *Extension(BlobType type) { return type == BLOB_WEBDISK ? "dsk" : "msg"; }

std::string BlobPath(BlobType type, int id) {
    std::unique_ptr<char, decltype(&free)> path(utils->MailPath(id, Extension(type), true), &free);
    return path.get();
}

}  // namespace

std::string ReadBlobStream(FILE *stream, int size) {
    std::string data;
    char chunk[4096];
    for (;;) {
        size_t want = sizeof(chunk);
        if (size >= 0) want = std::min(want, static_cast<size_t>(size) - data.size());
        if (want == 0) break;
        const size_t n = fread(chunk, 1, want, stream);
        if (n == 0) break;
        data.append(chunk, n);
    }
    return data;
}

bool BlobStorageProvider_SeparateFiles::storeBlob(BlobType type, int id, FILE *stream, int size) {
    return storeBlob(type, id, ReadBlobStream(stream, size));
}

bool BlobStorageProvider_SeparateFiles::storeBlob(BlobType type, int id, const std::string &data) {
    std::string path = BlobPath(type, id);
    FILE *fp = fopen(path.c_str(), "wb");
    if (!fp) {
        LogBlobStore(4, utils->PrintF("Failed to create blob file %s", path.c_str()));
        return false;
    }
    // A blob cut short (a full disk, a file size limit) is no blob: the
    // remains are removed and the caller hears of it.
    const bool complete = fwrite(data.data(), 1, data.size(), fp) == data.size();
    const bool closed = fclose(fp) == 0;
    if (!complete || !closed) {
        unlink(path.c_str());
        LogBlobStore(2, utils->PrintF("Incomplete write to blob file %s", path.c_str()));
        return false;
    }
    chmod(path.c_str(), kBlobFileMode);
    return true;
}

FILE *BlobStorageProvider_SeparateFiles::loadBlob(BlobType type, int id) {
    std::string path = BlobPath(type, id);
    if (!utils->FileExists(path.c_str())) return nullptr;
    return fopen(path.c_str(), "rb");
}

bool BlobStorageProvider_SeparateFiles::deleteBlob(BlobType type, int id) {
    std::string path = BlobPath(type, id);
    if (!utils->FileExists(path.c_str())) return true;
    return unlink(path.c_str()) == 0;
}

uint64_t BlobStorageProvider_SeparateFiles::getBlobSize(BlobType type, int id) {
    std::string path = BlobPath(type, id);
    int64_t size = utils->FileSize(path.c_str());
    return size > 0 ? static_cast<uint64_t>(size) : 0;
}

}  // namespace Core

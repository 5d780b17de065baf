// Provider 0: blobs as separate files.  Files are created group-readable
// and -writable (0660) for the group shared with the webmail, never
// world-writable.
#include "blob_separate_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>

#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"

namespace Core {

namespace {

constexpr mode_t kBlobFileMode = 0660;
// A blob written from a stream is copied in pieces of this size.
constexpr size_t kCopyPiece = 64 * 1024;

const char *Extension(BlobType type) { return type == BLOB_WEBDISK ? "dsk" : "msg"; }

std::string BlobPath(BlobType type, int id) {
    std::unique_ptr<char, decltype(&free)> path(utils->MailPath(id, Extension(type), true), &free);
    return path.get();
}

}  // namespace

std::string ReadBlobStream(FILE *stream, int size) {
    std::string data;
    if (size >= 0) {
        // The size is known: one block of it, filled in place.
        data.resize(static_cast<size_t>(size));
        size_t have = 0;
        while (have < data.size()) {
            const size_t n = fread(data.data() + have, 1, data.size() - have, stream);
            if (n == 0) break;
            have += n;
        }
        data.resize(have);
        return data;
    }
    char chunk[4096];
    for (;;) {
        const size_t n = fread(chunk, 1, sizeof(chunk), stream);
        if (n == 0) break;
        data.append(chunk, n);
    }
    return data;
}

bool BlobStorageProvider_SeparateFiles::storeBlob(BlobType type, int id, FILE *stream, int size) {
    // Copied in pieces: the blob is never held in memory whole.
    return WriteBlobFile(type, id, [stream, size](FILE *fp) {
        std::unique_ptr<char[]> piece(new char[kCopyPiece]);
        for (int64_t left = size; size < 0 || left > 0;) {
            size_t want = kCopyPiece;
            if (size >= 0) want = std::min(want, static_cast<size_t>(left));
            const size_t n = fread(piece.get(), 1, want, stream);
            if (n == 0) return !ferror(stream);  // the end: as much as there is
            if (fwrite(piece.get(), 1, n, fp) != n) return false;
            left -= static_cast<int64_t>(n);
        }
        return true;
    });
}

bool BlobStorageProvider_SeparateFiles::storeBlob(BlobType type, int id, const std::string &data) {
    return WriteBlobFile(type, id,
                         [&data](FILE *fp) { return fwrite(data.data(), 1, data.size(), fp) == data.size(); });
}

bool BlobStorageProvider_SeparateFiles::WriteBlobFile(BlobType type, int id,
                                                      const std::function<bool(FILE *)> &write) {
    std::string path = BlobPath(type, id);
    FILE *fp = fopen(path.c_str(), "wb");
    if (!fp) {
        LogBlobStore(4, utils->PrintF("Failed to create blob file %s", path.c_str()));
        return false;
    }
    // A blob cut short (a full disk, a file size limit, a source that
    // ends early) is no blob: the remains are removed and the caller
    // hears of it.
    const bool complete = write(fp);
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

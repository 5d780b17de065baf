// Deflating and inflating blobs: see blob_compression.h.
#include "blob_compression.h"

#include <zlib.h>

#include "blob_storage.h"
#include "core/globals.h"
#include "core/utils.h"

namespace Core {

namespace {

// zlib parameters for deflateInit2; the window bits are shared with inflateInit2, which adds the
// header detection below.
constexpr int kLevel = 8, kWindowBits = 15, kMemLevel = 8;
constexpr int kDetectHeader = 32;  // added to the window bits: zlib or gzip
// Size of the stack buffer that each inflate step writes into before it is passed on to fwrite.
constexpr size_t kPiece = 65536;

void Warn(char *text) { LogBlobStore(2, text); }

}  // namespace

bool DeflateBlob(const std::string &data, std::string &out) {
    z_stream z{};
    if (deflateInit2(&z, kLevel, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
        Warn(utils->PrintF("deflateInit2() failed when trying to compress blob"));
        return false;
    }
    // deflateBound gives an upper limit on the compressed size, so a single deflate call with
    // Z_FINISH can finish the whole stream within out.
    out.assign(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    // total_out is read before deflateEnd releases the stream, and it is then used to trim out to
    // the bytes actually written.
    const size_t produced = z.total_out;
    deflateEnd(&z);
    // Any return other than Z_STREAM_END counts as failure, and out is emptied so that no partial
    // output is left behind.
    if (rc != Z_STREAM_END) {
        Warn(utils->PrintF("Stream error while trying to compress blob"));
        out.clear();
        return false;
    }
    out.resize(produced);
    return true;
}

// Streams the inflated data to out piece by piece, and succeeds only when the stream ends at
// exactly recordedSize bytes.
bool InflateBlob(const std::string &data, uint64_t recordedSize, FILE *out) {
    z_stream z{};
    if (inflateInit2(&z, kWindowBits + kDetectHeader) != Z_OK) {
        Warn(utils->PrintF("inflateInit2() failed when trying to uncompress blob"));
        return false;
    }
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    char piece[kPiece];
    uint64_t produced = 0;
    int rc = Z_OK;
    bool tooLong = false, writeFailed = false;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef *>(piece);
        z.avail_out = sizeof(piece);
        rc = inflate(&z, Z_NO_FLUSH);
        // Real errors leave the loop with rc kept as it is, for the report after the loop.
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        const size_t n = sizeof(piece) - z.avail_out;
        // Because produced never exceeds recordedSize, the subtraction cannot wrap, and an
        // over-long piece is refused before any of it is written.
        if (n > recordedSize - produced) {
            tooLong = true;
            break;
        }
        produced += n;
        // On a failure, the pieces already written stay in out, and the caller only learns of it
        // from the false return.
        if (n > 0 && fwrite(piece, 1, n, out) != n) {
            writeFailed = true;
            break;
        }
        // No progress with input used up: the stream was cut short.
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) rc = Z_BUF_ERROR;
    }
    inflateEnd(&z);
    if (writeFailed) return false;
    if (tooLong) {
        Warn(utils->PrintF("Blob inflates past its recorded size of %a bytes", recordedSize));
        return false;
    }
    // The stream must both end and reach exactly the recorded size; a short stream ends with the
    // size warning, and a truncated stream ends with Z_BUF_ERROR reported by its code.
    if (rc == Z_STREAM_END && produced == recordedSize) return true;
    if (rc == Z_STREAM_END)
        Warn(utils->PrintF("Blob inflates to %a bytes instead of its recorded %a", produced, recordedSize));
    else if (rc == Z_STREAM_ERROR)
        Warn(utils->PrintF("Stream error while trying to uncompress blob"));
    else
        Warn(utils->PrintF("Error while trying to uncompress blob: %d", rc));
    return false;
}

}  // namespace Core

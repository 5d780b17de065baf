// Compression of blobs in the per-user blob database: zlib streams the
// webmail reads and writes too (deflate level 8, 15-bit window, memory
// level 8, default strategy).  Failures are logged (component 1,
// severity 2) and reported by the return value.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace Core {

// `data` deflated into `out`; false when zlib fails.
bool DeflateBlob(const std::string &data, std::string &out);
// A zlib or gzip stream (detected from its header) inflated into `out`
// piece by piece.  True only when the stream ends whole at exactly
// `recordedSize` bytes, the row's uncompressed size: a damaged or cut
// stream, or one that ends short of or runs past that size, is damaged,
// never a shorter or longer blob.  Inflating stops as soon as the output
// passes the recorded size, so a small stream that would inflate to
// gigabytes costs no more than the size the row claims.  A write error
// on `out` is false too (the caller tells it apart with ferror()).
bool InflateBlob(const std::string &data, uint64_t recordedSize, FILE *out);

}  // namespace Core

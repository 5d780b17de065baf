// Compression of blobs in the per-user blob database: zlib streams the
// webmail reads and writes too (deflate level 8, 15-bit window, memory
// level 8, default strategy).  Failures are logged (component 1,
// severity 2) and reported by the return value.
#pragma once

#include <string>

namespace Core {

// `data` deflated into `out`; false when zlib fails.
bool DeflateBlob(const std::string &data, std::string &out);
// A zlib or gzip stream (detected from its header) inflated into `out`;
// `expectedSize` reserves room.  False unless the stream inflated whole:
// a damaged or cut stream is an error, never a shorter blob.
bool InflateBlob(const std::string &data, size_t expectedSize, std::string &out);

}  // namespace Core

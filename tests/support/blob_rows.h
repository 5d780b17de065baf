// Rows of a user's blob database written directly, as the webmail (or a
// damaged disk) leaves them: for tests of readers that must not trust the
// row's size column.
#pragma once

#include <string>

namespace krvtest {

// Replaces the message blob `id` in the blob database at `path` with
// `data` deflated (zlib) and the given text in the size column; the table
// is created when missing.
void WriteCompressedBlobRow(const std::string &path, int id, const std::string &data, const std::string &size);

}  // namespace krvtest

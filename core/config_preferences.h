// The preference rows of the database as Config reads them: at start
// (ReadDBConfig) and again on a refresh (config_refresh.cpp).
#pragma once

#include <string>
#include <vector>

#include "config.h"

namespace Core {

class MySQL_DB;

struct PreferenceRows {
    // The columns of each row in order, a NULL as an empty value; empty
    // when the table has no row.  `blob` holds the webmail's blob storage
    // settings (only read where the schema has blob storage).
    std::vector<ConfigItem> webmail, server, blob;
    // What ReadPreferencesDigest answers for these rows.
    std::string digest;
};

// Both rows, in two statements (each carries its row's digest).
PreferenceRows ReadPreferenceRows(MySQL_DB &conn, bool blobStorage);
// One statement: a digest of the columns ReadPreferenceRows reads, which
// changes whenever one of their values does.
std::string ReadPreferencesDigest(MySQL_DB &conn, bool blobStorage);

}  // namespace Core

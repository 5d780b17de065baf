// Blob database rows for tests: see blob_rows.h.
#include "blob_rows.h"

#include <gtest/gtest.h>

#include "core/exception.h"
#include "store/blob_compression.h"
#include "store/sqlite.h"

namespace krvtest {

// gtest's fatal ASSERT_TRUE returns from this void function on failure, so no row is written.
void WriteCompressedBlobRow(const std::string &path, int id, const std::string &data, const std::string &size) {
    std::string deflated;
    ASSERT_TRUE(Core::DeflateBlob(data, deflated));
    Core::SQLite db(path);
    ASSERT_TRUE(db.open());
    db.query("CREATE TABLE IF NOT EXISTS [blobs] (\t[type] INTEGER,\t[id] INTEGER,\t[flags] INTEGER,\t"
             "[size] INTEGER,\t[data] BLOB,\tPRIMARY KEY([type],[id]))");
    // `size` goes into the SQL text unquoted, so whatever it holds reaches the size column
    // unchecked; REPLACE overwrites any row with type 0 and the same id.
    Core::SQLiteStmt stmt =
        db.prepare("REPLACE INTO [blobs]([type],[id],[data],[flags],[size]) VALUES(0,:id,:data,1," + size + ")");
    stmt.bindValue(":id", id);
    stmt.bindValue(":data", deflated.data(), static_cast<int>(deflated.size()));
    stmt.execute();
}

}  // namespace krvtest

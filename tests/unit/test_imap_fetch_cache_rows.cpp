// The cache entry points for code that stores messages (APPEND, COPY):
// a row made from a source, copied to the copy of its message, and refused
// without failing the caller when its message does not exist.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/mysql_db.h"
#include "core/utils.h"
#include "imap/imap_fetch.h"
#include "store/message_cache.h"
#include "testdb.h"

using namespace krvtest;

namespace {

const std::string kSource =
    "From: \"Ann\" <ann@example.test>\r\n"
    "Subject: stored\r\n"
    "\r\n"
    "one\r\ntwo\r\n";

TEST(IMAPFetchCacheRows, FilledFromASourceAndCopiedWithTheMessage) {
    Core::Utils::CompilePatterns();
    TestDatabase tdb("imap_fetch_cache_rows");
    tdb.Exec("INSERT INTO vq60_mails (id, userid, size) VALUES (10, 1, " + std::to_string(kSource.size()) +
             "), (11, 1, " + std::to_string(kSource.size()) + ")");
    Core::MySQL_DB conn("localhost", tdb.user.c_str(), tdb.password.c_str(), tdb.name.c_str(), tdb.socket.c_str(),
                        true);

    std::unique_ptr<FILE, int (*)(FILE *)> file(tmpfile(), fclose);
    fputs(kSource.c_str(), file.get());
    rewind(file.get());
    EXPECT_TRUE(IMAPFetch::FillCache(&conn, 1, false, 10, static_cast<int64_t>(kSource.size()), file.get()));
    const std::string row =
        "SELECT CONCAT_WS('|', userid, version, size, body_offset, body_size, body_lines, header, envelope, body) "
        "FROM vq60_krv_imapcache WHERE mailid=";
    EXPECT_EQ(tdb.Scalar(row + "10"),
              "1|" + std::to_string(IMAPFetch::kCacheVersion) + "|" + std::to_string(kSource.size()) +
                  "|51|10|2|From: \"Ann\" <ann@example.test>\r\nSubject: stored\r\n\r\n|"
                  "(NIL \"stored\" ((\"Ann\" NIL \"ann\" \"example.test\")) ((\"Ann\" NIL \"ann\" \"example.test\")) "
                  "((\"Ann\" NIL \"ann\" \"example.test\")) NIL NIL NIL NIL NIL)|"
                  "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL NIL 10 3)");

    EXPECT_TRUE(IMAPFetch::CopyCache(&conn, 1, false, 10, 11));
    EXPECT_EQ(tdb.Scalar(row + "11"), tdb.Scalar(row + "10"));
    // Another user's row is not copied.
    EXPECT_TRUE(IMAPFetch::CopyCache(&conn, 2, false, 10, 12));
    EXPECT_EQ(tdb.Scalar("SELECT COUNT(*) FROM vq60_krv_imapcache"), "2");
    // No message 99: the row is refused, the caller only told.
    EXPECT_FALSE(IMAPFetch::FillCache(&conn, 1, false, 99, 5, std::string("x\r\n\r\ny")));
    EXPECT_EQ(tdb.Scalar("SELECT COUNT(*) FROM vq60_krv_imapcache WHERE mailid=99"), "0");
    Core::Utils::FreePatterns();
}

// Rows stored together: one whose message is gone fails alone.
TEST(IMAPFetchCacheRows, ABatchStoresWhatItCan) {
    TestDatabase tdb("imap_fetch_cache_batch");
    tdb.Exec("INSERT INTO vq60_mails (id, userid) VALUES (1, 1), (2, 1), (4, 1)");
    Core::MySQL_DB conn("localhost", tdb.user.c_str(), tdb.password.c_str(), tdb.name.c_str(), tdb.socket.c_str(),
                        true);
    // Quotes, backslashes and NUL bytes come back as they were.
    std::vector<Core::MessageCacheEntry> rows(4);
    for (int i = 0; i < 4; ++i) {
        rows[i].mailId = i + 1;
        rows[i].envelope = "(env " + std::to_string(i + 1) + " '\\" + std::string(1, '\0') + ")";
    }
    Core::MessageCache cache(&conn, 1, false);
    EXPECT_EQ(cache.Store(rows), 1);
    EXPECT_EQ(tdb.Scalar("SELECT GROUP_CONCAT(mailid ORDER BY mailid) FROM vq60_krv_imapcache"), "1,2,4");
    EXPECT_EQ(tdb.Scalar("SELECT HEX(envelope) FROM vq60_krv_imapcache WHERE mailid=4"), "28656E76203420275C0029");
}

}  // namespace

// The rows SEARCH evaluates: the selected folder's index rows read anew,
// newest first and within the message limit, from the database (with the
// UID table) or from the user's storage node.
//
// A row the UID table does not know yet gets its UID here, as a listing
// would give it; on the storage node the UID is the row id.  Database and
// storage node failures throw Core::Exception.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/mysql_db.h"
#include "imap_search.h"
#include "store/lodestore_client.h"

namespace {

int IntOf(const char *value) { return value ? atoi(value) : 0; }

// id, flags, cc, von, (source marker), size, betreff, an, fetched, UID.
IMAPSearchRow RowFrom(char **row) {
    IMAPSearchRow r;
    r.mailId = IntOf(row[0]);
    r.flags = IntOf(row[1]);
    r.cc = row[2] ? row[2] : "";
    r.from = row[3] ? row[3] : "";
    r.size = IntOf(row[5]);
    r.subject = row[6] ? row[6] : "";
    r.to = row[7] ? row[7] : "";
    r.fetched = row[8] ? strtoll(row[8], nullptr, 10) : 0;
    r.uid = IntOf(row[9]);
    return r;
}

}  // namespace

namespace IMAPSearch {

std::vector<IMAPSearchRow> ReadRows(Core::MySQL_DB *conn, int folderId, int userId, int limit,
                                    Core::LodestoreClient *node) {
    const std::string condition = IMAPHelper::FolderCondition(conn, folderId, node);
    std::vector<IMAPSearchRow> rows;
    if (node) {
        // The condition is statement text, not a value: it goes into the
        // statement itself.
        const std::string query = "SELECT id,flags,cc,von,(size+5),size,betreff,an,fetched,id FROM [mailindex] WHERE (" +
                                  Core::LodestoreClient::StatementText(condition) + ") ORDER BY id DESC" +
                                  (limit > 0 ? " LIMIT %d" : "");
        std::unique_ptr<Core::LodestoreClient_Result> res(node->Query(query.c_str(), limit));
        while (char **row = res ? res->FetchRow() : nullptr) rows.push_back(RowFrom(row));
    } else {
        // The condition names columns of the message rows only; the UID
        // table adds `imapuid` and `mailid`, so nothing is ambiguous.
        const char *query =
            limit > 0 ? "SELECT m.`id`,m.`flags`,m.`cc`,m.`von`,4,m.`size`,m.`betreff`,m.`an`,m.`fetched`,u.`imapuid` "
                        "FROM `vq60_mails` m LEFT JOIN `vq60_krv_imapuid` u ON u.`mailid`=m.`id` "
                        "WHERE (%s) AND m.`userid`='%d' ORDER BY m.`id` DESC LIMIT %d"
                      : "SELECT m.`id`,m.`flags`,m.`cc`,m.`von`,4,m.`size`,m.`betreff`,m.`an`,m.`fetched`,u.`imapuid` "
                        "FROM `vq60_mails` m LEFT JOIN `vq60_krv_imapuid` u ON u.`mailid`=m.`id` "
                        "WHERE (%s) AND m.`userid`='%d' ORDER BY m.`id` DESC";
        Core::ResultPtr res = conn->Select(query, condition.c_str(), userId, limit);
        while (char **row = res ? res->FetchRow() : nullptr) rows.push_back(RowFrom(row));
        res.reset();
        for (IMAPSearchRow &r : rows)
            if (r.uid == 0) r.uid = IMAPHelper::AddUID(conn, r.mailId);
    }
    std::reverse(rows.begin(), rows.end());
    return rows;
}

}  // namespace IMAPSearch

// The search rows in the database (with the UID table) and on a storage
// node, where the UID is the row id.
#include "search_rows.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/mysql_db.h"
#include "lodestore_client.h"
#include "mail_folders.h"

namespace Core {

namespace {

int IntOf(const char *value) { return value ? atoi(value) : 0; }

// id, flags, cc, von, (source marker), size, betreff, an, fetched, UID.
SearchRow RowFrom(char **row) {
    SearchRow r;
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

class DatabaseSearchRows final : public SearchRows {
public:
    DatabaseSearchRows(MySQL_DB &conn, int userId) : conn_(conn), userId_(userId) {}

    std::vector<SearchRow> Read(int folderId, int limit) override {
        const std::string condition = FolderMessageCondition(conn_, folderId, MessageDialect::Database);
        // The condition names columns of the message rows only; the UID
        // table adds `imapuid` and `mailid`, so nothing is ambiguous.
        const char *query =
            limit > 0 ? "SELECT m.`id`,m.`flags`,m.`cc`,m.`von`,4,m.`size`,m.`betreff`,m.`an`,m.`fetched`,u.`imapuid` "
                        "FROM `vq60_mails` m LEFT JOIN `vq60_krv_imapuid` u ON u.`mailid`=m.`id` "
                        "WHERE (%s) AND m.`userid`='%d' ORDER BY m.`id` DESC LIMIT %d"
                      : "SELECT m.`id`,m.`flags`,m.`cc`,m.`von`,4,m.`size`,m.`betreff`,m.`an`,m.`fetched`,u.`imapuid` "
                        "FROM `vq60_mails` m LEFT JOIN `vq60_krv_imapuid` u ON u.`mailid`=m.`id` "
                        "WHERE (%s) AND m.`userid`='%d' ORDER BY m.`id` DESC";
        std::vector<SearchRow> rows;
        ResultPtr res = conn_.Select(query, condition.c_str(), userId_, limit);
        while (char **row = res ? res->FetchRow() : nullptr) rows.push_back(RowFrom(row));
        std::reverse(rows.begin(), rows.end());
        return rows;
    }

private:
    MySQL_DB &conn_;
    int userId_;
};

class NodeSearchRows final : public SearchRows {
public:
    NodeSearchRows(MySQL_DB &conn, LodestoreClient &node) : conn_(conn), node_(node) {}

    std::vector<SearchRow> Read(int folderId, int limit) override {
        const std::string condition = FolderMessageCondition(conn_, folderId, MessageDialect::Node);
        // The condition is statement text, not a value: it goes into the
        // statement itself.
        const std::string query =
            "SELECT id,flags,cc,von,(size+5),size,betreff,an,fetched,id FROM [mailindex] WHERE (" +
            LodestoreClient::StatementText(condition) + ") ORDER BY id DESC" + (limit > 0 ? " LIMIT %d" : "");
        std::vector<SearchRow> rows;
        std::unique_ptr<LodestoreClient_Result> res(node_.Query(query.c_str(), limit));
        while (char **row = res ? res->FetchRow() : nullptr) rows.push_back(RowFrom(row));
        std::reverse(rows.begin(), rows.end());
        return rows;
    }

private:
    MySQL_DB &conn_;
    LodestoreClient &node_;
};

}  // namespace

SearchRows::~SearchRows() = default;

std::unique_ptr<SearchRows> OpenSearchRows(MySQL_DB &conn, int userId, LodestoreClient *node) {
    if (node) return std::make_unique<NodeSearchRows>(conn, *node);
    return std::make_unique<DatabaseSearchRows>(conn, userId);
}

}  // namespace Core

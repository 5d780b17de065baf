// The mail index on a storage node: the user's [mailindex] and [maildata]
// tables, reached through the connected node client.  The node speaks its
// own SQL dialect (bracket quoting, bound parameters).  Attachment rows
// stay in the database.
#include <cstdlib>
#include <string>

#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "lodestore_client.h"
#include "mail_index.h"

namespace Core {

namespace {

constexpr int kBlobMessage = 0;
// The second listing column is size+5, so it never equals the file marker
// length 4 of a real size: node messages carry no blob.
constexpr int kFileMarkerLength = 4;

class NodeMailIndex final : public MailIndex {
public:
    NodeMailIndex(MySQL_DB &conn, std::unique_ptr<LodestoreClient> node, int userId)
        : conn_(conn), node_(std::move(node)), userId_(userId) {}

    std::vector<IndexedMessage> List(const FolderSelection &folders) override {
        const std::string sql = "SELECT id,(size+5),size FROM [mailindex] WHERE (" +
                                LodestoreClient::StatementText(FolderCondition(folders)) + ") ORDER BY id ASC";
        std::unique_ptr<LodestoreClient_Result> res(node_->Query(sql.c_str()));
        std::vector<IndexedMessage> list;
        while (char **row = res ? res->FetchRow() : nullptr) {
            IndexedMessage m;
            m.mailId = row[0] ? atoi(row[0]) : 0;
            m.size = row[2] ? atoi(row[2]) : 0;
            m.hasBlob = row[1] && atoi(row[1]) == kFileMarkerLength;
            list.push_back(m);
        }
        return list;
    }

    FilePtr OpenSource(int mailId) override {
        return FilePtr(utils->GetMessageFP(mailId, userId_, node_.get()));
    }

    Removal Remove(const IndexedMessage &m) override {
        if (m.hasBlob && !utils->DeleteBlob(m.blobProvider, kBlobMessage, m.mailId, userId_))
            return Removal::BlobKept;
        std::unique_ptr<LodestoreClient_Result>(node_->Query("DELETE FROM [mailindex] WHERE id=%d", m.mailId));
        const bool removed = node_->AffectedRows() == 1;
        std::unique_ptr<LodestoreClient_Result>(node_->Query("DELETE FROM [maildata] WHERE mailid=%d", m.mailId));
        if (!removed) return Removal::AlreadyGone;
        conn_.Query("DELETE FROM `vq60_attachments` WHERE `mailid`='%d' AND `userid`='%d'", m.mailId,
                    userId_);
        return Removal::Removed;
    }

private:
    MySQL_DB &conn_;
    std::unique_ptr<LodestoreClient> node_;
    int userId_;
};

}  // namespace

std::unique_ptr<MailIndex> MakeNodeMailIndex(MySQL_DB &conn, std::unique_ptr<LodestoreClient> node,
                                             int userId) {
    return std::make_unique<NodeMailIndex>(conn, std::move(node), userId);
}

}  // namespace Core

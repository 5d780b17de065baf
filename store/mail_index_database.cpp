// The mail index in the database: the user's rows of `vq60_mails`.
// Sources are in the row, in a file below the data folder (the body is
// the 4-character marker "file") or, with blob storage, in the blob
// provider the row names.
#include <cstdlib>
#include <string>

#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "mail_index.h"

namespace Core {

namespace {

constexpr int kBlobMessage = 0;
constexpr int kFileMarkerLength = 4;  // LENGTH('file')

class DatabaseMailIndex final : public MailIndex {
public:
    DatabaseMailIndex(MySQL_DB &conn, int userId) : conn_(conn), userId_(userId) {}

    std::vector<IndexedMessage> List(const FolderSelection &folders) override {
        const std::string condition = FolderCondition(folders);
        const bool blobStorage = ConfigOn("enable_blobstorage");
        // The second column tells where the source is.
        ResultPtr res = blobStorage
            ? conn_.Select("SELECT `id`,`blobstorage`,`size` FROM `vq60_mails` WHERE `userid`='%d' "
                           "AND (%s) ORDER BY `id` ASC",
                           userId_, condition.c_str())
            : conn_.Select("SELECT `id`,LENGTH(`body`),`size` FROM `vq60_mails` WHERE `userid`='%d' "
                           "AND (%s) ORDER BY `id` ASC",
                           userId_, condition.c_str());
        std::vector<IndexedMessage> list;
        while (char **row = res ? res->FetchRow() : nullptr) {
            IndexedMessage m;
            m.mailId = row[0] ? atoi(row[0]) : 0;
            m.size = row[2] ? atoi(row[2]) : 0;
            const int where = row[1] ? atoi(row[1]) : 0;
            m.hasBlob = blobStorage || where == kFileMarkerLength;
            m.blobProvider = blobStorage ? where : 0;
            list.push_back(m);
        }
        return list;
    }

    FilePtr OpenSource(int mailId) override {
        return FilePtr(utils->GetMessageFP(mailId, userId_, nullptr));
    }

    Removal Remove(const IndexedMessage &m) override {
        if (m.hasBlob && !utils->DeleteBlob(m.blobProvider, kBlobMessage, m.mailId, userId_))
            return Removal::BlobKept;
        conn_.Query("DELETE FROM `vq60_mails` WHERE `id`='%d' AND `userid`='%d'", m.mailId, userId_);
        if (conn_.AffectedRows() != 1) return Removal::AlreadyGone;
        conn_.Query("DELETE FROM `vq60_attachments` WHERE `mailid`='%d' AND `userid`='%d'", m.mailId,
                    userId_);
        return Removal::Removed;
    }

private:
    MySQL_DB &conn_;
    int userId_;
};

}  // namespace

std::unique_ptr<MailIndex> MakeDatabaseMailIndex(MySQL_DB &conn, int userId) {
    return std::make_unique<DatabaseMailIndex>(conn, userId);
}

}  // namespace Core

// The source of a message COPY or APPEND has just indexed: stored in the
// user's storage node or as a blob, and, when that fails, the new index
// row removed again, so that no message is ever listed without a source.
#include <memory>

#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "imap_helper.h"
#include "imap_message_log.h"
#include "store/blob_storage.h"
#include "store/lodestore_client.h"

namespace IMAPHelper {

bool StoreMessageSource(Core::LodestoreClient *node, int userId, int mailId, const std::string &source) {
    if (node) {
        std::unique_ptr<Core::LodestoreClient_Result>(
            node->Query("INSERT INTO [maildata](mailid,data) VALUES(%d,%r)", mailId, &source));
        return true;
    }
    const int provider = Core::ConfigOn("enable_blobstorage") ? Core::ConfigInt("blobstorage_provider") : 0;
    std::unique_ptr<Core::BlobStorageProvider> store(utils->CreateBlobStorageProvider(provider, userId));
    if (!store || !store->storeBlob(Core::BLOB_MESSAGE, mailId, source)) {
        HelperLog(2, "[HELPER] Cannot store the source of message [%d] in blob storage provider [%d]", mailId,
                  provider);
        return false;
    }
    return true;
}

void DeleteNewMessage(Core::MySQL_DB *conn, Core::LodestoreClient *node, int userId, int mailId) {
    if (node)
        std::unique_ptr<Core::LodestoreClient_Result>(node->Query("DELETE FROM [mailindex] WHERE id=%d", mailId));
    else
        conn->Query("DELETE FROM `vq60_mails` WHERE `id`='%d' AND `userid`='%d'", mailId, userId);
}

}  // namespace IMAPHelper

// Utils::GetMessageFP - one way to open the raw source of a stored message,
// wherever it lies: on the user's storage node, in a blob store, in a file
// below the data folder, or in the `body` column of its index row.  The
// stream is offered to the plugins before it is returned.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "blob_storage.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/plugin_manager.h"
#include "core/utils.h"
#include "lodestore_client.h"
#include "message_sources.h"

namespace Core {

namespace {

bool IsOn(const char *key) {
    const char *v = cfg->Get(key);
    return v && strcmp(v, "1") == 0;
}

}  // namespace

FILE *Utils::GetMessageFP(int mailId, int userId, LodestoreClient *node) {
    FILE *fp = nullptr;
    if (node) {
        std::unique_ptr<LodestoreClient_Result> res(
            node->Query("SELECT data,LENGTH(data) FROM [maildata] WHERE mailid=%d", mailId));
        if (res && res->NumRows() == 1) {
            char **row = res->FetchRow();
            // The stated length never reaches past the bytes that came.
            if (row && row[0] && row[1])
                fp = TempFileWith(row[0], std::min<unsigned long>(strtoul(row[1], nullptr, 10),
                                                                  res->FetchLengths()[0]));
        }
    } else if (IsOn("enable_blobstorage")) {
        ResultPtr res = userId >= 1
            ? Conn()->Select("SELECT `blobstorage`,`userid` FROM `vq60_mails` WHERE `id`='%d' AND `userid`='%d'",
                          mailId, userId)
            : Conn()->Select("SELECT `blobstorage`,`userid` FROM `vq60_mails` WHERE `id`='%d'", mailId);
        if (res && res->NumRows() == 1) {
            char **row = res->FetchRow();
            int provider = row[0] ? atoi(row[0]) : 0, owner = row[1] ? atoi(row[1]) : 0;
            std::unique_ptr<BlobStorageProvider> store(CreateBlobStorageProvider(provider, owner));
            if (store) fp = store->loadBlob(BLOB_MESSAGE, mailId);
        }
    } else {
        ResultPtr res = userId >= 1
            ? Conn()->Select("SELECT `body`,LENGTH(`body`) FROM `vq60_mails` WHERE `id`='%d' AND `userid`='%d'",
                          mailId, userId)
            : Conn()->Select("SELECT `body`,LENGTH(`body`) FROM `vq60_mails` WHERE `id`='%d'", mailId);
        if (res && res->NumRows() == 1) {
            char **row = res->FetchRow();
            unsigned long length = row[1] ? strtoul(row[1], nullptr, 10) : 0;
            if (row[0] && length == 4 && memcmp(row[0], "file", 4) == 0) {
                std::unique_ptr<char, decltype(&free)> path(MailPath(mailId, "msg", false), &free);
                fp = fopen(path.get(), "rb");
            } else if (row[0]) {
                fp = TempFileWith(row[0], length);
            }
        }
    }
    if (!fp) return nullptr;
    return PluginMgr ? PluginMgr->FilterMessageFP(fp) : fp;
}

}  // namespace Core

// DeleteFolder - removes a folder with its whole subtree and every message
// in it: sources (storage node data, blobs, files), attachment rows,
// index rows, conditions and folder rows; posts a deletion event per
// message, gives the space back and raises both change counters.
//
// The subtree is gathered first, breadth first with every folder visited
// once, and deleted deepest first: its depth costs no stack, and a corrupt
// parent chain that loops cannot make it run forever or leave folders
// behind that nobody lists.  Database and storage node failures throw
// Core::Exception.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "imap.h"
#include "store/lodestore_client.h"

namespace {

constexpr int kLogComponent = 4;
constexpr int kBlobMessage = 0;
constexpr int kFileMarkerLength = 4;  // LENGTH('file')
constexpr int kEventMessageDeleted = 2;

// The folder and all folders below it, parents before their children.
std::vector<int> Subtree(Core::MySQL_DB *db, int folderId, int userId) {
    std::vector<int> folders = {folderId};
    std::set<int> seen = {folderId};
    for (size_t next = 0; next < folders.size(); ++next) {
        Core::ResultPtr res = db->Select("SELECT `id` FROM `vq60_folders` WHERE `parent`='%d' AND `userid`='%d'",
                                         folders[next], userId);
        while (char **row = res ? res->FetchRow() : nullptr) {
            const int id = row[0] ? atoi(row[0]) : 0;
            if (id > 0 && seen.insert(id).second) folders.push_back(id);
        }
    }
    return folders;
}

struct FolderMessage {
    int id = 0;
    int where = 0;  // blob provider, or the length of the body column
    uint64_t size = 0;
};

// The messages of one folder, and the space they took.
std::vector<FolderMessage> Messages(Core::MySQL_DB *db, int folderId, int userId, Core::LodestoreClient *node,
                                    bool blobStorage) {
    std::vector<FolderMessage> list;
    auto add = [&](char **row) {
        FolderMessage m;
        m.id = row[0] ? atoi(row[0]) : 0;
        m.where = row[1] ? atoi(row[1]) : 0;
        const long long size = row[2] ? atoll(row[2]) : 0;
        m.size = size > 0 ? static_cast<uint64_t>(size) : 0;
        list.push_back(m);
    };
    if (node) {
        std::unique_ptr<Core::LodestoreClient_Result> res(
            node->Query("SELECT id,(size+5),size FROM [mailindex] WHERE folder=%d", folderId));
        while (char **row = res ? res->FetchRow() : nullptr) add(row);
    } else {
        Core::ResultPtr res =
            blobStorage ? db->Select("SELECT `id`,`blobstorage`,`size` FROM `vq60_mails` WHERE `folder`='%d' "
                                     "AND `userid`='%d'",
                                     folderId, userId)
                        : db->Select("SELECT `id`,LENGTH(`body`),`size` FROM `vq60_mails` WHERE `folder`='%d' "
                                     "AND `userid`='%d'",
                                     folderId, userId);
        while (char **row = res ? res->FetchRow() : nullptr) add(row);
    }
    return list;
}

// One folder without its subfolders; returns the space its messages took.
uint64_t DeleteOne(Core::MySQL_DB *db, int folderId, int userId, Core::LodestoreClient *node) {
    const bool blobStorage = !node && Core::ConfigOn("enable_blobstorage");
    uint64_t freed = 0;
    for (const FolderMessage &m : Messages(db, folderId, userId, node, blobStorage)) {
        if (node)
            std::unique_ptr<Core::LodestoreClient_Result>(node->Query("DELETE FROM [maildata] WHERE mailid=%d", m.id));
        else if (blobStorage)
            utils->DeleteBlob(m.where, kBlobMessage, m.id, userId);
        else if (m.where == kFileMarkerLength)
            utils->DeleteBlob(0, kBlobMessage, m.id, userId);
        db->Query("DELETE FROM `vq60_attachments` WHERE `mailid`='%d' AND `userid`='%d'", m.id, userId);
        utils->PostEvent(userId, kEventMessageDeleted, m.id, 0);
        freed += m.size;
    }

    if (node)
        std::unique_ptr<Core::LodestoreClient_Result>(node->Query("DELETE FROM [mailindex] WHERE folder=%d", folderId));
    else
        db->Query("DELETE FROM `vq60_mails` WHERE `folder`='%d' AND `userid`='%d'", folderId, userId);

    db->Query("DELETE FROM `vq60_folder_conditions` WHERE `folder`='%d'", folderId);
    db->Query("DELETE FROM `vq60_folders` WHERE `id`='%d' AND `userid`='%d'", folderId, userId);
    return freed;
}

}  // namespace

namespace IMAPHelper {

void DeleteFolder(Core::MySQL_DB *db, int folderId, int userId, Core::LodestoreClient *node) {
    const std::vector<int> folders = Subtree(db, folderId, userId);
    uint64_t freed = 0;
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        freed += DeleteOne(db, *it, userId, node);
        db->Log(kLogComponent, 8, utils->PrintF("[HELPER] Folder [%d] deleted", *it));
    }

    if (freed != 0)
        db->Query("UPDATE `vq60_users` SET `mailspace_used`=`mailspace_used`-LEAST(`mailspace_used`,'%u') "
                  "WHERE `id`='%d'",
                  freed, userId);
    IncGeneration(db, userId, 1, 1);
}

}  // namespace IMAPHelper

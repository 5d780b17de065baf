// LodestoreClient::ConnectToUserStorageNode - the storage node a user is
// placed on (vq60_users.storage_node -> vq60_storage_nodes), connected,
// with the user's database created when missing and opened.  A node that
// refuses to create or open the user's database is an error, never a
// client that would then fail or find nothing at every query.
#include <cstdlib>
#include <cstring>

#include "core/config.h"
#include "core/exception.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "lodestore_client.h"

namespace Core {

std::unique_ptr<LodestoreClient> LodestoreClient::ConnectToUserStorageNode(int userId) {
    const char *enabled = cfg->Get("enable_lodestore");
    if (!enabled || strcmp(enabled, "1") != 0) return nullptr;
    int nodeId = 0;
    {
        ResultPtr res = utils->Conn()->Select("SELECT `storage_node` FROM `vq60_users` WHERE `id`='%d'", userId);
        char **row = res ? res->FetchRow() : nullptr;
        if (row && row[0]) nodeId = atoi(row[0]);
    }
    if (nodeId <= 0) return nullptr;

    ResultPtr res = utils->Conn()->Select(
        "SELECT `hostname`,`port`,`auth_token` FROM `vq60_storage_nodes` WHERE `nodeid`='%d'", nodeId);
    char **row = res ? res->FetchRow() : nullptr;
    if (!row) return nullptr;
    auto node = std::make_unique<LodestoreClient>(row[0] ? row[0] : "", row[1] ? atoi(row[1]) : 0,
                                                  row[2] ? row[2] : "");
    node->Connect();
    if (!node->UserExists(userId) && !node->UserCreate(userId))
        throw Exception("LodestoreClient", "UserCreate(): Storage node refused to create the user");
    if (!node->DBOpen(userId, 0))
        throw Exception("LodestoreClient", "DBOpen(): " + node->LastError());
    return node;
}

}  // namespace Core

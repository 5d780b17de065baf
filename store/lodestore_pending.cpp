// Storage nodes are not part of this build: users without a node are
// served from the database; a user placed on a node cannot be served yet,
// which the caller reports as a mailbox that is temporarily unavailable.
#include <cstdlib>
#include <cstring>

#include "core/config.h"
#include "core/exception.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "lodestore_client.h"

namespace Core {

LodestoreClient_Result::~LodestoreClient_Result() = default;
char **LodestoreClient_Result::FetchRow() {
    return position_ < rows_.size() ? rows_[position_++].data() : nullptr;
}
uint64_t LodestoreClient_Result::NumRows() { return rows_.size(); }
unsigned int LodestoreClient_Result::NumFields() { return static_cast<unsigned>(fields_.size()); }
unsigned long *LodestoreClient_Result::FetchLengths() {
    return position_ > 0 ? lengths_[position_ - 1].data() : nullptr;
}

LodestoreClient::LodestoreClient(const std::string &host, int port, const std::string &token)
    : host_(host), token_(token), port_(port) {}

LodestoreClient::~LodestoreClient() = default;

std::unique_ptr<LodestoreClient> LodestoreClient::ConnectToUserStorageNode(int userId) {
    const char *enabled = cfg->Get("enable_lodestore");
    if (!enabled || strcmp(enabled, "1") != 0) return nullptr;
    ResultPtr res = db->Select("SELECT `storage_node` FROM `vq60_users` WHERE `id`='%d'", userId);
    char **row = res ? res->FetchRow() : nullptr;
    if (!row || !row[0] || strtol(row[0], nullptr, 10) <= 0) return nullptr;
    throw Exception("LodestoreClient", "Storage nodes are not available in this build");
}

LodestoreClient_Result *LodestoreClient::Query(const char *, ...) {
    throw Exception("LodestoreClient", "Query(): Not connected");
}

unsigned int LodestoreClient::AffectedRows() {
    throw Exception("LodestoreClient", "AffectedRows(): Not connected");
}

unsigned int LodestoreClient::InsertId() { throw Exception("LodestoreClient", "InsertId(): Not connected"); }

}  // namespace Core

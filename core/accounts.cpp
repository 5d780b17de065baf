// Resolving mail addresses to accounts: LookupUser (users, receiving
// aliases, workgroups, then the plugins), GetAlias, and the sender check
// IsValidSenderAddressForUser.  Addresses are compared by the database, so
// the webmail's collation decides about case.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "globals.h"
#include "mysql_db.h"
#include "plugin_manager.h"
#include "utils.h"

namespace Core {

namespace {

// The id of a (`id`, `gesperrt`) row, or 0 when there is none or the
// account is marked for deletion and deleted accounts are not wanted.
int AccountOfRow(MySQL_Result *result, bool includeDeleted) {
    if (!result || result->NumRows() != 1) return 0;
    char **row = result->FetchRow();
    if (!row || !row[0]) return 0;
    if (!includeDeleted && row[1] && strcmp(row[1], "delete") == 0) return 0;
    return static_cast<int>(strtol(row[0], nullptr, 10));
}

}  // namespace

int Utils::LookupUser(const char *address, bool includeDeleted) {
    if (!address) return 0;

    ResultPtr user = Conn()->Select(
        "SELECT `id`,`gesperrt` FROM `vq60_users` WHERE `email`='%q' LIMIT 1", address);
    if (int id = AccountOfRow(user.get(), includeDeleted)) return id;

    ResultPtr alias = Conn()->Select(
        "SELECT `vq60_users`.`id`,`vq60_users`.`gesperrt` FROM `vq60_aliase`,`vq60_users` "
        "WHERE `vq60_aliase`.`email`='%q' AND (`vq60_aliase`.`type`&2)=2 "
        "AND `vq60_users`.`id`=`vq60_aliase`.`user` LIMIT 1",
        address);
    if (int id = AccountOfRow(alias.get(), includeDeleted)) return id;

    ResultPtr workgroup =
        Conn()->Select("SELECT `id` FROM `vq60_workgroups` WHERE `email`='%q' LIMIT 1", address);
    if (workgroup && workgroup->NumRows() == 1) {
        char **row = workgroup->FetchRow();
        if (row && row[0])
            if (int id = static_cast<int>(strtol(row[0], nullptr, 10))) return -id;
    }

    return PluginMgr ? PluginMgr->LookupUserHook(address) : 0;
}

int Utils::GetAlias(const char *address) {
    if (!address) return -1;
    ResultPtr res =
        Conn()->Select("SELECT `user` FROM `vq60_aliase` WHERE `email`='%q' LIMIT 1", address);
    char **row = res ? res->FetchRow() : nullptr;
    return row && row[0] ? static_cast<int>(strtol(row[0], nullptr, 10)) : -1;
}

bool Utils::IsValidSenderAddressForUser(int userId, const char *address) {
    if (!address) return false;

    if (ResultPtr res = Conn()->Select("SELECT `email` FROM `vq60_users` WHERE `id`=%d", userId))
        while (char **row = res->FetchRow())
            if (row[0] && strcasecmp(row[0], address) == 0) return true;

    // Aliases with bit 4 set are not (yet) confirmed for sending.
    if (ResultPtr res = Conn()->Select(
            "SELECT `email` FROM `vq60_aliase` WHERE `user`=%d AND (`type`&4)=0", userId))
        while (char **row = res->FetchRow())
            if (row[0] && strcasecmp(row[0], address) == 0) return true;

    return false;
}

}  // namespace Core

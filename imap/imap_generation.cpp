// The user's change counters and used space in `vq60_users`.
//
// `mailbox_generation` rises with every change to the user's messages,
// `mailbox_structure_generation` with every change to the folder tree;
// sessions compare them before commands to learn of changes made by
// others, and a raise tells the user's waiting sessions to look now.
// Database failures throw Core::Exception.
#include <cstdlib>

#include "core/mysql_db.h"
#include "imap.h"
#include "store/mailbox_notice.h"

namespace IMAPHelper {

void GetGeneration(Core::MySQL_DB *db, int userId, int *mailboxGeneration, int *structureGeneration) {
    *mailboxGeneration = 0;
    *structureGeneration = 0;
    Core::ResultPtr res = db->Select(
        "SELECT `mailbox_generation`,`mailbox_structure_generation` FROM `vq60_users` WHERE `id`='%d'", userId);
    if (!res || res->NumRows() != 1) return;
    char **row = res->FetchRow();
    if (!row) return;
    *mailboxGeneration = row[0] ? atoi(row[0]) : 0;
    *structureGeneration = row[1] ? atoi(row[1]) : 0;
}

void IncGeneration(Core::MySQL_DB *db, int userId, int addMailbox, int addStructure) {
    db->Query("UPDATE `vq60_users` SET `mailbox_generation`=`mailbox_generation`+%d,"
              "`mailbox_structure_generation`=`mailbox_structure_generation`+%d WHERE `id`='%d'",
              addMailbox, addStructure, userId);
    Core::NotifyMailboxChange(userId);
}

uint64_t UserSize(Core::MySQL_DB *db, int userId) {
    Core::ResultPtr res = db->Select("SELECT `mailspace_used` FROM `vq60_users` WHERE `id`='%d'", userId);
    char **row = res ? res->FetchRow() : nullptr;
    if (!row || !row[0]) return 0;
    const long long used = atoll(row[0]);
    return used > 0 ? static_cast<uint64_t>(used) : 0;
}

}  // namespace IMAPHelper

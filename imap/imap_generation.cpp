// The user's change counters and used space, kept by the mail store in
// the database for every user.
//
// `mailbox_generation` rises with every change to the user's messages,
// `mailbox_structure_generation` with every change to the folder tree;
// sessions compare them before commands to learn of changes made by
// others, and a raise tells the user's waiting sessions to look now.
// Database failures throw Core::Exception.
#include "imap.h"
#include "store/mail_store.h"

namespace IMAPHelper {

void GetGeneration(Core::MySQL_DB *db, int userId, int *mailboxGeneration, int *structureGeneration) {
    Core::MakeDatabaseMailStore(*db, userId)->Generations(mailboxGeneration, structureGeneration);
}

void IncGeneration(Core::MySQL_DB *db, int userId, int addMailbox, int addStructure) {
    Core::MakeDatabaseMailStore(*db, userId)->RaiseGeneration(addMailbox, addStructure);
}

uint64_t UserSize(Core::MySQL_DB *db, int userId) { return Core::MakeDatabaseMailStore(*db, userId)->SpaceUsed(); }

}  // namespace IMAPHelper

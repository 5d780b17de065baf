// DeleteFolder - removes a folder with its whole subtree and every message
// in it through the user's mail store, as one change: sources, attachment
// rows, index rows, conditions and folder rows, the space given back and
// both change counters raised.  A message whose blob cannot be deleted
// stays, with its folder and that folder's parents, so that the blob is
// never left behind where nobody finds it.  Database and storage node
// failures throw Core::Exception.
#include <vector>

#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "imap.h"
#include "store/mail_store.h"

namespace {

constexpr int kLogComponent = 4;

}  // namespace

namespace IMAPHelper {

std::vector<int> DeleteFolder(Core::MailStore &store, int folderId) {
    const std::vector<int> kept = store.DeleteFolder(folderId);
    for (int id : kept)
        db->Log(kLogComponent, 2, utils->PrintF("Message %d kept: its blob could not be deleted", id));
    db->Log(kLogComponent, 8, utils->PrintF("[HELPER] Folder [%d] deleted", folderId));
    return kept;
}

}  // namespace IMAPHelper

// The rows SEARCH evaluates, as the store reads them (MailStore::SearchRows):
// the selected folder's index rows read anew, within the message limit,
// each with its UID.  Database and storage node failures throw
// Core::Exception.
#include <utility>
#include <vector>

#include "core/globals.h"
#include "imap_search.h"
#include "store/mail_store.h"

namespace IMAPSearch {

std::vector<IMAPSearchRow> ReadRows(Core::MailStore &store, int folderId, int limit) {
    std::vector<IMAPSearchRow> rows;
    for (Core::SearchRow &stored : store.SearchRows(folderId, limit)) {
        IMAPSearchRow r;
        r.mailId = stored.mailId;
        r.flags = stored.flags;
        r.size = stored.size;
        r.uid = stored.uid;
        r.fetched = stored.fetched;
        r.cc = std::move(stored.cc);
        r.from = std::move(stored.from);
        r.subject = std::move(stored.subject);
        r.to = std::move(stored.to);
        rows.push_back(std::move(r));
    }
    return rows;
}

}  // namespace IMAPSearch

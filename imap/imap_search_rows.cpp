// The rows SEARCH evaluates, as the store reads them (store/search_rows.h):
// the selected folder's index rows read anew, within the message limit.
//
// A row that has no UID yet gets its UID here, as a listing would give it.
// Database and storage node failures throw Core::Exception.
#include <utility>
#include <vector>

#include "core/globals.h"
#include "imap_search.h"
#include "store/search_rows.h"

namespace IMAPSearch {

std::vector<IMAPSearchRow> ReadRows(Core::MySQL_DB *conn, int folderId, int userId, int limit,
                                    Core::LodestoreClient *node) {
    std::vector<IMAPSearchRow> rows;
    for (Core::SearchRow &stored : Core::OpenSearchRows(*conn, userId, node)->Read(folderId, limit)) {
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
    // Newest first, the order the rows were read in.
    for (auto r = rows.rbegin(); r != rows.rend(); ++r)
        if (r->uid == 0) r->uid = IMAPHelper::AddUID(conn, r->mailId);
    return rows;
}

}  // namespace IMAPSearch

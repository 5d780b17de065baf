// The mail store in the database: the user's rows of `vq60_mails`.
// Sources are in the row, in a file below the data folder (the body is
// the 4-character marker "file") or, with blob storage, in the blob
// provider the row names.  The order of the steps of each change is the
// one mail_store.h describes.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "blob_separate_files.h"
#include "blob_storage.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/mysql_transaction.h"
#include "core/utils.h"
#include "mail_store.h"
#include "mailbox_notice.h"
#include "message_sources.h"

namespace Core {

namespace {

constexpr int kFileMarkerLength = 4;  // LENGTH('file')
constexpr int kFlagNotRecent = 32;
// Larger sources are never kept in the row, whatever `storein` says.
constexpr size_t kMaxSourceInRow = 1048576;
// Room made at once for a listing (its length is known only at its end).
constexpr size_t kListReserve = 4096;
// Ids per IN(...) list.
constexpr size_t kIdsPerStatement = 1000;

// Column values as the server prints them (an optional '-', digits); a
// plain loop, as listings read tens of thousands of them.
int64_t Int64Of(const char *value) {
    if (!value) return 0;
    const bool negative = *value == '-';
    if (negative) ++value;
    int64_t n = 0;
    for (; *value >= '0' && *value <= '9'; ++value) n = n * 10 + (*value - '0');
    return negative ? -n : n;
}
int IntOf(const char *value) { return static_cast<int>(Int64Of(value)); }

// The source row's columns a copy takes, in the order they are read after
// `id`, `userid` and `body`.
const char *const kCopiedColumns[] = {"betreff",  "von",     "an",     "cc",     "folder",  "datum",
                                      "trashstamp", "priority", "fetched", "msg_id", "virnam", "trained",
                                      "refs",     "flags",   "size"};
constexpr int kFirstCopiedColumn = 3;

// Comma-separated ids of `ids[first..first+kIdsPerStatement)`.
std::string IdList(const std::vector<int> &ids, size_t first) {
    std::string list;
    for (size_t i = first; i < ids.size() && i < first + kIdsPerStatement; ++i)
        list += (list.empty() ? "" : ",") + std::to_string(ids[i]);
    return list;
}

class DatabaseMailStore final : public MailStore {
public:
    using MailStore::MailStore;

    bool Serves(int userId, const LodestoreClient *node) const override { return userId == userId_ && !node; }

    std::vector<IndexedMessage> List(const FolderSelection &folders) override {
        const std::string condition = FolderCondition(folders);
        const bool blobStorage = ConfigOn("enable_blobstorage");
        // The second column tells where the source is.
        ResultPtr res = blobStorage
            ? conn_.Select("SELECT `id`,`blobstorage`,`size` FROM `vq60_mails` WHERE `userid`='%d' "
                           "AND (%s) ORDER BY `id` ASC",
                           userId_, condition.c_str())
            : conn_.Select("SELECT `id`,LENGTH(`body`),`size` FROM `vq60_mails` WHERE `userid`='%d' "
                           "AND (%s) ORDER BY `id` ASC",
                           userId_, condition.c_str());
        std::vector<IndexedMessage> list;
        while (char **row = res ? res->FetchRow() : nullptr) {
            IndexedMessage m;
            m.mailId = IntOf(row[0]);
            m.size = IntOf(row[2]);
            SetSource(m, blobStorage, IntOf(row[1]));
            list.push_back(m);
        }
        return list;
    }

    std::vector<IndexedMessage> Messages(const std::string &condition, bool markNotRecent) override {
        const bool blobStorage = ConfigOn("enable_blobstorage");
        // Where a source lies is read again by each change, under the
        // row's lock; without blob storage the listing leaves it out, as
        // the body column would cost about as much as the rest together.
        std::vector<IndexedMessage> list;
        list.reserve(kListReserve);
        std::vector<int> unnumbered, newToIMAP;
        conn_.ForEachRow(
            [&](char **row) {
                IndexedMessage m;
                m.mailId = IntOf(row[0]);
                m.flags = IntOf(row[1]);
                const int64_t fetched = Int64Of(row[2]);
                m.internalDate = fetched != 0 ? fetched : Int64Of(row[3]);
                m.size = IntOf(row[4]);
                if (blobStorage) SetSource(m, true, IntOf(row[5]));
                if ((m.flags & kFlagNotRecent) == 0) newToIMAP.push_back(m.mailId);
                list.push_back(m);
            },
            "SELECT `id`,`flags`,`fetched`,`datum`,`size`%s FROM `vq60_mails` WHERE (%s) AND `userid`='%d' "
            "ORDER BY `id` ASC",
            blobStorage ? ",`blobstorage`" : "", condition.c_str(), userId_);
        ReadUIDs(list);
        for (const IndexedMessage &m : list)
            if (m.uid == 0) unnumbered.push_back(m.mailId);

        if (!unnumbered.empty()) {
            const std::map<int, int> uids = AssignUIDs(unnumbered);
            for (IndexedMessage &m : list)
                if (m.uid == 0) {
                    auto it = uids.find(m.mailId);
                    if (it != uids.end()) m.uid = it->second;
                }
        }
        if (markNotRecent && !newToIMAP.empty()) MarkNotRecent(list, newToIMAP);
        // UIDs normally ascend with the ids; a sort (and its buffer of a
        // second list) only where copies were numbered out of that order.
        const auto byUID = [](const IndexedMessage &a, const IndexedMessage &b) { return a.uid < b.uid; };
        if (!std::is_sorted(list.begin(), list.end(), byUID)) std::stable_sort(list.begin(), list.end(), byUID);
        return list;
    }

    int UID(int mailId) override {
        const std::map<int, int> uids = AssignUIDs({mailId});
        auto it = uids.find(mailId);
        return it == uids.end() ? 0 : it->second;
    }

    FilePtr OpenSource(int mailId) override { return FilePtr(utils->GetMessageFP(mailId, userId_, nullptr)); }

    void ReadSources(const std::vector<int> &mailIds, const std::function<void(int, FILE *)> &each) override {
        // Blobs are opened one at a time; sources in the rows (or in the
        // files they name) come with one statement.
        if (ConfigOn("enable_blobstorage") || userId_ < 1) return MailStore::ReadSources(mailIds, each);
        ReadRowSources(conn_, userId_, mailIds, each);
    }

    std::vector<SearchRow> SearchRows(int folderId, int limit) override {
        std::vector<SearchRow> rows = OpenSearchRows(conn_, userId_, nullptr)->Read(folderId, limit);
        std::vector<int> unnumbered;
        for (const SearchRow &r : rows)
            if (r.uid == 0) unnumbered.push_back(r.mailId);
        if (unnumbered.empty()) return rows;
        const std::map<int, int> uids = AssignUIDs(unnumbered);
        for (SearchRow &r : rows)
            if (r.uid == 0) {
                const auto it = uids.find(r.mailId);
                if (it != uids.end()) r.uid = it->second;
            }
        return rows;
    }

    void SetFlags(int mailId, int flags, bool keepGeneration) override {
        conn_.Query("UPDATE `vq60_mails` SET `flags`='%d' WHERE `id`='%d' AND `userid`='%d'", flags, mailId,
                    userId_);
        if (!keepGeneration) RaiseGeneration(1, 0);
        PostEvents(kEventFlagsChanged, {{mailId, flags}});
    }

    int ChangeFlags(int mailId, int set, int clear) override {
        // One statement changes only the named bits, so that sessions
        // working from lists of different ages never undo each other's
        // changes.
        conn_.Query("UPDATE `vq60_mails` SET `flags`=(`flags`|%d)&~%d WHERE `id`='%d' AND `userid`='%d'", set,
                    clear, mailId, userId_);
        ResultPtr row =
            conn_.Select("SELECT `flags` FROM `vq60_mails` WHERE `id`='%d' AND `userid`='%d'", mailId, userId_);
        char **r = row && row->NumRows() == 1 ? row->FetchRow() : nullptr;
        if (!r || !r[0]) return -1;  // gone: another session expunged it
        const int flags = atoi(r[0]);
        RaiseGeneration(1, 0);
        PostEvents(kEventFlagsChanged, {{mailId, flags}});
        return flags;
    }

    std::map<int, int> ChangeFlags(const std::vector<int> &mailIds, int set, int clear) override {
        std::map<int, int> stored;
        if (mailIds.empty()) return stored;
        for (size_t first = 0; first < mailIds.size(); first += kIdsPerStatement) {
            const std::string ids = IdList(mailIds, first);
            conn_.Query("UPDATE `vq60_mails` SET `flags`=(`flags`|%d)&~%d WHERE `id` IN(%s) AND `userid`='%d'", set,
                        clear, ids.c_str(), userId_);
            conn_.ForEachRow([&](char **row) { stored[IntOf(row[0])] = IntOf(row[1]); },
                             "SELECT `id`,`flags` FROM `vq60_mails` WHERE `id` IN(%s) AND `userid`='%d'", ids.c_str(),
                             userId_);
        }
        if (!stored.empty()) FlagsChanged(mailIds, stored);
        return stored;
    }

    void SetFlags(const std::vector<int> &mailIds, int flags) override {
        if (mailIds.empty()) return;
        for (size_t first = 0; first < mailIds.size(); first += kIdsPerStatement)
            conn_.Query("UPDATE `vq60_mails` SET `flags`='%d' WHERE `id` IN(%s) AND `userid`='%d'", flags,
                        IdList(mailIds, first).c_str(), userId_);
        std::map<int, int> stored;
        for (const int id : mailIds) stored[id] = flags;
        FlagsChanged(mailIds, stored);
    }

    Added Append(const NewMessage &v, const std::string &source) override {
        return Insert(v, source, nullptr, source.size());
    }

    Added Append(const NewMessage &v, FILE *source, size_t size) override {
        if (!source || size > static_cast<size_t>(INT_MAX)) return Added{};
        if (!ConfigOn("enable_blobstorage") && SourceInRow(size)) {
            const std::string bytes = ReadBlobStream(source, static_cast<int>(size));
            if (bytes.size() != size) return Added{};
            return Insert(v, bytes, nullptr, size);
        }
        return Insert(v, std::string(), source, size);
    }

    Copied Copy(const std::vector<IndexedMessage> &messages, int target, uint64_t quota) override {
        std::vector<Removal> unused;
        return Change(messages, target, quota, false, unused);
    }

    Copied Move(const std::vector<IndexedMessage> &messages, int target, uint64_t quota,
                std::vector<Removal> &removed) override {
        return Change(messages, target, quota, true, removed);
    }

    std::vector<Removal> Expunge(const std::vector<IndexedMessage> &messages) override {
        std::vector<Removal> removed;
        Change(messages, 0, 0, true, removed, /*copy=*/false);
        return removed;
    }

    std::vector<int> DeleteFolder(int folderId) override {
        const std::vector<int> folders = Subtree(folderId);
        const bool blobStorage = ConfigOn("enable_blobstorage");
        // Every message of the subtree, with the folder it is in.
        std::vector<IndexedMessage> messages;
        std::map<int, int> folderOf;
        for (size_t first = 0; first < folders.size(); first += kIdsPerStatement) {
            ResultPtr res = conn_.Select("SELECT `id`,%s,`size`,`folder` FROM `vq60_mails` WHERE `folder` IN(%s) "
                                         "AND `userid`='%d'",
                                         blobStorage ? "`blobstorage`" : "LENGTH(`body`)",
                                         IdList(folders, first).c_str(), userId_);
            while (char **row = res ? res->FetchRow() : nullptr) {
                IndexedMessage m;
                m.mailId = IntOf(row[0]);
                SetSource(m, blobStorage, IntOf(row[1]));
                m.size = IntOf(row[2]);
                folderOf[m.mailId] = IntOf(row[3]);
                messages.push_back(m);
            }
        }
        // A kept message keeps its folder and that folder's parents.
        std::map<int, int> parentOf;
        {
            ResultPtr res = conn_.Select("SELECT `id`,`parent` FROM `vq60_folders` WHERE `userid`='%d'", userId_);
            while (char **row = res ? res->FetchRow() : nullptr) parentOf[IntOf(row[0])] = IntOf(row[1]);
        }
        std::vector<int> kept;
        std::vector<Removal> removed;
        Change(messages, 0, 0, true, removed, /*copy=*/false, [&](const std::set<int> &keptIds) {
            std::set<int> keptFolders;
            for (int id : keptIds)
                for (int f = folderOf[id]; f > 0 && keptFolders.insert(f).second && f != folderId; f = parentOf[f]) {
                }
            std::vector<int> gone;
            for (auto it = folders.rbegin(); it != folders.rend(); ++it)
                if (!keptFolders.count(*it)) gone.push_back(*it);
            DeleteFolderRows(gone);
            return 1;
        });
        for (size_t i = 0; i < messages.size(); ++i)
            if (removed[i] == Removal::BlobKept) kept.push_back(messages[i].mailId);
        return kept;
    }

protected:
    MessageDialect Dialect() const override { return MessageDialect::Database; }

private:
    static bool SourceInRow(size_t size) {
        const char *storeIn = cfg->Get("storein");
        return storeIn && std::string(storeIn) == "db" && size <= kMaxSourceInRow;
    }

    // Append: the source is `source`, or else the next `size` bytes of
    // `file`.
    Added Insert(const NewMessage &v, const std::string &source, FILE *file, size_t size) {
        const bool blobStorage = ConfigOn("enable_blobstorage");
        const int provider = blobStorage ? ConfigInt("blobstorage_provider") : 0;
        std::string where;
        bool sourceInRow = false;
        if (blobStorage) {
            where = "`blobstorage`='" + std::to_string(provider) + "'";
        } else {
            sourceInRow = !file && SourceInRow(size);
            where = "`body`='" + (sourceInRow ? conn_.Escape(source) : std::string("file")) + "'";
        }

        NewBlobs blobs(userId_);
        Added added;
        {
            Transaction tx(conn_);
            conn_.Query("INSERT INTO `vq60_mails` SET `userid`='%d',`betreff`='%q',`von`='%q',`an`='%q',`cc`='%q',"
                        "`folder`='%d',`datum`='%l',`trashstamp`='0',`priority`='%q',`fetched`='%l',`msg_id`='%q',"
                        "`flags`='%d',`size`='%d',%s",
                        userId_, v.subject.c_str(), v.from.c_str(), v.to.c_str(), v.cc.c_str(), v.folder, v.date,
                        v.priority.c_str(), v.received, v.messageId.c_str(), v.flags, static_cast<int>(size),
                        where.c_str());
            added.mailId = static_cast<int>(conn_.InsertId());
            // A source kept in the row needs no second copy: nothing would
            // ever read or delete it.
            if (!sourceInRow) {
                const bool stored = file ? blobs.Store(provider, added.mailId, file, size)
                                         : blobs.Store(provider, added.mailId, source);
                if (!stored) return Added{};
            }
            Account(static_cast<int64_t>(size), 1, 0);
            added.uid = InsertUIDs({added.mailId}).at(added.mailId);
            tx.Commit();
            blobs.Keep();
        }
        NotifyMailboxChange(userId_);
        PostEvents(kEventFlagsChanged, {{added.mailId, v.flags}});
        PostEvents(kEventMessageAdded, {{added.mailId, 0}});
        return added;
    }

    // The blobs a change wrote: deleted again unless the change was
    // committed (Keep()).
    class NewBlobs {
    public:
        explicit NewBlobs(int userId) : userId_(userId) {}
        ~NewBlobs() {
            for (const auto &[provider, id] : written_) utils->DeleteBlob(provider, BLOB_MESSAGE, id, userId_);
        }
        NewBlobs(const NewBlobs &) = delete;
        NewBlobs &operator=(const NewBlobs &) = delete;
        bool Store(int provider, int mailId, const std::string &source) {
            std::unique_ptr<BlobStorageProvider> store(utils->CreateBlobStorageProvider(provider, userId_));
            if (!store || !store->storeBlob(BLOB_MESSAGE, mailId, source)) return false;
            written_.emplace_back(provider, mailId);
            return true;
        }
        // The next `size` bytes of `file`; a file that ends short stores
        // nothing.
        bool Store(int provider, int mailId, FILE *file, size_t size) {
            std::unique_ptr<BlobStorageProvider> store(utils->CreateBlobStorageProvider(provider, userId_));
            const long start = ftell(file);
            struct stat st {};
            if (!store || start < 0 || fstat(fileno(file), &st) != 0 ||
                static_cast<uint64_t>(st.st_size) < static_cast<uint64_t>(start) + size)
                return false;
            if (!store->storeBlob(BLOB_MESSAGE, mailId, file, static_cast<int>(size))) return false;
            written_.emplace_back(provider, mailId);
            return true;
        }
        void Keep() { written_.clear(); }

    private:
        int userId_;
        std::vector<std::pair<int, int>> written_;
    };

    static void SetSource(IndexedMessage &m, bool blobStorage, int where) {
        m.hasBlob = blobStorage || where == kFileMarkerLength;
        m.blobProvider = blobStorage ? where : 0;
    }

    // The UIDs of `list` (by id ascending): one range read of the UID
    // table where the ids lie close together (as they do for a user whose
    // mail is not interleaved with much of others'), else lookups by id,
    // a thousand a statement.  Both are cheaper for the server than a join
    // row by row.
    void ReadUIDs(std::vector<IndexedMessage> &list) {
        if (list.empty()) return;
        const int64_t first = list.front().mailId, last = list.back().mailId;
        // Both sides ascend by mail id: one merge.
        size_t at = 0;
        auto merge = [&](char **row) {
            const int mailId = IntOf(row[0]);
            while (at < list.size() && list[at].mailId < mailId) ++at;
            if (at < list.size() && list[at].mailId == mailId) list[at].uid = IntOf(row[1]);
        };
        if (last - first < 2 * static_cast<int64_t>(list.size()) + 1000) {
            conn_.ForEachRow(merge,
                             "SELECT `mailid`,`imapuid` FROM `vq60_krv_imapuid` WHERE `mailid`>='%l' "
                             "AND `mailid`<='%l' ORDER BY `mailid`",
                             first, last);
            return;
        }
        std::vector<int> ids;
        ids.reserve(list.size());
        for (const IndexedMessage &m : list) ids.push_back(m.mailId);
        for (size_t chunk = 0; chunk < ids.size(); chunk += kIdsPerStatement)
            conn_.ForEachRow(merge,
                             "SELECT `mailid`,`imapuid` FROM `vq60_krv_imapuid` WHERE `mailid` IN(%s) "
                             "ORDER BY `mailid`",
                             IdList(ids, chunk).c_str());
    }

    // UIDs for messages that have none, while holding the user's row: one
    // statement makes them all, in mail id order.
    std::map<int, int> AssignUIDs(std::vector<int> ids) {
        std::sort(ids.begin(), ids.end());
        Transaction tx(conn_);
        conn_.Select("SELECT `id` FROM `vq60_users` WHERE `id`='%d' FOR UPDATE", userId_);
        std::map<int, int> uids = InsertUIDs(ids);
        tx.Commit();
        return uids;
    }

    // Inside a transaction that holds the user's row: the UID rows of
    // `ids` (kept where one exists), and every UID of `ids`.
    std::map<int, int> InsertUIDs(const std::vector<int> &ids) {
        std::map<int, int> uids;
        for (size_t first = 0; first < ids.size(); first += kIdsPerStatement) {
            std::string values;
            for (size_t i = first; i < ids.size() && i < first + kIdsPerStatement; ++i)
                values += (values.empty() ? "(" : ",(") + std::to_string(ids[i]) + ")";
            conn_.Query("INSERT IGNORE INTO `vq60_krv_imapuid`(`mailid`) VALUES %s", values.c_str());
            ResultPtr res = conn_.Select("SELECT `mailid`,`imapuid` FROM `vq60_krv_imapuid` WHERE `mailid` IN(%s)",
                                         IdList(ids, first).c_str());
            while (char **row = res ? res->FetchRow() : nullptr) uids[IntOf(row[0])] = IntOf(row[1]);
        }
        return uids;
    }

    // The listed messages new to IMAP are marked in one statement per
    // thousand; the webmail hears of each.
    void MarkNotRecent(const std::vector<IndexedMessage> &list, const std::vector<int> &ids) {
        for (size_t first = 0; first < ids.size(); first += kIdsPerStatement)
            conn_.Query("UPDATE `vq60_mails` SET `flags`=`flags`|%d WHERE `userid`='%d' AND `id` IN(%s)",
                        kFlagNotRecent, userId_, IdList(ids, first).c_str());
        std::vector<std::pair<int, int>> events;
        for (const IndexedMessage &m : list)
            if ((m.flags & kFlagNotRecent) == 0) events.emplace_back(m.mailId, m.flags | kFlagNotRecent);
        PostEvents(kEventFlagsChanged, events);
    }

    // Inside the transaction: a copy of message `m` in `target`; false
    // when its row is gone.  The copy's blob is written into `blobs`;
    // `sourceFailed` is set when the source could not be read or stored.
    bool CopyRow(const IndexedMessage &m, int target, NewBlobs &blobs, int &newId, bool &sourceFailed) {
        const bool blobStorage = ConfigOn("enable_blobstorage");
        std::string columns = "`id`,`userid`,";
        columns += blobStorage ? "0" : "`body`";
        for (const char *name : kCopiedColumns) columns += std::string(",`") + name + "`";
        ResultPtr res = conn_.Select("SELECT %s FROM `vq60_mails` WHERE `id`='%d' AND `userid`='%d' LIMIT 1",
                                     columns.c_str(), m.mailId, userId_);
        char **row = res ? res->FetchRow() : nullptr;
        if (!row) return false;
        const unsigned long *lengths = res->FetchLengths();
        auto value = [&](int column) {
            return row[column] ? std::string(row[column], lengths ? lengths[column] : strlen(row[column]))
                               : std::string("0");
        };
        std::string names = "`userid`,`body`";
        std::string values = "'" + conn_.Escape(value(1)) + "','" + conn_.Escape(value(2)) + "'";
        for (size_t c = 0; c < std::size(kCopiedColumns); ++c) {
            const std::string name = kCopiedColumns[c];
            std::string v = value(kFirstCopiedColumn + static_cast<int>(c));
            if (name == "folder") v = std::to_string(target);
            if (name == "flags") v = std::to_string(atoi(v.c_str()) & ~kFlagNotRecent);
            names += ",`" + name + "`";
            values += ",'" + conn_.Escape(v) + "'";
        }
        const int provider = blobStorage ? ConfigInt("blobstorage_provider") : 0;
        if (blobStorage) {
            names += ",`blobstorage`";
            values += ",'" + std::to_string(provider) + "'";
        }
        conn_.Query("INSERT INTO `vq60_mails`(%s) VALUES(%s)", names.c_str(), values.c_str());
        newId = static_cast<int>(conn_.InsertId());
        // A source in the row came with it.
        if (m.hasBlob) {
            FilePtr source(utils->GetMessageFP(m.mailId, userId_, nullptr));
            if (!source || !blobs.Store(provider, newId, ReadBlobStream(source.get(), -1))) sourceFailed = true;
        }
        return true;
    }

    // Inside the transaction: the rows of `messages` that are still the
    // user's, locked, with where their sources lie now.
    std::map<int, IndexedMessage> LockRows(const std::vector<IndexedMessage> &messages) {
        const bool blobStorage = ConfigOn("enable_blobstorage");
        std::vector<int> ids;
        ids.reserve(messages.size());
        for (const IndexedMessage &m : messages) ids.push_back(m.mailId);
        std::map<int, IndexedMessage> rows;
        for (size_t first = 0; first < ids.size(); first += kIdsPerStatement) {
            ResultPtr res = conn_.Select("SELECT `id`,%s FROM `vq60_mails` WHERE `userid`='%d' AND `id` IN(%s) "
                                         "FOR UPDATE",
                                         blobStorage ? "`blobstorage`" : "LENGTH(`body`)", userId_,
                                         IdList(ids, first).c_str());
            while (char **row = res ? res->FetchRow() : nullptr) {
                IndexedMessage m;
                m.mailId = IntOf(row[0]);
                SetSource(m, blobStorage, IntOf(row[1]));
                rows[m.mailId] = m;
            }
        }
        return rows;
    }

    // Inside the transaction: the index row and attachment rows of `m`;
    // false when another session removed the row first.
    bool DeleteRow(const IndexedMessage &m) {
        conn_.Query("DELETE FROM `vq60_mails` WHERE `id`='%d' AND `userid`='%d'", m.mailId, userId_);
        if (conn_.AffectedRows() != 1) return false;
        conn_.Query("DELETE FROM `vq60_attachments` WHERE `mailid`='%d' AND `userid`='%d'", m.mailId, userId_);
        return true;
    }

    // Copy, Move, Expunge and DeleteFolder: copies of `messages` (with
    // `copy`), then with `remove` the removal of the copied ones (of all
    // without `copy`), `more` (further statements; returns the structure
    // generation raise), the accounting, the UIDs of the copies and the
    // removed blobs, then the commit.  A blob that cannot be deleted
    // rolls everything back, and the change runs again without its
    // message.
    Copied Change(const std::vector<IndexedMessage> &messages, int target, uint64_t quota, bool remove,
                  std::vector<Removal> &removed, bool copy = true,
                  const std::function<int(const std::set<int> &)> &more = nullptr) {
        std::set<int> kept;         // messages whose blob could not be deleted
        std::set<int> blobsGone;    // blobs deleted by an earlier try
        for (;;) {
            Copied out;
            removed.assign(messages.size(), Removal::AlreadyGone);
            NewBlobs blobs(userId_);
            Transaction tx(conn_);
            const uint64_t used = copy && quota != 0 ? SpaceUsed() : 0;
            int64_t added = 0, freed = 0;
            std::vector<int> newIds;
            std::vector<size_t> copiedAt;
            std::vector<std::pair<int, int>> addedEvents, deletedEvents;
            std::vector<IndexedMessage> toDelete;
            const std::map<int, IndexedMessage> current = LockRows(messages);
            for (size_t i = 0; i < messages.size(); ++i) {
                auto found = current.find(messages[i].mailId);
                if (found == current.end()) continue;  // gone: another session removed it
                IndexedMessage m = messages[i];
                m.hasBlob = found->second.hasBlob;
                m.blobProvider = found->second.blobProvider;
                if (kept.count(m.mailId)) {
                    removed[i] = Removal::BlobKept;
                    continue;
                }
                if (copy) {
                    const int64_t size = m.size > 0 ? m.size : 0;
                    if (quota != 0 && quota < used + static_cast<uint64_t>(added + size)) {
                        out.overQuota = true;
                        continue;
                    }
                    int newId = 0;
                    bool sourceFailed = false;
                    if (!CopyRow(m, target, blobs, newId, sourceFailed)) continue;
                    if (sourceFailed) {
                        tx.Rollback();
                        removed.assign(messages.size(), Removal::AlreadyGone);
                        return Copied{{}, false, true, {}};
                    }
                    added += size;
                    newIds.push_back(newId);
                    copiedAt.push_back(i);
                    addedEvents.emplace_back(newId, 0);
                }
                if (remove && DeleteRow(m)) {
                    removed[i] = Removal::Removed;
                    freed += m.size > 0 ? m.size : 0;
                    deletedEvents.emplace_back(m.mailId, 0);
                    if (m.hasBlob) toDelete.push_back(m);
                }
            }
            const int structure = more ? more(kept) : 0;
            const bool changed = !newIds.empty() || !deletedEvents.empty() || structure != 0;
            if (changed) Account(added - freed, 1, structure);
            if (!newIds.empty()) {
                const std::map<int, int> uids = InsertUIDs(newIds);
                for (size_t k = 0; k < newIds.size(); ++k) {
                    out.uids.emplace_back(messages[copiedAt[k]].uid, uids.at(newIds[k]));
                    out.ids.emplace_back(messages[copiedAt[k]].mailId, newIds[k]);
                }
            }
            // Last before the commit: the sources of the removed messages.
            bool blobKept = false;
            for (const IndexedMessage &m : toDelete) {
                if (blobsGone.count(m.mailId)) continue;
                if (utils->DeleteBlob(m.blobProvider, BLOB_MESSAGE, m.mailId, userId_)) {
                    blobsGone.insert(m.mailId);
                } else {
                    kept.insert(m.mailId);
                    blobKept = true;
                }
            }
            if (blobKept) continue;  // rolled back and blobs removed by the destructors
            tx.Commit();
            blobs.Keep();
            if (changed) NotifyMailboxChange(userId_);
            PostEvents(kEventMessageAdded, addedEvents);
            PostEvents(kEventMessageDeleted, deletedEvents);
            return out;
        }
    }
};

}  // namespace

std::unique_ptr<MailStore> MakeDatabaseMailStore(MySQL_DB &conn, int userId) {
    return std::make_unique<DatabaseMailStore>(conn, userId);
}

int AssignUID(MySQL_DB &conn, int mailId) {
    int owner = 0;
    if (ResultPtr res = conn.Select("SELECT `userid` FROM `vq60_mails` WHERE `id`='%d'", mailId))
        if (char **row = res->FetchRow()) owner = IntOf(row[0]);
    return DatabaseMailStore(conn, owner).UID(mailId);
}

}  // namespace Core

// The mail store on a storage node: the user's [mailindex] and [maildata]
// tables, reached through the connected node client.  The node speaks its
// own SQL dialect (bracket quoting, bound parameters).  Attachment rows,
// space and generations stay in the database; a message's UID is its
// node row id.
//
// No transaction spans node and database, so each change orders its
// steps: rows the node gains are made first and deleted again when the
// database step fails; rows the node loses go after the database steps,
// inside the still open transaction, and a node failure half way brings
// the database to what the node then holds.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "blob_separate_files.h"
#include "core/exception.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/mysql_transaction.h"
#include "core/utils.h"
#include "lodestore_client.h"
#include "mail_store.h"
#include "mailbox_notice.h"

namespace Core {

namespace {

// Flag bit for a message that has been seen by a listing. Messages sets it on rows it hands out
// with markNotRecent, and CopyRow clears it on copies so that each copy counts as new.
constexpr int kFlagNotRecent = 32;
// Upper bound on the ids in one IN(...) list. For example, 2500 ids go out as three statements of
// 1000, 1000 and 500 ids.
constexpr size_t kIdsPerStatement = 1000;

// A NULL column reads as 0, as does text that atoi cannot parse.
int IntOf(const char *value) { return value ? atoi(value) : 0; }
// Same as IntOf but 64 bits wide, for timestamps. A NULL column gives 0, which Messages treats as
// "not set".
int64_t Int64Of(const char *value) { return value ? strtoll(value, nullptr, 10) : 0; }

using NodeResult = std::unique_ptr<LodestoreClient_Result>;

// Comma-separated ids of `ids[first..first+kIdsPerStatement)`.
std::string IdList(const std::vector<int> &ids, size_t first) {
    std::string list;
    // Stops at the end of `ids` or after kIdsPerStatement entries, whichever comes first, so a
    // caller steps `first` by kIdsPerStatement.
    for (size_t i = first; i < ids.size() && i < first + kIdsPerStatement; ++i)
        list += (list.empty() ? "" : ",") + std::to_string(ids[i]);
    return list;
}

// MailStore whose message rows live on the node, while space, attachments and generations go
// through the MySQL connection in the base class. Every node statement returns its result as a
// NodeResult, which is released when the temporary goes out of scope.
class NodeMailStore final : public MailStore {
public:
    // `owned` is null when the caller keeps the client; `node` is always the client that is used,
    // owned or not.
    NodeMailStore(MySQL_DB &conn, std::unique_ptr<LodestoreClient> owned, LodestoreClient &node, int userId)
        : MailStore(conn, userId), owned_(std::move(owned)), node_(node) {}

    // The match is on the client's address, so a second client to the same node does not count as
    // served.
    bool Serves(int userId, const LodestoreClient *node) const override {
        return userId == userId_ && node == &node_;
    }

    std::vector<IndexedMessage> List(const FolderSelection &folders) override {
        // The folder selection becomes statement text and not a bound value; an empty node result
        // gives an empty list.
        NodeResult res(node_.Query(("SELECT id,size FROM [mailindex] WHERE (" +
                                    LodestoreClient::StatementText(FolderCondition(folders)) + ") ORDER BY id ASC")
                                       .c_str()));
        std::vector<IndexedMessage> list;
        // A null result (failed query) skips the loop, so the list is empty rather than an error.
        while (char **row = res ? res->FetchRow() : nullptr) {
            IndexedMessage m;
            m.mailId = IntOf(row[0]);
            m.size = IntOf(row[1]);
            list.push_back(m);
        }
        return list;
    }

    std::vector<IndexedMessage> Messages(const std::string &condition, bool markNotRecent) override {
        // The condition is statement text (columns, operators, quoted
        // literals), not a value: it goes into the statement itself.
        NodeResult res(node_.Query(("SELECT id,flags,fetched,datum,size FROM [mailindex] WHERE (" +
                                    LodestoreClient::StatementText(condition) + ") ORDER BY id ASC")
                                       .c_str()));
        std::vector<IndexedMessage> list;
        std::vector<std::pair<int, int>> events;
        std::string ids;
        while (char **row = res ? res->FetchRow() : nullptr) {
            IndexedMessage m;
            // On the node the UID and the row id are one value.
            m.mailId = m.uid = IntOf(row[0]);
            m.flags = IntOf(row[1]);
            const int64_t fetched = Int64Of(row[2]);
            // `fetched` wins when set; a row with fetched 0 or NULL falls back to `datum`.
            m.internalDate = fetched != 0 ? fetched : Int64Of(row[3]);
            m.size = IntOf(row[4]);
            list.push_back(m);
        }
        // The select's result is released before the UPDATE statements below are sent on the same
        // client.
        res.reset();
        if (markNotRecent) {
            std::vector<int> fresh;
            for (const IndexedMessage &m : list)
                if ((m.flags & kFlagNotRecent) == 0) {
                    fresh.push_back(m.mailId);
                    events.emplace_back(m.mailId, m.flags | kFlagNotRecent);
                }
            // The ids are batched as in IdList, at kIdsPerStatement per UPDATE.
            for (size_t first = 0; first < fresh.size(); first += kIdsPerStatement) {
                std::string list;
                for (size_t i = first; i < fresh.size() && i < first + kIdsPerStatement; ++i)
                    list += (list.empty() ? "" : ",") + std::to_string(fresh[i]);
                NodeResult(node_.Query(("UPDATE [mailindex] SET flags=flags|%d WHERE id IN(" + list + ")").c_str(),
                                       kFlagNotRecent));
            }
            // Called even when nothing was fresh, with an empty event list.
            PostEvents(kEventFlagsChanged, events);
        }
        return list;
    }

    int UID(int mailId) override { return mailId; }

    FilePtr OpenSource(int mailId) override { return FilePtr(utils->GetMessageFP(mailId, userId_, &node_)); }

    // The UID is the row id: every row has one.
    std::vector<SearchRow> SearchRows(int folderId, int limit) override {
        return OpenSearchRows(conn_, userId_, &node_)->Read(folderId, limit);
    }

    void SetFlags(int mailId, int flags, bool keepGeneration) override {
        // Overwrites all flags and does not check that the row exists.
        NodeResult(node_.Query("UPDATE [mailindex] SET flags=%d WHERE id=%d", flags, mailId));
        // keepGeneration lets a caller change flags without raising the generation.
        if (!keepGeneration) RaiseGeneration(1, 0);
        PostEvents(kEventFlagsChanged, {{mailId, flags}});
    }

    int ChangeFlags(int mailId, int set, int clear) override {
        // Set then clear: flags 5 with set 4 and clear 1 gives (5|4)&~1 = 4.
        NodeResult(node_.Query("UPDATE [mailindex] SET flags=(flags|%d)&~%d WHERE id=%d", set, clear, mailId));
        // The value is read back, so the returned flags are what the node holds, including changes
        // from others.
        NodeResult row(node_.Query("SELECT flags FROM [mailindex] WHERE id=%d", mailId));
        // Anything but exactly one row (the message is gone) gives -1, with no generation raise
        // and no event.
        char **r = row && row->NumRows() == 1 ? row->FetchRow() : nullptr;
        if (!r || !r[0]) return -1;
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
            NodeResult(node_.Query(("UPDATE [mailindex] SET flags=(flags|%d)&~%d WHERE id IN(" + ids + ")").c_str(),
                                   set, clear));
            // Read back per batch, so ids the node no longer has are absent from `stored`.
            NodeResult res(node_.Query(("SELECT id,flags FROM [mailindex] WHERE id IN(" + ids + ")").c_str()));
            while (char **row = res ? res->FetchRow() : nullptr) stored[IntOf(row[0])] = IntOf(row[1]);
        }
        // FlagsChanged gets the full request but values only for rows that still exist.
        if (!stored.empty()) FlagsChanged(mailIds, stored);
        return stored;
    }

    // Unlike ChangeFlags, nothing is read back: every requested id is reported with `flags`,
    // whether or not its row existed.
    void SetFlags(const std::vector<int> &mailIds, int flags) override {
        if (mailIds.empty()) return;
        for (size_t first = 0; first < mailIds.size(); first += kIdsPerStatement)
            NodeResult(node_.Query(
                ("UPDATE [mailindex] SET flags=%d WHERE id IN(" + IdList(mailIds, first) + ")").c_str(), flags));
        std::map<int, int> stored;
        for (const int id : mailIds) stored[id] = flags;
        FlagsChanged(mailIds, stored);
    }

    Added Append(const NewMessage &v, const std::string &source) override {
        const int size = static_cast<int>(source.size());
        // Until Keep, a throw anywhere below (the data insert or the database transaction) deletes
        // the new node rows again in the NewRows destructor.
        NewRows made(node_);
        NodeResult(node_.Query(
            "INSERT INTO [mailindex](betreff,von,an,cc,folder,datum,trashstamp,priority,fetched,msg_id,flags,size) "
            "VALUES(%s,%s,%s,%s,%d,%l,0,%s,%l,%s,%d,%d)",
            v.subject.c_str(), v.from.c_str(), v.to.c_str(), v.cc.c_str(), v.folder, v.date, v.priority.c_str(),
            v.received, v.messageId.c_str(), v.flags, size));
        // The new row id is the message's id and its UID alike, hence Added{id, id}.
        const int id = static_cast<int>(node_.InsertId());
        // Registered before the data insert, so a failing data insert still removes the index row.
        made.Add(id);
        NodeResult(node_.Query("INSERT INTO [maildata](mailid,data) VALUES(%d,%r)", id, &source));
        {
            Transaction tx(conn_);
            Account(size, 1, 0);
            tx.Commit();
        }
        // Only after the commit: from here on the node rows stay.
        made.Keep();
        NotifyMailboxChange(userId_);
        PostEvents(kEventFlagsChanged, {{id, v.flags}});
        PostEvents(kEventMessageAdded, {{id, 0}});
        return Added{id, id};
    }

    // The node takes a source as one value: read once, into a block of
    // its size.
    Added Append(const NewMessage &v, FILE *source, size_t size) override {
        // A null stream, or a size that the int passed to ReadBlobStream cannot hold, gives an
        // empty Added and nothing is written.
        if (!source || size > static_cast<size_t>(INT_MAX)) return Added{};
        const std::string bytes = ReadBlobStream(source, static_cast<int>(size));
        // A short read is refused rather than stored truncated.
        if (bytes.size() != size) return Added{};
        return Append(v, bytes);
    }

    Copied Copy(const std::vector<IndexedMessage> &messages, int target, uint64_t quota) override {
        std::vector<Removal> unused;
        // copy without remove; `unused` only satisfies Change's signature.
        return Change(messages, target, quota, true, false, unused);
    }

    Copied Move(const std::vector<IndexedMessage> &messages, int target, uint64_t quota,
                std::vector<Removal> &removed) override {
        return Change(messages, target, quota, true, true, removed);
    }

    std::vector<Removal> Expunge(const std::vector<IndexedMessage> &messages) override {
        std::vector<Removal> removed;
        // remove without copy: target and quota play no part.
        Change(messages, 0, 0, false, true, removed);
        return removed;
    }

    std::vector<int> DeleteFolder(int folderId) override {
        const std::vector<int> folders = Subtree(folderId);
        std::vector<IndexedMessage> messages;
        for (int folder : folders) {
            NodeResult res(node_.Query("SELECT id,size FROM [mailindex] WHERE folder=%d", folder));
            while (char **row = res ? res->FetchRow() : nullptr) {
                IndexedMessage m;
                m.mailId = IntOf(row[0]);
                m.size = IntOf(row[1]);
                messages.push_back(m);
            }
        }
        std::vector<Removal> removed;
        // Passing `folders` makes Change delete the folder rows too, in the same transaction as
        // the message bookkeeping.
        Change(messages, 0, 0, false, true, removed, &folders);
        return {};
    }

protected:
    MessageDialect Dialect() const override { return MessageDialect::Node; }

private:
    // Node rows a change made: deleted again unless it was committed.
    class NewRows {
    public:
        explicit NewRows(LodestoreClient &node) : node_(node) {}
        // For each id not cleared by Keep, the data row goes first, then the index row. A failure
        // is swallowed because a destructor that throws during unwinding would end the program.
        ~NewRows() {
            for (int id : ids_) try {
                    NodeResult(node_.Query("DELETE FROM [maildata] WHERE mailid=%d", id));
                    NodeResult(node_.Query("DELETE FROM [mailindex] WHERE id=%d", id));
                } catch (...) {
                    // the node is gone: nothing more can be undone there
                }
        }
        NewRows(const NewRows &) = delete;
        NewRows &operator=(const NewRows &) = delete;
        void Add(int id) { ids_.push_back(id); }
        void Keep() { ids_.clear(); }

    private:
        LodestoreClient &node_;
        std::vector<int> ids_;
    };

    // A copy of `m` in `target` on the node; false when its row is gone.
    bool CopyRow(const IndexedMessage &m, int target, NewRows &made, int &newId) {
        // The order here must match kFolder, kFlags and kCount below and the column list of the
        // INSERT.
        static const char kColumns[] =
            "betreff,von,an,cc,folder,datum,trashstamp,priority,fetched,msg_id,virnam,trained,refs,flags,size";
        constexpr int kFolder = 4, kFlags = 13, kCount = 15;
        NodeResult res(node_.Query((std::string("SELECT ") + kColumns + " FROM [mailindex] WHERE id=%d LIMIT 1").c_str(),
                                   m.mailId));
        char **row = res ? res->FetchRow() : nullptr;
        if (!row) return false;
        const unsigned long *lengths = res->FetchLengths();
        std::vector<std::string> v;
        for (int c = 0; c < kCount; ++c)
            v.push_back(row[c] ? std::string(row[c], lengths ? lengths[c] : strlen(row[c])) : std::string("0"));
        // The copy lands in `target` and keeps all other columns, except the flags.
        v[kFolder] = std::to_string(target);
        // The NotRecent bit is cleared: flags 33 become 1.
        v[kFlags] = std::to_string(atoi(v[kFlags].c_str()) & ~kFlagNotRecent);
        // The row's result is dropped before the source is fetched through the same client.
        res.reset();
        FilePtr source(utils->GetMessageFP(m.mailId, userId_, &node_));
        if (!source) throw Exception("Lodestore", "Cannot read the source of a message to copy");
        // -1 reads the whole stream, whatever its length.
        const std::string data = ReadBlobStream(source.get(), -1);
        NodeResult(node_.Query(
            "INSERT INTO [mailindex](betreff,von,an,cc,folder,datum,trashstamp,priority,fetched,msg_id,virnam,"
            "trained,refs,flags,size) VALUES(%r,%r,%r,%r,%r,%r,%r,%r,%r,%r,%r,%r,%r,%r,%r)",
            &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12], &v[13],
            &v[14]));
        newId = static_cast<int>(node_.InsertId());
        // Registered before the data insert so that a failure there also removes the index row.
        made.Add(newId);
        NodeResult(node_.Query("INSERT INTO [maildata](mailid,data) VALUES(%d,%r)", newId, &data));
        return true;
    }

    // Copy, Move, Expunge and DeleteFolder (with `folders`, whose rows go
    // too): node rows made first, then the database steps, then the node
    // rows removed, then the commit.
    Copied Change(const std::vector<IndexedMessage> &messages, int target, uint64_t quota, bool copy, bool remove,
                  std::vector<Removal> &removed, const std::vector<int> *folders = nullptr) {
        Copied out;
        // Every entry starts as AlreadyGone; only rows this call actually deletes become Removed.
        removed.assign(messages.size(), Removal::AlreadyGone);
        NewRows made(node_);
        int64_t added = 0, listed = 0;
        std::vector<size_t> chosen;
        std::vector<std::pair<int, int>> addedEvents;
        if (copy) {
            // SpaceUsed is queried only when a quota applies.
            const uint64_t used = quota != 0 ? SpaceUsed() : 0;
            for (size_t i = 0; i < messages.size(); ++i) {
                const IndexedMessage &m = messages[i];
                const int64_t size = m.size > 0 ? m.size : 0;
                // Messages that do not fit are skipped, not fatal. With quota 1000, used 900 and
                // sizes 60 then 50, the first fits (960) and the second does not (1010). A later
                // smaller message may still fit.
                if (quota != 0 && quota < used + static_cast<uint64_t>(added + size)) {
                    out.overQuota = true;
                    continue;
                }
                int newId = 0;
                try {
                    // A row that vanished meanwhile is skipped and, for a move, not deleted
                    // either.
                    if (!CopyRow(m, target, made, newId)) continue;
                } catch (const Exception &) {
                    // Only Exception is caught here. The third field marks the failure, and `made`
                    // deletes the copies on return.
                    return Copied{{}, false, true, {}};  // the copies made so far go with `made`
                }
                added += size;
                chosen.push_back(i);
                out.uids.emplace_back(m.uid, newId);
                out.ids.emplace_back(m.mailId, newId);
                addedEvents.emplace_back(newId, 0);
            }
        } else {
            // Expunge and DeleteFolder act on every listed message.
            for (size_t i = 0; i < messages.size(); ++i) chosen.push_back(i);
        }
        if (remove)
            for (size_t i : chosen) listed += messages[i].size > 0 ? messages[i].size : 0;

        std::vector<std::pair<int, int>> deletedEvents;
        int64_t freed = 0;
        {
            Transaction tx(conn_);
            // A DeleteFolder counts as a change even with no messages, since its folder rows go.
            const bool changed = !addedEvents.empty() || (remove && !chosen.empty()) || folders;
            // The space of every listed message first: a message another
            // session removed meanwhile is given back below.
            if (changed) Account(added - listed, 1, folders ? 1 : 0);
            if (remove)
                for (size_t i : chosen)
                    conn_.Query("DELETE FROM `vq60_attachments` WHERE `mailid`='%d' AND `userid`='%d'",
                                messages[i].mailId, userId_);
            if (folders) {
                // Folder rows are deleted from the end of Subtree's list back to its start.
                std::vector<int> deepestFirst(folders->rbegin(), folders->rend());
                DeleteFolderRows(deepestFirst);
            }
            if (remove) {
                try {
                    for (size_t i : chosen) {
                        const IndexedMessage &m = messages[i];
                        NodeResult(node_.Query("DELETE FROM [mailindex] WHERE id=%d", m.mailId));
                        // Read before the data delete, which would overwrite the affected-row
                        // count.
                        const bool gone = node_.AffectedRows() == 1;
                        NodeResult(node_.Query("DELETE FROM [maildata] WHERE mailid=%d", m.mailId));
                        // A row already removed by another session stays AlreadyGone and frees no
                        // space.
                        if (!gone) continue;
                        removed[i] = Removal::Removed;
                        freed += m.size > 0 ? m.size : 0;
                        deletedEvents.emplace_back(m.mailId, 0);
                    }
                } catch (...) {
                    // The database is rolled back first; MatchNode then redoes in a new
                    // transaction what the node already lost.
                    tx.Rollback();
                    MatchNode(added, freed, addedEvents, deletedEvents, made);
                    throw;
                }
                // Gives back the space of rows that were already gone. An expunge listing 300 that
                // freed 200 books +100 on top of the -300.
                if (freed != listed) Account(listed - freed, 0, 0);
            }
            tx.Commit();
            // After the commit the copies are permanent; without this, `made` would delete them on
            // leaving the function.
            made.Keep();
            if (changed) NotifyMailboxChange(userId_);
        }
        // Events go out after the transaction scope has ended, so only after a successful commit.
        PostEvents(kEventMessageAdded, addedEvents);
        PostEvents(kEventMessageDeleted, deletedEvents);
        return out;
    }

    // A node step failed after some of the node's rows were deleted: those
    // cannot come back, so the copies stay too (a message moved half way
    // is never lost) and the database is brought to what the node holds.
    void MatchNode(int64_t added, int64_t freed, const std::vector<std::pair<int, int>> &addedEvents,
                   const std::vector<std::pair<int, int>> &deletedEvents, NewRows &made) {
        // Rollback alone is then correct, and the copies are deleted by `made`.
        if (deletedEvents.empty()) return;  // nothing lost: the copies go with `made`
        try {
            Transaction tx(conn_);
            // Example: a move of three 100-byte messages copied all three (added 300), then failed
            // after deleting one (freed 100), so 200 is booked.
            Account(added - freed, 1, 0);
            for (const auto &[id, unused] : deletedEvents)
                conn_.Query("DELETE FROM `vq60_attachments` WHERE `mailid`='%d' AND `userid`='%d'", id, userId_);
            tx.Commit();
            // Copies of messages that are partly deleted must not be removed, or a moved message
            // could be lost.
            made.Keep();
            NotifyMailboxChange(userId_);
            PostEvents(kEventMessageAdded, addedEvents);
            PostEvents(kEventMessageDeleted, deletedEvents);
        } catch (...) {
            // the database is gone as well; the error on its way says so
        }
    }

    // Null when the client belongs to the caller; destroyed with the store otherwise.
    std::unique_ptr<LodestoreClient> owned_;  // when the store connected the node
    LodestoreClient &node_;
};

}  // namespace

std::unique_ptr<MailStore> MakeNodeMailStore(MySQL_DB &conn, std::unique_ptr<LodestoreClient> node, int userId) {
    // The reference is taken before `node` is moved from and becomes null.
    LodestoreClient &client = *node;
    return std::make_unique<NodeMailStore>(conn, std::move(node), client, userId);
}

std::unique_ptr<MailStore> MakeNodeMailStore(MySQL_DB &conn, LodestoreClient &node, int userId) {
    return std::make_unique<NodeMailStore>(conn, nullptr, node, userId);
}

}  // namespace Core

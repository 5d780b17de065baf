// Core::MessageCache - the rows of the parsed-message cache (see
// message_cache.h): loaded a batch of messages per statement, written with
// REPLACE, copied with INSERT ... SELECT, swept against a node's list.
#include "message_cache.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_set>

#include "core/exception.h"
#include "core/mysql_db.h"
#include "lodestore_client.h"

namespace Core {

namespace {

// A NULL column gives an empty string; the length from FetchLengths keeps any NUL bytes inside the
// value.
std::string Column(char **row, unsigned long *lengths, int i) {
    return row[i] ? std::string(row[i], lengths[i]) : std::string();
}

// A NULL column gives 0, and so does text that does not start with a number.
int64_t Number(char **row, int i) { return row[i] ? strtoll(row[i], nullptr, 10) : 0; }

// Joins ids[from, to) with commas, e.g. ids {7, 9, 12} with from 0 and to 2 gives "7,9"; from ==
// to gives an empty string.
std::string IdList(const std::vector<int> &ids, size_t from, size_t to) {
    std::string list;
    for (size_t i = from; i < to; ++i) list += (i > from ? "," : "") + std::to_string(ids[i]);
    return list;
}

}  // namespace

// The listed sizes go into a map by id, so a repeated id keeps its last size; a row found twice is
// kept once, because emplace leaves the first.
std::unordered_map<int, MessageCacheEntry> MessageCache::Load(
    const std::vector<std::pair<int, int64_t>> &idsAndSizes, int version, bool withHeader) {
    std::unordered_map<int, MessageCacheEntry> entries;
    std::unordered_map<int, int64_t> sizes;
    std::vector<int> ids;
    for (const auto &[id, size] : idsAndSizes) {
        sizes[id] = size;
        ids.push_back(id);
    }
    // One statement per kBatch ids: 1200 ids run as 500, 500 and 200.
    for (size_t from = 0; from < ids.size(); from += kBatch) {
        const size_t to = std::min(ids.size(), from + kBatch);
        ResultPtr res = conn_->Select(
            "SELECT `mailid`,`version`,`size`,`body_offset`,`body_size`,`body_lines`,%s,`envelope`,"
            "`body`,`bodystructure` FROM `%s` WHERE `userid`='%d' AND `version`='%d' AND `mailid` IN (%s)",
            withHeader ? "`header`" : "NULL", Table(), userId_, version, IdList(ids, from, to).c_str());
        // A null result skips only this batch; the other batches are still read.
        if (!res) continue;
        while (char **row = res->FetchRow()) {
            unsigned long *lengths = res->FetchLengths();
            MessageCacheEntry e;
            e.mailId = static_cast<int>(Number(row, 0));
            e.version = static_cast<int>(Number(row, 1));
            e.size = Number(row, 2);
            const auto listed = sizes.find(e.mailId);
            // A row made from a message of another listed size is left out, as are rows whose id
            // was not asked for.
            if (listed == sizes.end() || listed->second != e.size) continue;
            e.bodyOffset = Number(row, 3);
            e.bodySize = Number(row, 4);
            e.lines = Number(row, 5);
            // When the header was not selected, the column is the literal NULL, so hasHeader is
            // false.
            e.hasHeader = row[6] != nullptr;
            e.header = Column(row, lengths, 6);
            e.envelope = Column(row, lengths, 7);
            e.body = Column(row, lengths, 8);
            e.bodyStructure = Column(row, lengths, 9);
            entries.emplace(e.mailId, std::move(e));
        }
    }
    return entries;
}

// The numbers go in unquoted and the texts escaped, in the column order that Replace names; a
// header over kMaxHeader is written as NULL.
std::string MessageCache::Values(const MessageCacheEntry &e) {
    std::string v = "(" + std::to_string(e.mailId) + "," + std::to_string(userId_) + "," +
                    std::to_string(e.version) + "," + std::to_string(e.size) + "," + std::to_string(e.bodyOffset) +
                    "," + std::to_string(e.bodySize) + "," + std::to_string(e.lines) + ",";
    v += e.hasHeader ? "'" + conn_->Escape(e.header) + "'" : std::string("NULL");
    for (const std::string *text : {&e.envelope, &e.body, &e.bodyStructure}) v += ",'" + conn_->Escape(*text) + "'";
    return v + ")";
}

void MessageCache::Replace(const std::string &values) {
    conn_->Query(
        "REPLACE INTO `%s` (`mailid`,`userid`,`version`,`size`,`body_offset`,`body_size`,`body_lines`,"
        "`header`,`envelope`,`body`,`bodystructure`) VALUES %s",
        Table(), values.c_str());
}

void MessageCache::Store(const MessageCacheEntry &e) { Replace(Values(e)); }

int MessageCache::Store(const std::vector<MessageCacheEntry> &entries) {
    int failed = 0;
    size_t first = 0;
    while (first < entries.size()) {
        size_t end = first;
        try {
            std::string values;
            // The size is checked before an entry is added, so the first entry always goes in, and
            // a statement can pass kStoreBytes by the size of one entry.
            while (end < entries.size() && (end == first || values.size() < kStoreBytes)) {
                if (end > first) values += ",";
                values += Values(entries[end]);
                ++end;
            }
            Replace(values);
        } catch (const Exception &) {
            // If Values threw while building the first entry, end is still first; raising it
            // retries that entry alone and keeps the loop moving. An entry that threw later is
            // retried in the next round.
            end = std::max(end, first + 1);
            for (size_t i = first; i < end; ++i) failed += StoreOne(entries[i]) ? 0 : 1;
        }
        first = end;
    }
    return failed;
}

bool MessageCache::StoreOne(const MessageCacheEntry &entry) {
    try {
        Store(entry);
        return true;
    } catch (const Exception &) {
        return false;
    }
}

// The selected row's `mailid` is replaced by the literal `to`, so REPLACE also overwrites a row
// `to` already has.
void MessageCache::Copy(int from, int to) {
    conn_->Query(
        "REPLACE INTO `%s` (`mailid`,`userid`,`version`,`size`,`body_offset`,`body_size`,`body_lines`,"
        "`header`,`envelope`,`body`,`bodystructure`) SELECT '%d',`userid`,`version`,`size`,`body_offset`,"
        "`body_size`,`body_lines`,`header`,`envelope`,`body`,`bodystructure` FROM `%s` "
        "WHERE `mailid`='%d' AND `userid`='%d'",
        Table(), to, Table(), from, userId_);
}

void MessageCache::Drop(int mailId) {
    conn_->Query("DELETE FROM `%s` WHERE `mailid`='%d' AND `userid`='%d'", Table(), mailId, userId_);
}

// An empty `present` removes every row of the user. The count returned is the ids chosen for
// removal, not rows confirmed deleted.
int MessageCache::Sweep(const std::vector<int> &present) {
    const std::unordered_set<int> listed(present.begin(), present.end());
    std::vector<int> gone;
    {
        ResultPtr res = conn_->Select("SELECT `mailid` FROM `%s` WHERE `userid`='%d'", Table(), userId_);
        // A failed SELECT removes nothing.
        if (!res) return 0;
        while (char **row = res->FetchRow()) {
            const int id = static_cast<int>(Number(row, 0));
            if (!listed.count(id)) gone.push_back(id);
        }
    }
    for (size_t from = 0; from < gone.size(); from += kBatch) {
        const size_t to = std::min(gone.size(), from + kBatch);
        conn_->Query("DELETE FROM `%s` WHERE `userid`='%d' AND `mailid` IN (%s)", Table(), userId_,
                     IdList(gone, from, to).c_str());
    }
    return static_cast<int>(gone.size());
}

// Ids the node returns as NULL are skipped; a failed query gives an empty list.
std::vector<int> NodeMessageIds(LodestoreClient &node) {
    std::vector<int> ids;
    std::unique_ptr<LodestoreClient_Result> res(node.Query("SELECT id FROM [mailindex]"));
    if (!res) return ids;
    while (char **row = res->FetchRow())
        if (row[0]) ids.push_back(atoi(row[0]));
    return ids;
}

}  // namespace Core

// COPY and UID COPY: the messages of a set in the selected folder are
// copied into another folder - a new index row with the same values, new
// to the webmail and to IMAP (bit 32 cleared), and its own copy of the
// source.  Each copy raises the mailbox generation and the user's space.
//
// Over the quota (a quota of 0 is unlimited) a message is skipped and the
// reply carries the alert.  A copy whose source cannot be read or stored
// loses its new row again and the command answers NO, so a client moving
// mail (COPY, then EXPUNGE) never deletes the only complete copy.  Every
// value taken from the source row reaches SQL escaped, with its length.
//
// Each copy gets its UID at once (on the node it is the new row's id), so
// the OK reply can name the copies: [COPYUID 1 <source UIDs> <new UIDs>],
// both sets in the same order, runs written as a:b.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "imap.h"
#include "store/blob_separate_files.h"
#include "store/lodestore_client.h"
#include "store/mail_index.h"

namespace {

constexpr int kEventMessageAdded = 1;

// The source row's columns in the order they are read; `id`, `userid` and
// `body` are not part of the copy's values as such.
const char *const kCopiedColumns[] = {"betreff", "von",     "an",      "cc",    "folder", "datum",
                                      "trashstamp", "priority", "fetched", "msg_id", "virnam", "trained",
                                      "refs",    "flags",   "size"};
constexpr int kFirstCopiedColumn = 3;  // after id, userid, body
constexpr size_t kColumnCount = sizeof(kCopiedColumns) / sizeof(kCopiedColumns[0]);

enum class CopyResult { Copied, Skipped, Failed };

// The source and new UIDs of the copies as two UID sets of equal order;
// a run goes on while both sides go up by one.
class UIDPairs {
public:
    void Add(int from, int to) {
        if (!runs_.empty() && runs_.back().fromEnd + 1 == from && runs_.back().toEnd + 1 == to) {
            runs_.back().fromEnd = from;
            runs_.back().toEnd = to;
        } else {
            runs_.push_back({from, from, to, to});
        }
    }
    bool Empty() const { return runs_.empty(); }
    // "COPYUID 1 <source set> <new set>"
    std::string ResponseCode() const {
        std::string from, to;
        for (const Run &r : runs_) {
            if (!from.empty()) from += ',', to += ',';
            from += Range(r.from, r.fromEnd);
            to += Range(r.to, r.toEnd);
        }
        return "COPYUID " + std::to_string(IMAPHelper::kUIDValidity) + " " + from + " " + to;
    }

private:
    struct Run {
        int from, fromEnd, to, toEnd;
    };
    static std::string Range(int first, int last) {
        return first == last ? std::to_string(first) : std::to_string(first) + ":" + std::to_string(last);
    }
    std::vector<Run> runs_;
};

// One column value as text; NULL becomes "0".
std::string Value(char **row, const unsigned long *lengths, int column) {
    if (!row[column]) return "0";
    return std::string(row[column], lengths ? lengths[column] : strlen(row[column]));
}

class Copier {
public:
    Copier(IMAP &session, int target) : session_(session), target_(target) {}

    // Copies one message; Skipped when its row is gone.  `newUID` receives
    // the copy's UID.
    CopyResult Copy(const IMAPMsg &m, int &newUID) {
        int newId = 0;
        if (session_.node_ ? !InsertOnNode(m, newId) : !InsertInDatabase(m, newId)) return CopyResult::Skipped;

        if (!CopySource(m, newId)) {
            session_.Log(2, "COPY: Cannot copy the source of message %d", m.mailId);
            IMAPHelper::DeleteNewMessage(db, session_.node_.get(), session_.userId_, newId);
            return CopyResult::Failed;
        }
        IMAPHelper::IncGeneration(db, session_.userId_, 1, 0);
        db->Query("UPDATE `vq60_users` SET `mailspace_used`=`mailspace_used`+'%d' WHERE `id`='%d'",
                  m.size > 0 ? m.size : 0, session_.userId_);
        utils->PostEvent(session_.userId_, kEventMessageAdded, newId, 0);
        newUID = session_.node_ ? newId : IMAPHelper::AddUID(db, newId);
        return CopyResult::Copied;
    }

private:
    // The copy's value of column `name` from the source's `value`.
    std::string CopyValue(const std::string &name, const std::string &value) const {
        if (name == "folder") return std::to_string(target_);
        if (name == "flags") return std::to_string(atoi(value.c_str()) & ~kFlagNotRecent);
        return value;
    }

    bool InsertInDatabase(const IMAPMsg &m, int &newId) {
        const bool blobStorage = Core::ConfigOn("enable_blobstorage");
        std::string columns = "`id`,`userid`,";
        columns += blobStorage ? "0" : "`body`";
        for (const char *name : kCopiedColumns) columns += std::string(",`") + name + "`";
        Core::ResultPtr res =
            db->Select("SELECT %s FROM `vq60_mails` WHERE `id`='%d' AND `userid`='%d' LIMIT 1", columns.c_str(),
                       m.mailId, session_.userId_);
        char **row = res ? res->FetchRow() : nullptr;
        if (!row) return false;
        const unsigned long *lengths = res->FetchLengths();

        std::string names = "`userid`,`body`", values;
        values += "'" + db->Escape(Value(row, lengths, 1)) + "','" + db->Escape(Value(row, lengths, 2)) + "'";
        for (size_t c = 0; c < kColumnCount; ++c) {
            names += std::string(",`") + kCopiedColumns[c] + "`";
            const std::string value = CopyValue(kCopiedColumns[c], Value(row, lengths, kFirstCopiedColumn + c));
            values += ",'" + db->Escape(value) + "'";
        }
        if (blobStorage) {
            names += ",`blobstorage`";
            values += ",'" + std::to_string(Core::ConfigInt("blobstorage_provider")) + "'";
        }
        db->Query("INSERT INTO `vq60_mails`(%s) VALUES(%s)", names.c_str(), values.c_str());
        newId = static_cast<int>(db->InsertId());
        return true;
    }

    bool InsertOnNode(const IMAPMsg &m, int &newId) {
        Core::LodestoreClient &node = *session_.node_;
        std::string columns = "id,0,0";
        for (const char *name : kCopiedColumns) columns += std::string(",") + name;
        std::unique_ptr<Core::LodestoreClient_Result> res(
            node.Query(("SELECT " + columns + " FROM [mailindex] WHERE id=%d LIMIT 1").c_str(), m.mailId));
        char **row = res ? res->FetchRow() : nullptr;
        if (!row) return false;
        const unsigned long *lengths = res->FetchLengths();
        std::vector<std::string> v;
        for (size_t c = 0; c < kColumnCount; ++c)
            v.push_back(CopyValue(kCopiedColumns[c], Value(row, lengths, kFirstCopiedColumn + c)));
        std::unique_ptr<Core::LodestoreClient_Result>(node.Query(
            "INSERT INTO [mailindex](betreff,von,an,cc,folder,datum,trashstamp,priority,fetched,msg_id,virnam,"
            "trained,refs,flags,size) VALUES(%r,%r,%r,%r,%r,%r,%r,%r,%r,%r,%r,%r,%r,%r,%r)",
            &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12], &v[13],
            &v[14]));
        newId = static_cast<int>(node.InsertId());
        return true;
    }

    // The source of the copy: on the node always; in the database only
    // where it lies outside the row (a source in the row came with it).
    bool CopySource(const IMAPMsg &m, int newId) {
        if (!session_.node_ && !m.hasBlob) return true;
        Core::FilePtr source(utils->GetMessageFP(m.mailId, session_.userId_, session_.node_.get()));
        if (!source) return false;
        return IMAPHelper::StoreMessageSource(session_.node_.get(), session_.userId_, newId,
                                              Core::ReadBlobStream(source.get(), -1));
    }

    IMAP &session_;
    int target_;
};

std::string MailboxArgument(const std::string &name) {
    std::string decoded = IMAPHelper::StrDecode(name);
    if (!decoded.empty() && decoded.back() == '/') decoded.pop_back();
    return decoded;
}

}  // namespace

void IMAP::Copy(char *line, bool uid) {
    Log(1, "COPY");
    const std::vector<std::string> args = IMAPHelper::ParseLine(line, true);
    if (args.size() != 4) {
        BadSyntax("COPY", "[messageset] [destmailbox]");
        return;
    }
    const IMAPFolder *target = folders_ ? IMAPHelper::FindFolder(*folders_, MailboxArgument(args[3])) : nullptr;
    if (!target) {
        Log(1, "COPY: Folder does not exist");
        my_printf("%s NO [TRYCREATE] COPY failed: Invalid destination folder\r\n", tag_.c_str());
        return;
    }
    if (target->id == selectedFolder_ || (target->id == -1 && selectedFolder_ == 0)) {
        Log(1, "COPY: Source = target");
        my_printf("%s NO COPY failed: Cannot copy messages to myself\r\n", tag_.c_str());
        return;
    }
    if (target->readOnly) {
        Log(1, "COPY: Cannot copy to intelligent folders");
        my_printf("%s NO COPY failed: Cannot copy messages to intelligent folders\r\n", tag_.c_str());
        return;
    }

    Copier copier(*this, target->id);
    UIDPairs uids;
    int copied = 0;
    bool overQuota = false, failed = false;
    if (messages_) {
        const IMAPRange set = IMAPHelper::ParseMSGSet(args[2].c_str(), IMAPHelper::HighestInList(messages_.get(), uid));
        for (const IMAPMsg &m : *messages_) {
            if (!IMAPHelper::InMSGSet(set, uid ? m.uid : m.sequence)) continue;
            const uint64_t size = static_cast<uint64_t>(m.size > 0 ? m.size : 0);
            if (quota_ != 0 && quota_ < IMAPHelper::UserSize(db, userId_) + size) {
                overQuota = true;
                continue;
            }
            int newUID = 0;
            const CopyResult result = copier.Copy(m, newUID);
            if (result == CopyResult::Failed) {
                failed = true;
                break;
            }
            if (result == CopyResult::Copied) {
                ++copied;
                uids.Add(m.uid, newUID);
            }
        }
    }

    if (failed)
        my_printf("%s NO COPY failed: Cannot store message\r\n", tag_.c_str());
    else if (overQuota)
        my_printf("%s NO [ALERT] COPY failed: Not enough space in mailbox left\r\n", tag_.c_str());
    else if (!uids.Empty())
        my_printf("%s OK [%s] COPY completed\r\n", tag_.c_str(), uids.ResponseCode().c_str());
    else if (uid)
        my_printf("%s OK COPY completed\r\n", tag_.c_str());
    else
        my_printf("%s NO COPY failed\r\n", tag_.c_str());
}

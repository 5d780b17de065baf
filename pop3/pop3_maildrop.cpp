// The maildrop: which folders a POP3 login lists, the message list fixed
// at login, and STAT, LIST, UIDL, DELE and RSET on it.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "pop3.h"
#include "store/lodestore_client.h"

namespace {

constexpr const char *kAllUserFolders = "-128";

bool IsOn(const char *key) {
    const char *v = cfg->Get(key);
    return v && strcmp(v, "1") == 0;
}

}  // namespace

// The SQL condition on `folder`.  Only integers this function printed
// itself reach the statement; anything else in the list is ignored.
std::string POP3::FolderCondition() {
    std::string list = cfg->Get("pop3_folders");
    const char *choose = cfg->Get("user_chosepop3folders");
    if (choose && atoi(choose) == 1) list = utils->GetUserPref(userId_, "pop3Folders", list);

    std::vector<std::string> items;
    Core::Utils::ExplodeOutsideOfQuotation(list, items, ',', false);
    bool allUserFolders = false;
    std::string ids;
    for (const std::string &item : items) {
        if (item == kAllUserFolders) {
            allUserFolders = true;
            continue;
        }
        if (item.empty() || !Core::Utils::IsNumeric(item)) continue;
        errno = 0;
        long long value = strtoll(item.c_str(), nullptr, 10);
        if (errno || value < INT_MIN || value > INT_MAX) continue;
        if (!ids.empty()) ids += ",";
        ids += std::to_string(value);
    }
    if (allUserFolders && !ids.empty()) return "folder>0 OR folder IN(" + ids + ")";
    if (allUserFolders) return "folder>0";
    if (!ids.empty()) return "folder IN(" + ids + ")";
    return "0";
}

void POP3::BuildMessageList() {
    std::string condition = FolderCondition();
    std::unique_ptr<Korvane::MySQL_Result> res;
    bool blobStorage = !node_ && IsOn("enable_blobstorage");
    if (node_) {
        res.reset(node_->Query(
            ("SELECT id,(size+5),size FROM [mailindex] WHERE (" + condition + ") ORDER BY id ASC").c_str()));
    } else if (blobStorage) {
        res.reset(db->Query("SELECT `id`,`blobstorage`,`size` FROM `vq60_mails` WHERE `userid`='%d' "
                            "AND (%s) ORDER BY `id` ASC",
                            userId_, condition.c_str()));
    } else {
        res.reset(db->Query("SELECT `id`,LENGTH(`body`),`size` FROM `vq60_mails` WHERE `userid`='%d' "
                            "AND (%s) ORDER BY `id` ASC",
                            userId_, condition.c_str()));
    }
    if (!res) return;
    while (char **row = res->FetchRow()) {
        auto *m = static_cast<POP3Msg *>(Core::Utils::SafeMalloc(sizeof(POP3Msg)));
        m->number = static_cast<int>(messages_.size()) + 1;
        m->mailId = row[0] ? atoi(row[0]) : 0;
        m->size = row[2] ? atoi(row[2]) : 0;
        std::string uid = Core::Utils::MD5(std::to_string(m->mailId) + userName_);
        snprintf(m->uid, sizeof(m->uid), "%s", uid.c_str());
        int second = row[1] ? atoi(row[1]) : 0;
        m->hasBlob = blobStorage || second == 4;
        m->blobProvider = blobStorage ? second : 0;
        m->deleted = false;
        messages_.push_back(m);
        totalOctets_ += m->size;
    }
}

void POP3::Stat() {
    Log(1, "STAT");
    my_printf("+OK %d %ld\r\n", static_cast<int>(messages_.size() - deletedCount_),
              static_cast<long>(totalOctets_ - deletedOctets_));
}

void POP3::List(const Core::CommandLine &command) {
    if (const std::optional<int> number = Core::LeadingInt(command.Arg(0))) {
        Log(1, "LIST (%d)", *number);
        POP3Msg *m = Message(*number);
        if (!m) {
            my_printf("-ERR Invalid message\r\n");
            return;
        }
        my_printf("+OK %d %u\r\n", m->number, static_cast<unsigned>(m->size));
        return;
    }
    Log(1, "LIST");
    my_printf("+OK %d messages (%ld octets)\r\n", static_cast<int>(messages_.size() - deletedCount_),
              static_cast<long>(totalOctets_ - deletedOctets_));
    for (const POP3Msg *m : messages_)
        if (!m->deleted) my_printf("%d %u\r\n", m->number, static_cast<unsigned>(m->size));
    my_printf(".\r\n");
}

void POP3::Uidl(const Core::CommandLine &command) {
    if (const std::optional<int> number = Core::LeadingInt(command.Arg(0))) {
        Log(1, "UIDL (%d)", *number);
        POP3Msg *m = Message(*number);
        if (!m) {
            my_printf("-ERR Invalid message\r\n");
            return;
        }
        my_printf("+OK %d %32s\r\n", m->number, m->uid);
        return;
    }
    Log(1, "UIDL");
    my_printf("+OK %d messages\r\n", static_cast<int>(messages_.size() - deletedCount_));
    for (const POP3Msg *m : messages_)
        if (!m->deleted) my_printf("%d %32s\r\n", m->number, m->uid);
    my_printf(".\r\n");
}

void POP3::Dele(const Core::CommandLine &command) {
    Log(1, "DELE");
    POP3Msg *m = Message(Core::LeadingInt(command.Arg(0)).value_or(0));  // the guard saw the number
    if (!m) {
        my_printf("-ERR Invalid message\r\n");
        return;
    }
    m->deleted = true;
    ++deletedCount_;
    deletedOctets_ += m->size;
    Log(1, "Message %d marked for deletion", m->mailId);
    my_printf("+OK Message marked for deletion\r\n");
}

void POP3::Rset() {
    Log(1, "RSET");
    for (POP3Msg *m : messages_) m->deleted = false;
    deletedCount_ = 0;
    deletedOctets_ = 0;
    my_printf("+OK Done\r\n");
}

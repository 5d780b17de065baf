// The maildrop: which folders a POP3 login lists, the message list fixed
// at login, and STAT, LIST, UIDL, DELE and RSET on it.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/config.h"
#include "core/globals.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "pop3.h"
#include "store/mail_store.h"

namespace {

// The list item that selects every folder the user created rather than one folder id.
constexpr const char *kAllUserFolders = "-128";

}  // namespace

// The folder list: "-128" stands for every folder the user created, other
// numeric items are folder ids; anything else is ignored.
Core::FolderSelection POP3::MaildropFolders() {
    std::string list = cfg->Get("pop3_folders");
    const char *choose = cfg->Get("user_chosepop3folders");
    // The user's pop3Folders preference replaces the configured list only when
    // user_chosepop3folders is 1; the configured list is the default.
    if (choose && atoi(choose) == 1) list = utils->GetUserPref(userId_, "pop3Folders", list);

    std::vector<std::string> items;
    // Items are split at commas outside quotation marks.
    Core::Utils::ExplodeOutsideOfQuotation(list, items, ',', false);
    Core::FolderSelection folders;
    for (const std::string &item : items) {
        if (item == kAllUserFolders) {
            folders.userFolders = true;
            continue;
        }
        if (item.empty() || !Core::Utils::IsNumeric(item)) continue;
        errno = 0;
        long long value = strtoll(item.c_str(), nullptr, 10);
        // Values outside int are dropped, not clamped: "99999999999" is ignored.
        if (errno || value < INT_MIN || value > INT_MAX) continue;
        folders.ids.push_back(static_cast<int>(value));
    }
    return folders;
}

// Message numbers run 1, 2, 3 in the store's order and never change during the session.
void POP3::BuildMessageList() {
    for (const Core::IndexedMessage &listed : mailbox_->List(MaildropFolders())) {
        // POP3Msg is plain data; every field is set below.
        auto *m = static_cast<POP3Msg *>(Core::Utils::SafeMalloc(sizeof(POP3Msg)));
        m->number = static_cast<int>(messages_.size()) + 1;
        m->mailId = listed.mailId;
        m->size = listed.size;
        std::string uid = Core::Utils::MD5(std::to_string(m->mailId) + userName_);
        // The 32 hex digits of the MD5 fill uid exactly with its NUL; the same mail id and user
        // name give the same UIDL in every session.
        snprintf(m->uid, sizeof(m->uid), "%s", uid.c_str());
        m->hasBlob = listed.hasBlob;
        m->blobProvider = listed.blobProvider;
        m->deleted = false;
        messages_.push_back(m);
        // totalOctets_ is the sum of the indexed sizes; marked messages are subtracted through
        // deletedOctets_, never from this total.
        totalOctets_ += m->size;
    }
}

void POP3::Stat() {
    Log(1, "STAT");
    // Example: 5 messages of 1000 octets with 2 marked give "+OK 3 3000".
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
        // A single LIST uses Message(), so a marked or out-of-range number gets "-ERR Invalid
        // message".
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
        // Width 32 pads a shorter uid with leading spaces.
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
    // Message() returns only unmarked messages, so a second DELE of the same number fails and the
    // counters are not raised twice.
    m->deleted = true;
    ++deletedCount_;
    deletedOctets_ += m->size;
    Log(1, "Message %d marked for deletion", m->mailId);
    my_printf("+OK Message marked for deletion\r\n");
}

// Only the marks are undone; nothing was removed from the store, since that happens at QUIT.
void POP3::Rset() {
    Log(1, "RSET");
    for (POP3Msg *m : messages_) m->deleted = false;
    deletedCount_ = 0;
    deletedOctets_ = 0;
    my_printf("+OK Done\r\n");
}

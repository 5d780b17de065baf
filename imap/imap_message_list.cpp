// The message list of a folder as the IMAP session numbers it: the
// store's listing (UIDs made for messages listed for the first time, the
// not-recent marking unless read-only) cut to the message limit and
// numbered; the counts SELECT and STATUS report from a list; and the
// session's mail store.
//
// The not-recent marking changes the stored flags but not the mailbox
// generation: one session listing new mail must not make every other
// session reload.  Database and storage node failures throw
// Core::Exception.
#include <algorithm>
#include <memory>
#include <string>

#include "core/globals.h"
#include "imap.h"
#include "imap_helper.h"
#include "imap_message_log.h"
#include "store/mail_store.h"

namespace IMAPHelper {

IMAPMsgList FetchMessages(Core::MailStore &store, int folderId, int limit, bool readOnly) {
    HelperLog(8, "[HELPER] Fetching messages from folder [%d]", folderId);
    const std::vector<Core::IndexedMessage> listed = store.FolderMessages(folderId, !readOnly);
    const size_t skip = limit > 0 && listed.size() > static_cast<size_t>(limit) ? listed.size() - limit : 0;
    IMAPMsgList list;
    list.reserve(listed.size() - skip);
    int sequence = 0;
    for (size_t i = skip; i < listed.size(); ++i) {
        const Core::IndexedMessage &s = listed[i];
        IMAPMsg m;
        m.uid = s.uid;
        m.mailId = s.mailId;
        m.sequence = ++sequence;
        m.flags = s.flags;
        m.internalDate = s.internalDate;
        m.size = s.size;
        m.hasBlob = s.hasBlob;
        m.blobProvider = s.blobProvider;
        list.push_back(m);
    }
    return list;
}

Core::IndexedMessage Listed(const IMAPMsg &m) {
    Core::IndexedMessage s;
    s.mailId = m.mailId;
    s.size = m.size;
    s.hasBlob = m.hasBlob;
    s.blobProvider = m.blobProvider;
    s.uid = m.uid;
    s.flags = m.flags;
    s.internalDate = m.internalDate;
    return s;
}

int FirstUnseen(const IMAPMsgList *list) {
    if (!list) return -1;
    for (const IMAPMsg &m : *list)
        if (m.flags & kFlagUnread) return m.sequence;
    return -1;
}

int GetLastUID(const IMAPMsgList *list) { return list && !list->empty() ? list->back().uid : -1; }

int CountFlaggedMails(const IMAPMsgList *list, int mask) {
    if (!list) return 0;
    if (mask == -1) return static_cast<int>(list->size());
    return static_cast<int>(
        std::count_if(list->begin(), list->end(), [mask](const IMAPMsg &m) { return (m.flags & mask) == mask; }));
}

int CountNotFlaggedMails(const IMAPMsgList *list, int mask) {
    if (!list) return 0;
    return static_cast<int>(
        std::count_if(list->begin(), list->end(), [mask](const IMAPMsg &m) { return (m.flags & mask) != mask; }));
}

}  // namespace IMAPHelper

Core::MailStore &IMAP::Mailbox() {
    // Made once per login; a session object serving the next login gets
    // the store of that user.
    if (!store_ || !store_->Serves(userId_, node_.get())) store_ = Core::MailStoreFor(*db, node_.get(), userId_);
    return *store_;
}

IMAPMsgList IMAP::LoadMessages(int folderId) {
    return IMAPHelper::FetchMessages(Mailbox(), folderId, messageLimit_, readOnly_);
}

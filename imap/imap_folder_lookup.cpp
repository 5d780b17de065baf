// The session's view of its folder list: looking a mailbox name up, and
// reading the list anew after the folder tree changed.
#include "imap.h"
#include "store/mail_store.h"

IMAPFolder *IMAP::LookupFolder(const std::string &name) {
    return folders_ ? IMAPHelper::FindFolder(*folders_, name) : nullptr;
}

void IMAP::ReloadFolders() {
    folders_ = std::make_unique<IMAPFolderList>(IMAPHelper::FetchFolders(Mailbox().Folders(), userId_));
}

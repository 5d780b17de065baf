// Placeholder for the folder commands and helpers while they are written.
#include "core/session_io.h"
#include "imap.h"

namespace IMAPHelper {
// Whatever database handle and user id are passed, the list holds exactly one entry, the one built
// for INBOX.
IMAPFolderList FetchFolders(Core::MySQL_DB *, int) {
    IMAPFolderList list;
    list.push_back(IMAPFolder{"INBOX", "", "INBOX", "", 0, true, false});
    return list;
}
void FetchFolders_Step(Core::MySQL_DB *, IMAPFolderList &, int, int, const std::string &, int) {}
// No name is ever found: the result is null for every list and name, so callers must handle the
// not-found case.
IMAPFolder *FindFolder(IMAPFolderList &, const std::string &) { return nullptr; }
// The text is built from the id alone; for example, folderId 42 yields folder='42', and neither
// the database nor the store client is used.
std::string FolderCondition(Core::MySQL_DB *, int folderId, Core::LodestoreClient *) {
    return "folder='" + std::to_string(folderId) + "'";
}
void DeleteFolder(Core::MySQL_DB *, int, int, Core::LodestoreClient *) {}
// Both outputs are written as 0 on every call, so both pointers must be valid, and two successive
// reads always compare equal.
void GetGeneration(Core::MySQL_DB *, int, int *mailbox, int *structure) { *mailbox = *structure = 0; }
void IncGeneration(Core::MySQL_DB *, int, int, int) {}
uint64_t UserSize(Core::MySQL_DB *, int) { return 0; }
// No character is reported as needing encoding, and StrEncode and StrDecode below return the name
// unchanged, so decoding an encoded name gives it back as it was.
bool UTF7MustEncode(char) { return false; }
std::string StrEncode(const std::string &name) { return name; }
std::string StrDecode(const std::string &name) { return name; }
std::string TransformWildcards(const std::string &pattern) { return pattern; }
// Every pattern and name pair is reported as not matching.
bool Match(const std::string &, const std::string &) { return false; }
std::string Escape(const std::string &text, bool) { return text; }
}  // namespace IMAPHelper

// Each folder command below answers with this tagged NO line through the session's tag_ and leaves
// the session state as it was.
static void Pending(const std::string &tag) { my_printf("%s NO Command not available in this build\r\n", tag.c_str()); }
void IMAP::List(char *, bool) { Pending(tag_); }
void IMAP::Create(char *) { Pending(tag_); }
void IMAP::Subscribe(char *, bool) { Pending(tag_); }
void IMAP::Delete(char *) { Pending(tag_); }
void IMAP::Status(char *) { Pending(tag_); }
void IMAP::Rename(char *) { Pending(tag_); }
void IMAP::Select(char *, bool) { Pending(tag_); }
void IMAP::GetQuota(char *) { Pending(tag_); }
void IMAP::GetQuotaRoot(char *) { Pending(tag_); }
void IMAP::SetQuota(char *) { Pending(tag_); }

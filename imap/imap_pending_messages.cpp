// Placeholder for the message-list commands and helpers while they are written.
#include "core/session_io.h"
#include "imap.h"

namespace IMAPHelper {
// The list comes back empty for any folder and options.
IMAPMsgList FetchMessages(Core::MySQL_DB *, int, int, int, Core::LodestoreClient *, bool) { return {}; }
// The mail id itself serves as the UID: mail 17 gets UID 17.
int AddUID(Core::MySQL_DB *, int mailId) { return mailId; }
void FlagMessage(Core::MySQL_DB *, int, int, int, Core::LodestoreClient *, bool) {}
void ReportDelta(Core::MySQL_DB *, IMAPMsgList &, const IMAPMsgList &) {}
// The parsed range is empty, and InMSGSet below answers false for every number.
IMAPRange ParseMSGSet(const char *) { return {}; }
bool InMSGSet(const IMAPRange &, int) { return false; }
std::string PrintFlags(int) { return ""; }
// Any flag list, including an empty one, gives the mask 1.
int FlagMaskFromList(const char *) { return 1; }
// -1 is returned for every list; the pointer is never read, so null is accepted here and in
// GetLastUID.
int FirstUnseen(const IMAPMsgList *) { return -1; }
int GetLastUID(const IMAPMsgList *) { return -1; }
int CountFlaggedMails(const IMAPMsgList *, int) { return 0; }
int CountNotFlaggedMails(const IMAPMsgList *, int) { return 0; }
std::string Date(long) { return ""; }
time_t ParseDate(const char *) { return 0; }
time_t ParseRFC822Date(const char *) { return 0; }
}  // namespace IMAPHelper

// This helper has internal linkage, so it does not clash with the one of the same name in the
// folder commands.
static void Pending(const std::string &tag) { my_printf("%s NO Command not available in this build\r\n", tag.c_str()); }
void IMAP::Append(char *) { Pending(tag_); }
void IMAP::Close() { Pending(tag_); }
// A silent expunge writes nothing, so it can run as part of another command without sending an
// extra reply; only the non-silent form answers NO.
void IMAP::Expunge(bool silent) {
    if (!silent) Pending(tag_);
}
void IMAP::Store(char *, bool) { Pending(tag_); }
void IMAP::Copy(char *, bool) { Pending(tag_); }

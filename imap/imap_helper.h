// IMAPHelper - the pieces the IMAP commands share: the command-line
// tokenizer and list parser, the folder list, the mailbox name encoding
// and LIST wildcards, message lists with their UIDs, flags and message
// sets, the delta report, and the date conversions.  Everything about the
// mailbox itself goes through the user's Core::MailStore.
//
// Lists are owned std::vectors; texts are std::strings.  Database and
// storage node failures throw Core::Exception, which the session's fatal
// path answers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Core {
class MySQL_DB;
class MailFolders;
class Stream;
class MailStore;
struct IndexedMessage;
}  // namespace Core

// One entry of a session's folder list.
struct IMAPFolder {
    std::string name;        // full name in 8-bit form, titles joined by "/"
    std::string parentPath;  // the parent's full name, empty at top level
    std::string title;       // own title, "/" replaced by "-"
    std::string attribute;   // "", "\\Sent", "\\Drafts", "\\Junk" or "\\Trash"
    int id = 0;              // INBOX 0, system folders -2..-5, user folders > 0
    bool subscribed = false;
    bool readOnly = false;   // intelligent folder (stored search)
};
using IMAPFolderList = std::vector<IMAPFolder>;

// One message of the selected folder's list.
struct IMAPMsg {
    int uid = 0;
    int mailId = 0;
    int sequence = 0;        // 1-based position in the list
    int flags = 0;           // the webmail's flag bits as last read or stored
    int64_t internalDate = 0;
    int size = 0;
    bool hasBlob = false;
    int blobProvider = 0;
};
using IMAPMsgList = std::vector<IMAPMsg>;

// One range of a message set, both ends inclusive.
struct TwoInts {
    int start = 0;
    int end = 0;
};
using IMAPRange = std::vector<TwoInts>;

// The flag bits of the `flags` column.
enum IMAPFlagBit : int {
    kFlagUnread = 1,
    kFlagAnswered = 2,
    kFlagForwarded = 4,
    kFlagDeleted = 8,
    kFlagFlagged = 16,
    kFlagNotRecent = 32,
    kFlagDraft = 1024,
};

namespace IMAPHelper {

// UIDs never change meaning: a message keeps its UID for good, and a UID
// is never given twice (auto-increment, or the node's row id).
constexpr int kUIDValidity = 1;

// ---- command lines (imap_parse.cpp) ------------------------------------

// Tokenizes a received command line: quoted strings, escapes, parenthesized
// groups kept whole, and literals read from the client (announced with
// "+ Ok, reading %d bytes").  `authenticated` chooses the literal bound.
// A literal or a command over its bound is refused before anything of it
// is read: "* NO Parameter too big" is sent and CommandRefused thrown,
// which the session answers with a tagged BAD.  A literal the end of the
// input cuts throws InputEnded.
std::vector<std::string> ParseLine(const char *line, bool authenticated);

// The bounds of one command: each literal, and everything the command
// reads (its lines and literals together).
struct CommandLimits {
    size_t literal = 0;
    size_t command = 0;
};
// Before login: 8 KiB per literal and a small command; after login the
// larger of `smtp_size_limit` and 20 MiB per literal.
CommandLimits LimitsFor(bool authenticated);
// ParseLine on any stream (the session's is ServerStream()).
std::vector<std::string> ParseLine(const char *line, const CommandLimits &limits, Core::Stream &client);

// A literal larger than kSpoolLiteralAbove that ParseLine wrote, in
// pieces, into an unlinked temporary file instead of memory (APPEND): the
// token at `token` is left empty, the file holds the `size` bytes and is
// positioned at its start.  Closing the file removes it.  When the file
// could not be written the literal is read to its end all the same and
// `failed` is set.
constexpr size_t kSpoolLiteralAbove = 256 * 1024;
struct SpooledLiteral {
    std::unique_ptr<FILE, int (*)(FILE *)> file{nullptr, fclose};
    size_t size = 0;
    size_t token = 0;
    bool failed = false;
};
// ParseLine that spools the command's last large literal into `spool`.
std::vector<std::string> ParseLine(const char *line, bool authenticated, SpooledLiteral &spool);
std::vector<std::string> ParseLine(const char *line, const CommandLimits &limits, Core::Stream &client,
                                   SpooledLiteral *spool);

// A command the tokenizer refused; `what()` is the text of the BAD reply.
class CommandRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The input ended inside a literal (the client went away, or the command
// ran out of time): the command is dropped without a reply, and nothing
// of the cut literal is used.
class InputEnded : public std::runtime_error {
public:
    InputEnded() : std::runtime_error("Input ended inside a literal") {}
};

// The tag a received line begins with, or "" when none can be read: the
// tag is a word of tag characters (printable ASCII without the specials
// ( ) { % * " \ +) ended by a blank or the line end.  `line` may be the
// first part of a longer line.
std::string LineTag(std::string_view line);

// Splits a parenthesized argument (FETCH items, a flag list) into items.
std::vector<std::string> ParseList(const char *text);
bool IsList(const char *text);
std::string Trim(const std::string &text);
std::string RTrim(const std::string &text);
// Sends "{n}\r\n" and the bytes.
void PrintLiteralString(const std::string &text);

// ---- folders (imap_folder_list.cpp, imap_folder_delete.cpp; the tree is
//      the store's, MailStore::Folders) -------------------------------------

// INBOX, the store's folder tree, then the system folders.
IMAPFolderList FetchFolders(const Core::MailFolders &store, int userId);
IMAPFolderList FetchFolders(Core::MySQL_DB *db, int userId);
// The last entry whose name equals `name` ignoring case, or null.
IMAPFolder *FindFolder(IMAPFolderList &list, const std::string &name);
// Deletes a folder with its subtree and messages; the ids of messages
// kept because their blob could not be deleted (each logged).
std::vector<int> DeleteFolder(Core::MailStore &store, int folderId);

// ---- mailbox names (imap_mailbox_name.cpp, imap_wildcards.cpp) ---------

bool UTF7MustEncode(char c);
std::string StrEncode(const std::string &name);
std::string StrDecode(const std::string &name);
std::string TransformWildcards(const std::string &pattern);
bool Match(const std::string &pattern, const std::string &subject);
// Text for a quoted string: quote and backslash escaped; `encode` first
// encodes 8-bit text as a MIME header word.
std::string Escape(const std::string &text, bool encode);
// RFC 2047 encoding of 8-bit header text: runs of 8-bit words become one
// "=?charset?B?...?=" word each, ASCII words stay; multi-line text is
// encoded line by line (LF line ends, empty lines dropped).
std::string HeaderEncode(const std::string &text, const std::string &charset);
// A text as an IMAP string: quoted and escaped, or a literal ("{n}\r\n"
// and the bytes) when it holds CR, LF, NUL or 8-bit bytes.
std::string QuotedOrLiteral(const std::string &text);
// A mailbox argument as the client sent it, decoded to 8-bit form with
// one trailing "/" removed.
std::string MailboxArgument(const std::string &token);

// ---- message lists (imap_message_list.cpp, imap_flags.cpp,
//      imap_message_set.cpp, imap_delta.cpp) -------------------------------

// Folder `folderId`'s list from `store`, the `limit` highest UIDs of it
// (0: all), numbered from 1; unless `readOnly` the listed messages new to
// IMAP are marked as no longer new in the store.
IMAPMsgList FetchMessages(Core::MailStore &store, int folderId, int limit, bool readOnly);
// A listed message as the store takes it back.
Core::IndexedMessage Listed(const IMAPMsg &m);
// Sends the untagged responses that bring the client from `oldList` to
// `newList`; edits `oldList` on the way.
void ReportDelta(Core::MySQL_DB *db, IMAPMsgList &oldList, const IMAPMsgList &newList);
// A message set ("1,3:5,7:*") as ranges with start <= end (4:2 is 2:4).
// "*" stands for `highest`, the highest number in use: the last sequence
// number, or the last UID for the UID forms.  Without `highest` it stands
// for kMSGSetNoHighest, so that "n:*" reaches to the end of any list.
// Text that is no number reads as 0; numbers beyond int are held at its
// largest value.
constexpr int kMSGSetNoHighest = 2147483646;
IMAPRange ParseMSGSet(const char *text);
IMAPRange ParseMSGSet(const char *text, int highest);
bool InMSGSet(const IMAPRange &set, int n);
// The number "*" stands for in a set over `list`: its last UID (`uid`) or
// its last sequence number; 0 for an empty or null list.
int HighestInList(const IMAPMsgList *list, bool uid);
// The flag names of `flags`, blank-separated ("\\Seen \\Flagged").
std::string PrintFlags(int flags);
int FlagMaskFromList(const char *list);
// The flag names of a flag list, parenthesized or a single flag, each
// without a leading backslash.
std::vector<std::string> FlagNames(const char *list);
int FirstUnseen(const IMAPMsgList *list);
int GetLastUID(const IMAPMsgList *list);
int CountFlaggedMails(const IMAPMsgList *list, int mask);
int CountNotFlaggedMails(const IMAPMsgList *list, int mask);

// ---- search (imap_search_instring.cpp) ---------------------------------

// True when `pattern` occurs in `text`, ignoring the case of ASCII
// letters; an empty pattern occurs everywhere.
bool InString(std::string_view text, std::string_view pattern);

// ---- dates (imap_dates.cpp) --------------------------------------------

std::string Date(long t);
time_t ParseDate(const char *text);
time_t ParseRFC822Date(const char *text);

}  // namespace IMAPHelper

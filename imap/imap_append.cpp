// APPEND: a message from the client (normally a literal) becomes a new
// message of a folder, added through the user's mail store as one change:
// an index row with the summary values of its header and the flags the
// client asked for (unread without), its source, its UID, the user's space
// and generation.
//
// A small message is held once, as the tokenizer read it; a large one
// (over IMAPHelper::kSpoolLiteralAbove) the tokenizer writes into an
// unlinked spool file, and the store copies it from there.  The summary
// values come from the first megabyte at most.  Once the message is
// stored its parsed-message cache row is made from the same source, so
// that the first FETCH of it reads no source; not for a message over
// kMaxCacheFillSize, nor for one over a megabyte whose header does not
// end within it, whose parse would cost a multiple of its size.  A quota
// of 0 is unlimited.
// When the source cannot be stored nothing is added and APPEND answers NO.  The selected folder's list is loaded anew afterwards and
// the difference is reported, so the client's sequence numbers stay right
// also when the new message pushes an old one out of a limited list.
// The new message gets its UID at once (on the node it is the row id), and
// the OK reply names it: [APPENDUID 1 <uid>], the UID the folder shows.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "imap.h"
#include "imap_fetch.h"
#include "imap_message_log.h"
#include "mime/mail.h"
#include "store/blob_separate_files.h"
#include "store/mail_store.h"

namespace {

// The summary values come from at most this much of the header.
constexpr size_t kMaxHeaderBytes = 1048576;
// The cache row is made at once for messages up to this size.  Parsing
// holds the whole message in memory: a larger one gets its row from the
// first FETCH that needs it, and APPEND never holds it whole.
constexpr size_t kMaxCacheFillSize = 4 * 1048576;

std::string MailboxArgument(const std::string &name) {
    std::string decoded = IMAPHelper::StrDecode(name);
    if (!decoded.empty() && decoded.back() == '/') decoded.pop_back();
    return decoded;
}

// The header of `message`, line by line up to the first empty line, and
// no further than kMaxHeaderBytes: a message without an empty line (or
// with one huge first line) is not copied whole into the header.
void ParseHeader(const std::string &message, Mail &mail) {
    size_t start = 0;
    while (start < message.size()) {
        size_t end = message.find('\n', start);
        if (end == std::string::npos) end = message.size();
        if (end > kMaxHeaderBytes) break;
        std::string line = message.substr(start, end - start);
        if (line.empty() || line == "\r") break;
        mail.Parse(line.data());
        start = end + 1;
    }
    mail.ParseInfo();
}

// Whether the header of `start` (the first bytes of a message) ends within
// kMaxHeaderBytes.  A larger message whose header goes on further (one
// huge line, no empty line) gets its cache row only when a FETCH asks for
// it: parsing it costs a multiple of its size.
bool HeaderEnds(const std::string &start) {
    const size_t limit = std::min(start.size(), kMaxHeaderBytes);
    if (start.rfind("\n", 0) == 0 || start.rfind("\r\n", 0) == 0) return true;
    const size_t lf = start.find("\n\n"), crlf = start.find("\n\r\n");
    return (lf != std::string::npos && lf < limit) || (crlf != std::string::npos && crlf < limit);
}

std::string HeaderOr(Mail &mail, const char *name, const std::string &fallback, bool decoded) {
    const char *value = decoded ? mail.GetHeader(name) : mail.GetRawHeader(name);
    return value ? value : fallback;
}

// The summary values of the index row.
struct IndexValues {
    std::string subject, from, to, cc, priority, messageId;
    long date = 0;
};

// The bytes ParseHeader may look at: the start of the spooled message,
// the file left at its start again.
std::string HeaderPart(FILE *message, size_t size) {
    std::string part = Core::ReadBlobStream(message, static_cast<int>(std::min(size, kMaxHeaderBytes + 1)));
    rewind(message);
    return part;
}

IndexValues Summarize(const std::string &message, const std::string &userName, time_t appendTime) {
    Mail mail;
    mail.SetDecode(true);
    ParseHeader(message, mail);
    IndexValues v;
    v.subject = HeaderOr(mail, "subject", "(no subject)", true);
    v.from = HeaderOr(mail, "from", "", false);
    v.to = HeaderOr(mail, "to", userName, false);
    v.cc = HeaderOr(mail, "cc", "", false);
    v.priority = mail.GetPriority() ? mail.GetPriority() : "normal";
    v.messageId = HeaderOr(mail, "message-id", "0", false);
    const char *dateHeader = mail.GetRawHeader("date");
    const time_t date = dateHeader ? IMAPHelper::ParseRFC822Date(dateHeader) : 0;
    v.date = static_cast<long>(date != 0 ? date : appendTime);
    return v;
}

}  // namespace

void IMAP::Append(char *line) {
    Log(1, "APPEND");
    IMAPHelper::SpooledLiteral spool;
    std::vector<std::string> args = IMAPHelper::ParseLine(line, true, spool);
    if (args.size() < 4 || args.size() > 6) {
        BadSyntax("APPEND", "[mailboxname] ([flags]) ([date]) [message]");
        return;
    }
    const char *flagList = nullptr;
    const char *dateTime = nullptr;
    if (args.size() == 6) {
        flagList = args[3].c_str();
        dateTime = args[4].c_str();
    } else if (args.size() == 5) {
        (IMAPHelper::IsList(args[3].c_str()) ? flagList : dateTime) = args[3].c_str();
    }
    // The message: the last argument, or the spool file it was written to.
    const bool spooled = (spool.file || spool.failed) && spool.token == args.size() - 1;
    std::string &message = args.back();
    const size_t messageSize = spooled ? spool.size : message.size();
    time_t appendTime = dateTime ? IMAPHelper::ParseDate(dateTime) : 0;
    if (appendTime == 0) appendTime = time(nullptr);

    const std::string mailbox = MailboxArgument(args[2]);
    const IMAPFolder *target = nullptr;
    if (folders_)
        for (const IMAPFolder &folder : *folders_) {
            IMAPHelper::HelperLog(8, "Comparing folder \"%s\" to \"%s\"", folder.name.c_str(), mailbox.c_str());
            if (Core::Utils::EqualsIgnoringCase(folder.name, mailbox)) {
                target = &folder;
                break;
            }
        }
    if (!target) {
        Log(1, "APPEND: Folder does not exist (%s)", mailbox.c_str());
        my_printf("%s NO [TRYCREATE] APPEND failed: Folder does not exist\r\n", tag_.c_str());
        return;
    }
    if (target->readOnly) {
        Log(1, "APPEND: Cannot append to intelligent folder (%s)", mailbox.c_str());
        my_printf("%s NO APPEND failed: Cannot append to intelligent folder\r\n", tag_.c_str());
        return;
    }
    if (messageSize == 0) {
        Log(1, "APPEND: Cannot append with empty message");
        my_printf("%s NO APPEND failed: Cannot append with empty message\r\n", tag_.c_str());
        return;
    }
    if (quota_ != 0 && quota_ < Mailbox().SpaceUsed() + messageSize) {
        Log(1, "APPEND: No space left in mailbox");
        my_printf("%s NO [ALERT] APPEND failed: No space left in mailbox\r\n", tag_.c_str());
        return;
    }

    if (spooled && !spool.file) {
        Log(2, "APPEND: Cannot spool message");
        my_printf("%s NO APPEND failed: Cannot store message\r\n", tag_.c_str());
        return;
    }

    const std::string start = spooled ? HeaderPart(spool.file.get(), messageSize) : std::string();
    const std::string &head = spooled ? start : message;
    const IndexValues v = Summarize(head, userName_, appendTime);
    const bool fillCache =
        messageSize <= kMaxHeaderBytes || (messageSize <= kMaxCacheFillSize && HeaderEnds(head));
    Core::NewMessage added;
    added.folder = target->id;
    added.flags = flagList ? IMAPHelper::FlagMaskFromList(flagList) : kFlagUnread;
    added.subject = v.subject;
    added.from = v.from;
    added.to = v.to;
    added.cc = v.cc;
    added.priority = v.priority;
    added.messageId = v.messageId;
    added.date = v.date;
    added.received = static_cast<int64_t>(appendTime);
    const Core::MailStore::Added stored =
        spooled ? Mailbox().Append(added, spool.file.get(), messageSize) : Mailbox().Append(added, message);
    if (stored.mailId == 0) {
        Log(2, "APPEND: Cannot store message");
        my_printf("%s NO APPEND failed: Cannot store message\r\n", tag_.c_str());
        return;
    }
    const int newUID = stored.uid;
    const auto listedSize = static_cast<int64_t>(messageSize);
    if (!fillCache) {
        // made by the first FETCH that needs it
    } else if (spooled) {
        rewind(spool.file.get());
        IMAPFetch::FillCache(db, userId_, node_ != nullptr, stored.mailId, listedSize, spool.file.get());
    } else {
        IMAPFetch::FillCache(db, userId_, node_ != nullptr, stored.mailId, listedSize, std::move(message));
    }

    if (messages_) {
        IMAPMsgList reloaded = LoadMessages(selectedFolder_);
        IMAPHelper::ReportDelta(db, *messages_, reloaded);
        *messages_ = std::move(reloaded);
    }
    my_printf("%s OK [APPENDUID %d %d] APPEND completed\r\n", tag_.c_str(), IMAPHelper::kUIDValidity, newUID);
}

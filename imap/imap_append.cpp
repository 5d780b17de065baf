// APPEND: a message from the client (normally a literal) becomes a new
// message of a folder: an index row with the summary values of its header,
// its source in the node or a blob, the user's space and the flags the
// client asked for (unread without).
//
// The message is held once, as the tokenizer read it: the summary values
// come from its first megabyte at most, and its source is stored from
// that copy.  A quota of 0 is unlimited.  Every header value reaches SQL
// escaped, and a source kept in the row is escaped with its length, so NUL
// bytes stay.
// When the source cannot be stored the new row is removed and APPEND
// answers NO.  The selected folder's list is loaded anew afterwards and
// the difference is reported, so the client's sequence numbers stay right
// also when the new message pushes an old one out of a limited list.
// The new message gets its UID at once (on the node it is the row id), and
// the OK reply names it: [APPENDUID 1 <uid>], the UID the folder shows.
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "imap.h"
#include "imap_message_log.h"
#include "mime/mail.h"
#include "store/lodestore_client.h"

namespace {

constexpr int kEventMessageAdded = 1;
// Larger sources are never kept in the row, whatever `storein` says.
constexpr size_t kMaxSourceInRow = 1048576;
// The summary values come from at most this much of the header.
constexpr size_t kMaxHeaderBytes = 1048576;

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

std::string HeaderOr(Mail &mail, const char *name, const std::string &fallback, bool decoded) {
    const char *value = decoded ? mail.GetHeader(name) : mail.GetRawHeader(name);
    return value ? value : fallback;
}

// The summary values of the index row.
struct IndexValues {
    std::string subject, from, to, cc, priority, messageId;
    long date = 0;
};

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
    const std::vector<std::string> args = IMAPHelper::ParseLine(line, true);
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
    const std::string &message = args.back();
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
    if (message.empty()) {
        Log(1, "APPEND: Cannot append with empty message");
        my_printf("%s NO APPEND failed: Cannot append with empty message\r\n", tag_.c_str());
        return;
    }
    if (quota_ != 0 && quota_ < IMAPHelper::UserSize(db, userId_) + message.size()) {
        Log(1, "APPEND: No space left in mailbox");
        my_printf("%s NO [ALERT] APPEND failed: No space left in mailbox\r\n", tag_.c_str());
        return;
    }

    const IndexValues v = Summarize(message, userName_, appendTime);
    const int size = static_cast<int>(message.size());
    int newId = 0;
    bool sourceInRow = false;
    if (node_) {
        std::unique_ptr<Core::LodestoreClient_Result>(node_->Query(
            "INSERT INTO [mailindex](betreff,von,an,cc,folder,datum,trashstamp,priority,fetched,msg_id,flags,size) "
            "VALUES(%s,%s,%s,%s,%d,%l,0,%s,%l,%s,0,%d)",
            v.subject.c_str(), v.from.c_str(), v.to.c_str(), v.cc.c_str(), target->id, static_cast<int64_t>(v.date),
            v.priority.c_str(), static_cast<int64_t>(appendTime), v.messageId.c_str(), size));
        newId = static_cast<int>(node_->InsertId());
    } else {
        std::string source;
        if (Core::ConfigOn("enable_blobstorage")) {
            source = "`blobstorage`='" + std::to_string(Core::ConfigInt("blobstorage_provider")) + "'";
        } else {
            const char *storeIn = cfg->Get("storein");
            sourceInRow = storeIn && std::string(storeIn) == "db" && message.size() <= kMaxSourceInRow;
            source = "`body`='" + (sourceInRow ? db->Escape(message) : std::string("file")) + "'";
        }
        db->Query("INSERT INTO `vq60_mails` SET `userid`='%d',`betreff`='%q',`von`='%q',`an`='%q',`cc`='%q',"
                  "`folder`='%d',`datum`='%l',`trashstamp`='0',`priority`='%q',`fetched`='%l',`msg_id`='%q',"
                  "`flags`='0',`size`='%d',%s",
                  userId_, v.subject.c_str(), v.from.c_str(), v.to.c_str(), v.cc.c_str(), target->id,
                  static_cast<int64_t>(v.date), v.priority.c_str(), static_cast<int64_t>(appendTime),
                  v.messageId.c_str(), size, source.c_str());
        newId = static_cast<int>(db->InsertId());
    }

    // A source kept in the row needs no second copy: nothing would ever
    // read or delete it.
    if (!sourceInRow && !IMAPHelper::StoreMessageSource(node_.get(), userId_, newId, message)) {
        Log(2, "APPEND: Cannot store message %d", newId);
        IMAPHelper::DeleteNewMessage(db, node_.get(), userId_, newId);
        my_printf("%s NO APPEND failed: Cannot store message\r\n", tag_.c_str());
        return;
    }
    IMAPHelper::IncGeneration(db, userId_, 1, 0);
    db->Query("UPDATE `vq60_users` SET `mailspace_used`=`mailspace_used`+'%d' WHERE `id`='%d'", size, userId_);
    IMAPHelper::FlagMessage(db, flagList ? IMAPHelper::FlagMaskFromList(flagList) : kFlagUnread, newId, userId_,
                            node_.get(), false);
    utils->PostEvent(userId_, kEventMessageAdded, newId, 0);
    const int newUID = node_ ? newId : IMAPHelper::AddUID(db, newId);

    if (messages_) {
        IMAPMsgList reloaded =
            IMAPHelper::FetchMessages(db, selectedFolder_, userId_, messageLimit_, node_.get(), readOnly_);
        IMAPHelper::ReportDelta(db, *messages_, reloaded);
        *messages_ = std::move(reloaded);
    }
    my_printf("%s OK [APPENDUID %d %d] APPEND completed\r\n", tag_.c_str(), IMAPHelper::kUIDValidity, newUID);
}

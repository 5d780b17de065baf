// The rows of the parsed-message cache as FETCH makes them: the forms of
// ENVELOPE, BODY and BODYSTRUCTURE exactly as they are sent, the root
// header block, and where the root body lies in the source.  FillCache is
// the entry point for code that has just stored a message (APPEND, COPY);
// FETCH fills the rows of the messages it had to parse itself.  None of
// them throws: a row that cannot be written is only a parse more later.
#include <algorithm>
#include <string>
#include <utility>

#include "core/exception.h"
#include "imap_fetch.h"
#include "imap_message_log.h"
#include "store/blob_separate_files.h"

namespace IMAPFetch {

Core::MessageCacheEntry CacheEntry(const FetchMessage &message, int mailId, int64_t listedSize) {
    const MailStructItem &root = message.Root();
    Core::MessageCacheEntry e;
    e.mailId = mailId;
    e.version = kCacheVersion;
    e.size = listedSize;
    e.bodyOffset = root.body.data() - message.Source().data();
    e.bodySize = static_cast<int64_t>(root.body.size());
    e.lines = std::count(root.body.begin(), root.body.end(), '\n');
    e.hasHeader = root.header.size() <= Core::MessageCache::kMaxHeader;
    if (e.hasHeader) e.header = root.header;
    e.envelope = Envelope(*root.mail);
    MailParser::BodyStructure(false, root, e.body);
    MailParser::BodyStructure(true, root, e.bodyStructure);
    return e;
}

bool FillCache(Core::MySQL_DB *conn, int userId, bool onNode, int mailId, int64_t listedSize, std::string source) {
    try {
        const FetchMessage message(std::move(source), true);
        Core::MessageCache(conn, userId, onNode).Store(CacheEntry(message, mailId, listedSize));
        return true;
    } catch (const Core::Exception &e) {
        IMAPHelper::HelperLog(2, "[HELPER] Cannot store the cache row of message [%d]: %s", mailId, e.Text().c_str());
        return false;
    }
}

bool FillCache(Core::MySQL_DB *conn, int userId, bool onNode, int mailId, int64_t listedSize, FILE *source) {
    if (!source) return false;
    return FillCache(conn, userId, onNode, mailId, listedSize,
                     Core::ReadBlobStream(source, static_cast<int>(listedSize)));
}

bool CopyCache(Core::MySQL_DB *conn, int userId, bool onNode, int from, int to) {
    try {
        Core::MessageCache(conn, userId, onNode).Copy(from, to);
        return true;
    } catch (const Core::Exception &e) {
        IMAPHelper::HelperLog(4, "[HELPER] Cannot copy the cache row of message [%d] to [%d]: %s", from, to,
                              e.Text().c_str());
        return false;
    }
}

}  // namespace IMAPFetch

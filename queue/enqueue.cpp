// MSGQueue::EnqueueMessage - one new queue entry per call.
//
// Steps: refuse envelope addresses with CR, LF or NUL; insert the row held
// (active=1) under a random or auto-increment ID; put the trace headers in
// front of the caller's headers; compose the message in an anonymous
// temporary file; pass outbound mail of authenticated users through the
// signature filter (outbound_signature.cpp); write the queue file under a
// temporary name next to its final place, sync it and rename it; then set
// the delivery status and update the row (size, active) - that update is
// the commit point.  Until it is released the row carries this process's
// hold mark, so that the daemon never takes a held entry for its own.
//
// Failure handling: every failure after the insert - temporary file, short
// write or full disk, rename, database or configuration exception - removes
// the file made so far, deletes the row and returns 0, after one log line
// (component 32, severity 4).  Nothing is left that the daemon could pick
// up half-written, and no file stays behind without its row.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/exception.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "queue/msgqueue.h"
#include "queue/session_hold.h"

namespace {

constexpr int kLogComponent = 32;
constexpr int kLogError = 4;
constexpr size_t kCopyBlock = 65536;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A failure whose log text is already written out.
class EnqueueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Logging must not add a second failure to the one being reported (the
// log may live in the database that just failed).
void LogQueue(int severity, char *text) {
    try {
        db->Log(kLogComponent, severity, text);
    } catch (...) {
    }
}

bool SettingIs(const char *key, const char *value) {
    const char *setting = cfg->Get(key);
    return setting != nullptr && strcmp(setting, value) == 0;
}

bool HasLineBreakOrNul(const std::string &text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

std::string Hex8(int value) {
    char text[16];
    snprintf(text, sizeof(text), "%08X", static_cast<unsigned int>(value));
    return text;
}

const char *OrUnknown(const char *text) { return text != nullptr ? text : "unknown"; }

// "Tue, 05 Mar 2024 14:03:09 -0500 (EST)": local time with English names,
// the offset of GetTimeZone and the zone's name.
std::string TraceTimestamp() {
    static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const int offset = utils->GetTimeZone();  // runs tzset, too
    const time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char zone[64] = "";
    strftime(zone, sizeof(zone), "%Z", &tm);
    char text[160];
    snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d %c%04d (%s)", kDays[tm.tm_wday],
             tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
             offset < 0 ? '-' : '+', abs(offset), zone);
    return text;
}

struct TraceData {
    int queueID;
    int type;
    const std::string &from;
    const std::string &to;
    int smtpUser;
    bool addMessageID;
    bool addDate;
    const char *heloName;
    const char *peerAddress;
    const char *peerHostName;
    bool tls;
};

// The headers this server puts in front of the message, in file order:
// Return-Path, Received, X-ESMTP-Authenticated-User, Message-ID, Date.
HeaderList TraceHeaders(const TraceData &t) {
    const std::string host = cfg->Get("vqmta_host");
    const std::string stamp = TraceTimestamp();
    HeaderList trace;
    if (t.type == 0) trace.emplace_back("Return-Path", "<" + t.from + ">");
    // Submissions of authenticated users carry a Received line only when
    // smtp_auth_no_received is "0".
    if (t.smtpUser <= 0 || SettingIs("smtp_auth_no_received", "0")) {
        std::string received = std::string("from ") + OrUnknown(t.heloName) + " (" +
                               OrUnknown(t.peerHostName) + " [" + OrUnknown(t.peerAddress) +
                               "])\r\n\tby " + host;
        if (!SettingIs("received_header_no_expose", "1")) received += " (Korvane)";
        received += t.tls ? " with ESMTPS" : " with ESMTP";
        received += " id " + Hex8(t.queueID) + "\r\n\tfor <" + t.to + ">; " + stamp;
        trace.emplace_back("Received", std::move(received));
    }
    if (t.smtpUser > 0) trace.emplace_back("X-ESMTP-Authenticated-User", Hex8(t.smtpUser));
    if (t.addMessageID) {
        char key[33];
        utils->MakeRandomKey(key, 32);
        trace.emplace_back("Message-ID", std::string("<") + key + "@" + host + ">");
    }
    if (t.addDate) trace.emplace_back("Date", stamp);
    return trace;
}

// The message in queue file format: the trace header lines, the message's
// header lines, the configured extra header text, the empty line (two when
// there is no header) and the body.
void WriteMessage(FILE *out, const HeaderList &trace, const HeaderList &headers,
                  const char *extraHeaders, const std::string &body) {
    bool ok = true;
    auto put = [&](const char *data, size_t length) {
        if (ok && length > 0 && fwrite(data, 1, length, out) != length) ok = false;
    };
    for (const HeaderList *list : {&trace, &headers}) {
        for (const auto &[name, value] : *list) {
            put(name.data(), name.size());
            put(": ", 2);
            put(value.data(), value.size());
            put("\r\n", 2);
        }
    }
    if (extraHeaders != nullptr) put(extraHeaders, strlen(extraHeaders));
    put("\r\n", 2);
    if (trace.empty() && headers.empty()) put("\r\n", 2);
    put(body.data(), body.size());
    if (!ok || fflush(out) != 0)
        throw EnqueueError(std::string("Failed to write temporary FP: ") + strerror(errno));
}

// The queue file while it is written: a temporary name in the directory of
// its final path until Publish() syncs it and renames it into place.  The
// temporary is removed by the destructor unless it was published.
class StagedQueueFile {
public:
    explicit StagedQueueFile(std::string finalPath) : final_(std::move(finalPath)) {}
    ~StagedQueueFile() {
        if (fd_ >= 0) close(fd_);
        if (!temp_.empty()) unlink(temp_.c_str());
    }
    StagedQueueFile(const StagedQueueFile &) = delete;
    StagedQueueFile &operator=(const StagedQueueFile &) = delete;

    // ".<name>.<random>" beside the final file, created exclusively.
    bool Create() {
        const size_t slash = final_.rfind('/');
        const std::string prefix =
            final_.substr(0, slash + 1) + "." + final_.substr(slash + 1) + ".";
        for (int attempt = 0; attempt < 8; ++attempt) {
            char key[9];
            utils->MakeRandomKey(key, 8);
            const std::string candidate = prefix + key;
            fd_ = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                temp_ = candidate;
                return true;
            }
            if (errno != EEXIST) return false;
        }
        return false;
    }

    // All of `data`, or false (errno set); a short write continues where it
    // stopped, so only a real error (ENOSPC, EIO, ...) ends it.
    bool Write(const char *data, size_t length) {
        while (length > 0) {
            const ssize_t n = write(fd_, data, length);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (n == 0) {
                errno = ENOSPC;
                return false;
            }
            data += n;
            length -= static_cast<size_t>(n);
            size_ += n;
        }
        return true;
    }

    bool Publish() {
        if (fsync(fd_) != 0) return false;
        const int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0) return false;
        if (rename(temp_.c_str(), final_.c_str()) != 0) return false;
        temp_.clear();
        // Make the new name itself durable; the data already is.
        const std::string dir = final_.substr(0, final_.rfind('/') + 1);
        const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            fsync(dirFd);
            close(dirFd);
        }
        return true;
    }

    int64_t Size() const { return size_; }

private:
    std::string final_;
    std::string temp_;
    int fd_ = -1;
    int64_t size_ = 0;
};

// Copies `message` into the queue file at `path`; returns its size.
int64_t WriteQueueFile(int queueID, const std::string &path, FILE *message) {
    StagedQueueFile file(path);
    if (!file.Create())
        throw EnqueueError("Failed to create queue file " + path + " for queue item " +
                           std::to_string(queueID));
    const std::string writeFailed =
        "Failed to write queue file " + path + " for queue item " + std::to_string(queueID) + ": ";
    rewind(message);
    std::unique_ptr<char[]> block(new char[kCopyBlock]);
    size_t n;
    while ((n = fread(block.get(), 1, kCopyBlock, message)) > 0)
        if (!file.Write(block.get(), n)) throw EnqueueError(writeFailed + strerror(errno));
    if (ferror(message)) throw EnqueueError(writeFailed + "cannot read temporary FP");
    if (!file.Publish()) throw EnqueueError(writeFailed + strerror(errno));
    return file.Size();
}

// Removes what a failed enqueue made: the queue file (if it was renamed
// into place already), then the held row.
void DiscardEntry(int queueID, const std::string &path) {
    if (!path.empty()) unlink(path.c_str());
    try {
        db->Select("DELETE FROM vq60_krv_queue WHERE id='%d'", queueID);
    } catch (const Core::Exception &e) {
        LogQueue(kLogError, utils->PrintF("Cannot delete queue item %d after a failed enqueue: %s",
                                          queueID, e.Text().c_str()));
    }
}

}  // namespace

int MSGQueue::InsertQueueRow(int type, const std::string &from, const std::string &to,
                             int smtpUser, int velquistUser, int deliveryStatusID,
                             size_t bodyLength) {
    const size_t at = to.find('@');
    const std::string toDomain = at == std::string::npos ? "" : to.substr(at + 1);
    const int now = static_cast<int>(time(nullptr));
    const int size = static_cast<int>(std::min<size_t>(bodyLength + 1024, INT_MAX));
    static const char kColumns[] =
        "`active`,`type`,`date`,`size`,`from`,`to`,`to_domain`,`attempts`,`last_attempt`,"
        "`last_status`,`last_status_info`,`smtp_user`,`velquist_user`,`deliverystatusid`";
    // Held under this process's mark until released (see session_hold.h).
    const std::string mark = SessionHold::OwnMark();

    if (SettingIs("random_queue_id", "1")) {
        // Held from before the draw until the row exists.
        QueueTableLock lock(*db);
        const int id = GenerateRandomQueueID();
        db->Select("INSERT INTO vq60_krv_queue(`id`,%s) VALUES('%d','1','%d','%d','%d','%q','%q',"
                   "'%q','0','0','0','%q','%d','%d','%d')",
                   kColumns, id, type, now, size, from.c_str(), to.c_str(), toDomain.c_str(),
                   mark.c_str(), smtpUser, velquistUser, deliveryStatusID);
        return id;
    }
    db->Select("INSERT INTO vq60_krv_queue(%s) VALUES('1','%d','%d','%d','%q','%q','%q','0','0',"
               "'0','%q','%d','%d','%d')",
               kColumns, type, now, size, from.c_str(), to.c_str(), toDomain.c_str(), mark.c_str(),
               smtpUser, velquistUser, deliveryStatusID);
    return static_cast<int>(db->InsertId());
}

int MSGQueue::EnqueueMessage(const std::vector<std::pair<std::string, std::string>> &headers,
                             const std::string &body, int type, const std::string &from,
                             const std::string &to, int smtpUser, bool addTraceHeaders,
                             bool addMessageID, bool addDate, const char *heloName,
                             const char *peerAddress, const char *peerHostName, int velquistUser,
                             bool release, bool tls, int deliveryStatusID) {
    // The SMTP server refuses such addresses already; nothing else may
    // smuggle a line break into the row, a header or a child's arguments.
    const bool badFrom = HasLineBreakOrNul(from);
    if (badFrom || HasLineBreakOrNul(to)) {
        LogQueue(kLogError, utils->PrintF("Refusing to enqueue message: envelope %s address "
                                          "contains CR, LF or NUL",
                                          badFrom ? "sender" : "recipient"));
        return 0;
    }

    int queueID = 0;
    try {
        queueID = InsertQueueRow(type, from, to, smtpUser, velquistUser, deliveryStatusID,
                                 body.size());
    } catch (const Core::Exception &e) {
        LogQueue(kLogError, utils->PrintF("Failed to insert queue item: %s", e.Text().c_str()));
        return 0;
    } catch (const std::exception &e) {
        LogQueue(kLogError, utils->PrintF("Failed to insert queue item: %s", e.what()));
        return 0;
    }
    if (queueID <= 0) {
        LogQueue(kLogError, utils->PrintF("Failed to insert queue item: no queue ID"));
        return 0;
    }

    std::string path;
    std::string failure;
    try {
        path = QueueFileNameStr(queueID);
        const char *extraHeaders = nullptr;
        HeaderList trace;
        if (addTraceHeaders) {
            trace = TraceHeaders({queueID, type, from, to, smtpUser, addMessageID, addDate,
                                  heloName, peerAddress, peerHostName, tls});
            if (type == 0) extraHeaders = cfg->Get("inbound_headers");
            else if (type == 1) extraHeaders = cfg->Get("outbound_headers");
        }

        TempFile message(tmpfile());
        if (!message) throw EnqueueError("Failed to create temporary FP");
        WriteMessage(message.get(), trace, headers, extraHeaders, body);
        if (smtpUser > 0 && type == 1 && SettingIs("outbound_add_signature", "1"))
            ApplyOutboundSignature(message, smtpUser);

        const int64_t size = WriteQueueFile(queueID, path, message.get());
        SetMailDeliveryStatus(deliveryStatusID, MDSTATUS_QUEUED, nullptr);
        const int stored = static_cast<int>(std::min<int64_t>(size, INT_MAX));
        if (release)
            db->Select("UPDATE vq60_krv_queue SET active='0',size='%d',last_status_info='' WHERE id='%d'",
                       stored, queueID);
        else
            db->Select("UPDATE vq60_krv_queue SET size='%d' WHERE id='%d'", stored, queueID);
    } catch (const EnqueueError &e) {
        failure = e.what();
    } catch (const Core::Exception &e) {
        failure = "Failed to enqueue queue item " + std::to_string(queueID) + ": " + e.Text();
    } catch (const std::exception &e) {
        failure = "Failed to enqueue queue item " + std::to_string(queueID) + ": " + e.what();
    }
    if (!failure.empty()) {
        LogQueue(kLogError, utils->PrintF("%s", failure.c_str()));
        DiscardEntry(queueID, path);
        return 0;
    }

    if (release) utils->Touch(utils->GetQueueStateFilePath());
    bQueueUpdated = true;
    return queueID;
}

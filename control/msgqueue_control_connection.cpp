// MSGQueue_Control_Connection: the commands of one control port client.
// See msgqueue_control.h.
//
// Replies are single lines ending in CRLF, except GET_QUEUEITEM, which sends
// the queue file after "+OK" with a dot put before every line that starts
// with one, and ends it with a line holding one dot.
#include <openssl/crypto.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "control/apns.h"
#include "core/exception.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "queue/msgqueue.h"
#include "control/msgqueue_control.h"

// Handles the commands of one control-port connection. ProcessRequestLine reads the first word as
// a case-insensitive command. Before a successful AUTH it answers only PING, QUIT, GET_THREADCOUNT
// and AUTH. After that it hands each command to a helper that works on the queue table and its
// files, the certificate hash or the APNS dispatcher, and each helper writes its own reply. A
// false return ends the session: QUIT, RESTART_MSGQUEUE and the third failed AUTH do this. The
// shown IO code sets the global pointer only around each ProcessRequestLine call, and the
// destructor clears it only when it still points to this connection.
MSGQueue_Control_Connection *cMSGQueue_Control_Connection_Instance = nullptr;

namespace {

// Word cuts its result to this length but still moves `at` past the whole word, so a 40-byte word
// yields its first 32 bytes and `at` ends after byte 40.
constexpr size_t kWordBytes = 32;
// Failed AUTH attempts per connection before the session ends; a success does not reset the count.
constexpr int kMaxFailedAuths = 3;

// The first blank-separated word of `text` from `at`, at most kWordBytes.
std::string Word(const char *text, size_t &at) {
    while (text[at] == ' ' || text[at] == '\t') ++at;
    // A line of only blanks gives an empty word, which ProcessRequestLine answers as a syntax
    // error.
    const size_t start = at;
    while (text[at] && text[at] != ' ' && text[at] != '\t' && text[at] != '\r' && text[at] != '\n') ++at;
    return std::string(text + start, std::min(at - start, kWordBytes));
}

// `text` as the inside of a JSON string.
std::string JSONEscape(const std::string &text) {
    std::string out;
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The number after the command, as "%d" reads it; false when there is none.
bool Number(const char *rest, int &value) { return sscanf(rest, "%d", &value) == 1; }

}  // namespace

MSGQueue_Control_Connection::MSGQueue_Control_Connection(int socket, const std::string &secret,
                                                         Core::MySQL_DB *db, APNSDispatcher *dispatcher)
    : socket_(socket, kLineSeconds),
      secret_(secret),
      db_(db),
      dispatcher_(dispatcher),
      opened_(Clock::now()),
      progress_(opened_) {}

MSGQueue_Control_Connection::~MSGQueue_Control_Connection() {
    if (cMSGQueue_Control_Connection_Instance == this) cMSGQueue_Control_Connection_Instance = nullptr;
}

bool MSGQueue_Control_Connection::Auth(const std::string &given) {
    // Compared in constant time over the secret's length.
    std::string padded = given;
    // Padding makes both buffers hold secret_.size() bytes for CRYPTO_memcmp, even when `given` is
    // shorter; the length check below still rejects it. An empty secret never authenticates.
    padded.resize(secret_.size(), '\0');
    return given.size() == secret_.size() && !secret_.empty() &&
           CRYPTO_memcmp(padded.data(), secret_.data(), secret_.size()) == 0;
}

bool MSGQueue_Control_Connection::ProcessRequestLine(const char *line) {
    size_t at = 0;
    const std::string command = Word(line, at);
    // Arguments are parsed from the text right after the command word.
    const char *rest = line + at;
    auto is = [&command](const char *name) { return strcasecmp(command.c_str(), name) == 0; };
    int number = 0;

    if (command.empty()) {
        Reply("-ERR Syntax error");
    } else if (is("PING")) {
        Reply("+OK");
    } else if (is("QUIT")) {
        Reply("+OK");
        return false;
    } else if (is("GET_THREADCOUNT")) {
        Reply("+OK " + std::to_string(cMSGQueue_Instance ? cMSGQueue_Instance->WorkerThreadCount() : 0));
    } else if (is("AUTH")) {
        size_t from = 0;
        const std::string given = Word(rest, from);
        if (given.empty()) {
            Reply("-ERR Usage: AUTH [secret]");
        } else if (Auth(given)) {
            authenticated_ = true;
            Reply("+OK");
        } else {
            // A failed AUTH also revokes an earlier success on this connection.
            authenticated_ = false;
            Reply("-ERR");
            if (++failedAuths_ >= kMaxFailedAuths) return false;
        }
    } else if (!authenticated_) {
        Reply("-ERR Unknown command");
    } else if (is("APNS_NOTIFY")) {
        if (!dispatcher_) {
            Reply("-ERR APNS not enabled");
        } else if (!Number(rest, number)) {
            Reply("-ERR Usage: APNS_NOTIFY [subscription-id]");
        } else {
            Notify(number);
        }
    } else if (is("DELETE_QUEUEITEM")) {
        if (Number(rest, number))
            DeleteQueueItem(number);
        else
            Reply("-ERR Usage: DELETE_QUEUEITEM [id]");
    } else if (is("RESTART_MSGQUEUE")) {
        Reply("+OK");
        // The restart is only flagged on the control instance; this session then ends.
        if (cMSGQueue_Control_Instance) cMSGQueue_Control_Instance->restart_msgqueue = true;
        return false;
    } else if (is("GET_QUEUEITEM")) {
        if (Number(rest, number))
            GetQueueItem(number);
        else
            Reply("-ERR Usage: GET_QUEUEITEM [id]");
    } else if (is("FLUSH_MSGQUEUE")) {
        FlushQueue();
    } else if (is("CLEAR_MSGQUEUE")) {
        ClearQueue();
    } else if (is("GET_TLSARECORD")) {
        TLSARecord();
    } else {
        Reply("-ERR Unknown command");
    }
    return true;
}

void MSGQueue_Control_Connection::DeleteQueueItem(int id) {
    MSGQueue names;
    bool deleted = false;
    {
        // The active check, the row delete and the file unlink all run under one table lock.
        QueueTableLock lock(*db_);
        Core::ResultPtr result(db_->Query("SELECT active FROM vq60_krv_queue WHERE id=%d", id));
        char **row = result ? result->FetchRow() : nullptr;
        // The item is deleted only when its row exists and `active` is not "1"; a NULL `active`
        // counts as inactive.
        if (row && !(row[0] && strcmp(row[0], "1") == 0)) {
            Core::ResultPtr(db_->Query("DELETE FROM vq60_krv_queue WHERE id=%d", id));
            unlink(names.QueueFileNameStr(id).c_str());
            deleted = true;
        }
    }
    Reply(deleted ? "+OK" : "-ERR Queue item not found or currently in use");
}

void MSGQueue_Control_Connection::GetQueueItem(int id) {
    MSGQueue names;
    const std::string path = names.QueueFileNameStr(id);
    // A missing file is reported as not found, and an open failure as an internal error.
    if (access(path.c_str(), F_OK) != 0) {
        Reply("-ERR Item not found");
        return;
    }
    std::unique_ptr<FILE, int (*)(FILE *)> file(fopen(path.c_str(), "rb"), fclose);
    if (!file) {
        Reply("-ERR Internal error");
        return;
    }
    Reply("+OK");
    char piece[4095];
    bool lineStart = true;
    while (fgets(piece, sizeof(piece), file.get())) {
        const size_t length = strlen(piece);
        if (lineStart && piece[0] == '.') Send(".");
        Send(std::string(piece, length));
        // lineStart records whether the last piece ended a line. A line longer than the buffer is
        // therefore dot-stuffed only at its real start, and ".a\n" goes out as "..a\n".
        lineStart = length > 0 && piece[length - 1] == '\n';
    }
    // The leading CRLF ends the last line even when the file has no final newline, and the lone
    // dot closes the item.
    Send("\r\n.\r\n");
}

void MSGQueue_Control_Connection::FlushQueue() {
    // Setting last_attempt to 0 makes every undeleted item due again, and touching the state file
    // signals the change.
    Core::ResultPtr(db_->Query("UPDATE vq60_krv_queue SET last_attempt=0 WHERE deleted=0"));
    utils->Touch(utils->GetQueueStateFilePath());
    Reply("+OK");
}

void MSGQueue_Control_Connection::ClearQueue() {
    MSGQueue names;
    {
        QueueTableLock lock(*db_);
        // Only inactive items are cleared. Their files are unlinked before the rows are deleted,
        // under the same lock.
        Core::ResultPtr result(db_->Query("SELECT id FROM vq60_krv_queue WHERE active=0"));
        while (char **row = result ? result->FetchRow() : nullptr)
            if (row[0]) unlink(names.QueueFileNameStr(atoi(row[0])).c_str());
        Core::ResultPtr(db_->Query("DELETE FROM vq60_krv_queue WHERE active=0"));
    }
    Reply("+OK");
}

void MSGQueue_Control_Connection::TLSARecord() {
    const std::string hash = utils->CertHash();
    Reply(hash.empty() ? "-ERR" : "+OK 3 1 1 " + hash);
}

void MSGQueue_Control_Connection::Notify(int subscription) {
    Core::ResultPtr result(db_->Query(
        "SELECT account_id,device_token FROM vq60_krv_apns_subscription WHERE subscriptionid=%d", subscription));
    // One APNS message is queued per subscription row. With no rows, the reply is still +OK.
    while (char **row = result ? result->FetchRow() : nullptr) {
        APNSMessage message;
        message.deviceToken = row[1] ? row[1] : "";
        // The account id goes into the JSON payload escaped, so quotes and control bytes cannot
        // break the string.
        message.payload = "{\"aps\":{\"account-id\":\"" + JSONEscape(row[0] ? row[0] : "") + "\"}}";
        dispatcher_->enqueue(message);
    }
    Reply("+OK");
}

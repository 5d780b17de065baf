// DATA: receiving the message line by line into a header list and a body,
// and its acceptance: the final policy, the sending statistics, the SPF
// header, the milters, and one held queue entry per recipient, released
// together only after all of them were written.
//
// The data ends only with a line "." that follows a CR LF line end: a
// bare-LF ".", or a "." piece that continues an over-long line, is data.
// A CR LF may be split between two pieces of the reader; it still ends its
// line as CR LF.  NUL bytes are kept as data.  Dot-unstuffing and header
// parsing happen only at line starts.  With no configured size limit a hard
// cap still bounds what is held in memory, and the header section has
// bounds of its own on lines and bytes, since every header line costs a
// list entry; past them the message is refused at its end.
#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/config.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "milter.h"
#include "mime/mail.h"
#include "queue/msgqueue.h"
#include "smtp.h"
#include "spf.h"

using Core::ConfigInt;
using Core::ConfigOn;

namespace {

// Bound on what one message may hold in memory when no size limit is set.
constexpr size_t kHardMessageCap = 64u * 1024 * 1024;
// Bounds on the header section: physical lines, and bytes with line ends.
constexpr int kMaxHeaderLines = 10000;
constexpr size_t kMaxHeaderBytes = 1024 * 1024;

void StripLineEnd(std::string &s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

bool StartsWithNoCase(const std::string &s, const char *prefix) {
    return strncasecmp(s.c_str(), prefix, strlen(prefix)) == 0;
}

const char *SPFWord(int result) {
    static const char *const kWords[] = {"None", "Neutral", "Pass", "Fail", "SoftFail", "TempError", "PermError"};
    return result >= 0 && result <= 6 ? kWords[result] : "Unknown";
}

}  // namespace

void SMTP::Data() {
    Log(1, "DATA");
    if (state_ != MAIL_GIVEN || recipients_.empty()) {
        Error(503, "5.5.1 Please send valid MAIL/RCPT commands first");
        return;
    }
    receivedCount_ = 0;
    validFrom_ = false;
    tooBig_ = false;
    headersComplete_ = false;
    headersTooLarge_ = false;
    addMessageId_ = addDate_ = authenticated_ || Trusted();
    headerBytes_ = 0;
    headerLines_ = 0;
    DropMessageData();
    dataAtLineStart_ = true;
    dataAfterCRLF_ = true;
    dataPendingCR_ = false;
    state_ = IN_DATA;
    my_printf("354 Send data (max %d bytes), end with \\r\\n.\\r\\n\r\n", ConfigInt("smtp_size_limit"));
}

void SMTP::DropMessageData() {
    std::string().swap(body_);
    decltype(headers_)().swap(headers_);
}

bool SMTP::ProcessDataLine(const std::string &line) {
    const size_t n = line.size();
    const bool startsLine = dataAtLineStart_, afterCRLF = dataAfterCRLF_;
    const bool endsLine = n > 0 && line[n - 1] == '\n';
    // A piece that is only the LF completes the CR that ended the last one.
    const bool crBeforeLF = n >= 2 ? line[n - 2] == '\r' : dataPendingCR_;
    dataAtLineStart_ = endsLine;
    dataAfterCRLF_ = endsLine && crBeforeLF;
    dataPendingCR_ = !endsLine && n > 0 && line[n - 1] == '\r';

    if (startsLine && afterCRLF && line == ".\r\n") {
        ProcessMessage();
        return true;
    }
    if (tooBig_ || headersTooLarge_) return true;

    const size_t limit = sizeLimit_ > 0 ? static_cast<size_t>(sizeLimit_) : kHardMessageCap;
    if (limit < n + static_cast<size_t>(headerBytes_) + body_.size()) {
        tooBig_ = true;
        return true;
    }

    std::string text = line;
    if (!headersComplete_) {
        if (startsLine && (text.empty() || text == "\n" || text == "\r\n")) {
            headersComplete_ = true;
            return true;
        }
        if (startsLine) ++headerLines_;
        if (headerLines_ > kMaxHeaderLines || static_cast<size_t>(headerBytes_) + n > kMaxHeaderBytes) {
            headersTooLarge_ = true;
            return true;
        }
        headerBytes_ += static_cast<int>(n);
        StripLineEnd(text);
        if (!startsLine) {
            // The rest of an over-long header line.
            if (!headers_.empty()) headers_.back().second += text;
            return true;
        }
        size_t colon = text.find(':'), blank = text.find_first_of(" \t");
        if (colon != std::string::npos && (blank == std::string::npos || colon < blank)) {
            std::string name = text.substr(0, colon), value = text.substr(colon + 1);
            Core::Utils::Trim(name, " \r\n\t");
            Core::Utils::Trim(value, " \r\n\t");
            headers_.emplace_back(name, value);
        } else if (text[0] == ' ' || text[0] == '\t') {
            if (!headers_.empty()) headers_.back().second += "\r\n" + text;
        }
        if (text.size() > 6) {
            if (StartsWithNoCase(text, "date:")) {
                addDate_ = false;
            } else if (text.size() >= 13 && StartsWithNoCase(text, "message-id:")) {
                addMessageId_ = false;
            } else if (text.size() > 10 && StartsWithNoCase(text, "received:")) {
                ++receivedCount_;
            } else if (authenticated_ && StartsWithNoCase(text, "from:") && text.find('\0') == std::string::npos) {
                std::unique_ptr<char, decltype(&free)> from(Mail::ExtractMailAddress(text.c_str() + 5), &free);
                if (from && utils->IsValidSenderAddressForUser(userId_, from.get())) validFrom_ = true;
            }
        }
        return true;
    }

    StripLineEnd(text);
    if (startsLine && text.size() > 1 && text[0] == '.') text.erase(0, 1);
    body_ += text;
    if (endsLine) body_ += "\r\n";
    return true;
}

void SMTP::ProcessMessage() {
    struct SilentReset {
        SMTP &s;
        ~SilentReset() {
            s.DropMessageData();
            s.Rset(true);
        }
    } reset{*this};

    if (tooBig_) {
        Error(552, "5.3.4 Message size limit exceeded");
        return;
    }
    if (headersTooLarge_) {
        Log(1, "Message rejected (header section over %d lines or %u bytes)", kMaxHeaderLines,
            static_cast<uint32_t>(kMaxHeaderBytes));
        Error(552, "5.3.4 Message header too large");
        return;
    }
    if (authenticated_ && senderCheckMode_ == 2 && !validFrom_) {
        Log(1, "Message data rejected (no valid From header found)");
        Error(554, "5.7.1 Please supply 'From' header field disclosing one of your account's email addresses");
        return;
    }
    const int hopLimit = ConfigInt("smtp_hop_limit");
    if (hopLimit > 0 && receivedCount_ >= hopLimit) {
        Log(1, "Message rejected (hop count %d exceeds limit of %d hops)", receivedCount_, hopLimit);
        Error(554, "5.4.0 Too many hops");
        return;
    }

    const bool sendStats = ConfigOn("enable_sendstats");
    uint64_t statId = 0;
    const int n = static_cast<int>(recipients_.size());
    if (authenticated_) {
        if (rateLimitCount_ > 0 && rateLimitPeriod_ > 0) {
            bool refused;
            int sum = 0;
            if (sendStats) {
                refused = !utils->MaySendMail(userId_, n, rateLimitCount_, rateLimitPeriod_, &sum);
            } else {
                sum = RateLimitSum(rateLimitPeriod_);
                refused = sum >= 0 && sum + n > rateLimitCount_;
            }
            if (refused) {
                utils->AddAbusePoint(userId_, 2, "SMTP, %d recipients in the last %d minutes", sum, rateLimitPeriod_);
                Error(450, "4.5.3 Mail limit reached. Please try again later.");
                LogPlain(1, "Recipient rejected (group SMTP limit for user %d reached)", userId_);
                return;
            }
        }
        if (sendStats) {
            statId = utils->AddSendStat(userId_, n);
        } else {
            db->Query("INSERT INTO `vq60_krv_smtpstats`(`userid`,`recipients`,`time`) VALUES('%d','%d',UNIX_TIMESTAMP())",
                      userId_, n);
            statId = db->InsertId();
        }
    } else if (!Trusted() && ConfigOn("spf_enable") && ConfigOn("spf_inject_header")) {
        headers_.insert(headers_.begin(),
                        {"Received-SPF", std::string(SPFWord(spfResult_)) + "\r\n\tidentity=" + returnPath_ +
                                             "; client-ip=" + peer_ + ";\r\n\thelo=" + heloName_});
    }

    // Content filters.
    if (Core::ResultPtr milters = db->Select(
            "SELECT `milterid`,`title`,`hostname`,`port`,`flags`,`default_action` FROM `vq60_krv_milters` "
            "ORDER BY `pos` ASC")) {
        MilterConnectionData conn;
        conn.hostName = peerHost_ == "(unknown)" ? "localhost"
                        : peerHost_ == realPeer_ ? "[" + realPeer_ + "]"
                                                 : peerHost_;
        if (peer_ != "(unknown)") {
            conn.family = peer_.find(':') != std::string::npos ? '6' : '4';
            conn.address = peer_;
            conn.port = ntohs(utils->GetPeerPort());
        }
        conn.helo = heloName_;
        conn.authenticated = authenticated_;
        conn.authMethod = authMethod_;
        while (char **row = milters->FetchRow()) {
            const char *id = row[0] ? row[0] : "";
            int flags = (row[4] ? atoi(row[4]) : 0) & 7;
            if (!((flags & 2 && !authenticated_) || (flags & 4 && authenticated_))) continue;
            LogPlain(8, "Checking mail using milter #%s", id);
            Milter milter(row[2] ? row[2] : "", row[3] ? atoi(row[3]) : 0, flags & 1,
                          row[5] ? atoi(row[5]) : 0);
            milter.SetConnection(conn);
            milter.SetEnvelope(returnPath_, recipients_);
            milter.SetMessage(headers_, body_);
            char result = milter.process();
            LogPlain(8, "Result of milter #%s: %d", id, result);
            switch (result) {
            case 'c':
            case 'a':
                headers_ = milter.Headers();
                body_ = milter.Body();
                recipients_ = milter.Recipients();
                returnPath_ = milter.ReturnPath();
                continue;
            case '4':
                Error(421, "Shutting down connection");
                LogPlain(1, "Milter #%s requested a connection shutdown", id);
                state_ = CLOSING;
                return;
            case 'f':
                LogPlain(1, "Connection failure requested from milter %s", id);
                state_ = CLOSING;
                return;
            case 'd':
            case 'r':
                Error(554, "5.7.1 Mail rejected by content filter");
                LogPlain(1, "Mail discarded/rejected from milter %s", id);
                return;
            case 't':
                Error(451, "4.7.0 Please try again later");
                LogPlain(1, "Mail rejected temporarily from milter %s", id);
                return;
            case 'y':
                Error(milter.ReplyCode(), milter.ReplyText());
                LogPlain(1, "Mail rejected from milter %s: %d %s", id, milter.ReplyCode(), milter.ReplyText().c_str());
                return;
            default:
                LogPlain(2, "Unhandled milter result from milter %s: %d", id, result);
                continue;
            }
        }
    }

    // One held entry per recipient; all are released together.
    MSGQueue queue;
    std::vector<int> ids;
    bool failed = false;
    for (const SMTPRecipient &r : recipients_) {
        int type = r.localUserId != 0 ? 0 : 1;
        int id = queue.EnqueueMessage(headers_, body_, type, returnPath_.c_str(), r.address.c_str(),
                                      authenticated_ ? userId_ : 0, true, addMessageId_, addDate_,
                                      heloName_.c_str(), peer_.c_str(), peerHost_.c_str(),
                                      userId_ != 0 ? userId_ : associatedUserId_, false, tls_,
                                      r.deliveryStatusId);
        if (id < 1) {
            failed = true;
            break;
        }
        ids.push_back(id);
        if (type == 0)
            ++inboundCount_;
        else
            ++outboundCount_;
    }

    if (!failed) {
        queue.ReleaseMessages(ids);
        errorCount_ = 0;
        std::string list;
        for (int id : ids) {
            char hex[16];
            snprintf(hex, sizeof(hex), "%08X", static_cast<unsigned>(id));
            list += (list.empty() ? "" : ", ") + std::string(hex);
        }
        Log(1, "Message enqueued for %d recipient(s), queue ID(s): %s", static_cast<int>(ids.size()), list.c_str());
        my_printf("250 2.0.0 Message enqueued for delivery\r\n");
        return;
    }

    if (!ids.empty()) queue.DeleteMessages(ids);
    if (statId != 0) {
        if (sendStats)
            db->Query("DELETE FROM `vq60_sendstats` WHERE `sendstatid`='%u'", statId);
        else
            db->Query("DELETE FROM `vq60_krv_smtpstats` WHERE `statid`='%u'", statId);
    }
    Error(451, "4.3.0 Internal error while enqueueing message for one or more recipient(s)");
}

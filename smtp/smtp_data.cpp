// DATA: the message data, taken by an SMTPDataReader (smtp_data_reader.h)
// piece by piece, and its acceptance: the final policy, the sending
// statistics, the SPF header, the milters, and one held queue entry per
// recipient, released together only after all of them were written.
#include <arpa/inet.h>

#include <cstdlib>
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

// Maps the SPF result code to its word for the Received-SPF field; any code outside 0 to 6 gives
// "Unknown".
const char *SPFWord(int result) {
    static const char *const kWords[] = {"None", "Neutral", "Pass", "Fail", "SoftFail", "TempError", "PermError"};
    return result >= 0 && result <= 6 ? kWords[result] : "Unknown";
}

}  // namespace

void SMTP::Data() {
    Log(1, "DATA");
    // DATA needs an open transaction with at least one accepted recipient.
    if (state_ != MAIL_GIVEN || recipients_.empty()) {
        Error(503, "5.5.1 Please send valid MAIL/RCPT commands first");
        return;
    }
    validFrom_ = false;
    // Message-ID and Date are added only for authenticated or trusted senders. ProcessMessage
    // clears each flag when the message already has that field.
    addMessageId_ = addDate_ = authenticated_ || Trusted();
    // A sizeLimit_ of 0 or less makes the reader use its hard cap.
    data_.Start(sizeLimit_);
    state_ = IN_DATA;
    my_printf("354 Send data (max %d bytes), end with \\r\\n.\\r\\n\r\n", ConfigInt("smtp_size_limit"));
}

bool SMTP::ProcessDataLine(const std::string &line) {
    // Every piece, End included, keeps the session going; at End, ProcessMessage runs and its
    // silent reset ends the transaction.
    switch (data_.Take(line)) {
    case SMTPDataReader::Step::End:
        ProcessMessage();
        break;
    case SMTPDataReader::Step::FromField:
        // Only authenticated sessions look at From, and a field with a NUL byte is skipped. The +
        // 5 skips the "from:" the reader matched. Any valid sender address for the user sets
        // validFrom_, which later From fields cannot unset.
        if (authenticated_ && data_.Field().find('\0') == std::string::npos) {
            std::unique_ptr<char, decltype(&free)> from(Mail::ExtractMailAddress(data_.Field().c_str() + 5), &free);
            if (from && utils->IsValidSenderAddressForUser(userId_, from.get())) validFrom_ = true;
        }
        break;
    case SMTPDataReader::Step::More:
        break;
    }
    return true;
}

void SMTP::ProcessMessage() {
    // The destructor runs on every return below, so each outcome (rejection, discard, failure or
    // enqueue) frees the data buffers and silently resets the transaction.
    struct SilentReset {
        SMTP &s;
        ~SilentReset() {
            s.data_.Drop();
            s.Rset(true);
        }
    } reset{*this};

    if (data_.SawDate()) addDate_ = false;
    if (data_.SawMessageId()) addMessageId_ = false;
    SMTPDataReader::Headers &headers = data_.headers();
    std::string &body = data_.body();

    // Checks run in this order: size, header bounds, From for sender-check mode 2, hop count. The
    // first one failing replies and returns.
    if (data_.TooBig()) {
        Error(552, "5.3.4 Message size limit exceeded");
        return;
    }
    if (data_.HeadersTooLarge()) {
        Log(1, "Message rejected (header section over %d lines or %u bytes)", SMTPDataReader::kMaxHeaderLines,
            static_cast<uint32_t>(SMTPDataReader::kMaxHeaderBytes));
        Error(552, "5.3.4 Message header too large");
        return;
    }
    if (authenticated_ && senderCheckMode_ == 2 && !validFrom_) {
        Log(1, "Message data rejected (no valid From header found)");
        Error(554, "5.7.1 Please supply 'From' header field disclosing one of your account's email addresses");
        return;
    }
    const int hopLimit = ConfigInt("smtp_hop_limit");
    // For example, a limit of 30 refuses a message carrying 30 or more Received fields; a limit of
    // 0 or less turns the check off.
    if (hopLimit > 0 && data_.ReceivedCount() >= hopLimit) {
        Log(1, "Message rejected (hop count %d exceeds limit of %d hops)", data_.ReceivedCount(), hopLimit);
        Error(554, "5.4.0 Too many hops");
        return;
    }

    const bool sendStats = ConfigOn("enable_sendstats");
    uint64_t statId = 0;
    const int n = static_cast<int>(recipients_.size());
    if (authenticated_) {
        // A positive count and period are both needed. With sendstats, MaySendMail decides.
        // Otherwise the recipients already sent in the period plus this message's must stay within
        // the count; for example, 28 sent plus 3 now against 30 gives 31, a refusal. A negative
        // sum is never refused.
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
        // The statistics row is written before the milters and the queue; statId lets the
        // enqueue-failure path below delete it again.
        if (sendStats) {
            statId = utils->AddSendStat(userId_, n);
        } else {
            db->Query("INSERT INTO `vq60_krv_smtpstats`(`userid`,`recipients`,`time`) VALUES('%d','%d',UNIX_TIMESTAMP())",
                      userId_, n);
            statId = db->InsertId();
        }
    } else if (!Trusted() && ConfigOn("spf_enable") && ConfigOn("spf_inject_header")) {
        headers.insert(headers.begin(),
                        {"Received-SPF", std::string(SPFWord(spfResult_)) + "\r\n\tidentity=" + returnPath_ +
                                             "; client-ip=" + peer_ + ";\r\n\thelo=" + heloName_});
    }

    // Content filters.
    if (Core::ResultPtr milters = db->Select(
            "SELECT `milterid`,`title`,`hostname`,`port`,`flags`,`default_action` FROM `vq60_krv_milters` "
            "ORDER BY `pos` ASC")) {
        MilterConnectionData conn;
        // An unknown host name becomes localhost, and a host name equal to the real address
        // becomes that address in brackets.
        conn.hostName = peerHost_ == "(unknown)" ? "localhost"
                        : peerHost_ == realPeer_ ? "[" + realPeer_ + "]"
                                                 : peerHost_;
        if (peer_ != "(unknown)") {
            // A colon in the address marks IPv6.
            conn.family = peer_.find(':') != std::string::npos ? '6' : '4';
            conn.address = peer_;
            conn.port = ntohs(utils->GetPeerPort());
        }
        conn.helo = heloName_;
        conn.authenticated = authenticated_;
        conn.authMethod = authMethod_;
        while (char **row = milters->FetchRow()) {
            const char *id = row[0] ? row[0] : "";
            // Only the low three bits count. Bit 2 runs the milter for unauthenticated sessions,
            // bit 4 for authenticated ones, and bit 1 goes to the Milter constructor. For example,
            // flags 6 runs for both and flags 1 for neither.
            int flags = (row[4] ? atoi(row[4]) : 0) & 7;
            if (!((flags & 2 && !authenticated_) || (flags & 4 && authenticated_))) continue;
            LogPlain(8, "Checking mail using milter #%s", id);
            Milter milter(row[2] ? row[2] : "", row[3] ? atoi(row[3]) : 0, flags & 1,
                          row[5] ? atoi(row[5]) : 0);
            milter.SetConnection(conn);
            milter.SetEnvelope(returnPath_, recipients_);
            milter.SetMessage(headers, body);
            // Milters run in pos order, each seeing the message as changed by the previous ones.
            const int result = milter.process();
            LogPlain(8, "Result of milter #%s: %d", id, result);
            switch (result) {
            // 'c' and 'a' take over the milter's headers, body, recipients and return path, then
            // go on to the next milter.
            case 'c':
            case 'a':
                headers = milter.Headers();
                body = milter.Body();
                recipients_ = milter.Recipients();
                returnPath_ = milter.ReturnPath();
                continue;
            // '4' and 'f' both set CLOSING; only '4' sends a reply.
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
                // Discarded: the client hears the reply of a message taken,
                // so that no one is told (or sent a bounce) what the filter
                // dropped.
                errorCount_ = 0;
                LogPlain(1, "Mail discarded by milter %s", id);
                my_printf("250 2.0.0 Message enqueued for delivery\r\n");
                return;
            case 'r':
                Error(554, "5.7.1 Mail rejected by content filter");
                LogPlain(1, "Mail discarded/rejected from milter %s", id);
                return;
            case 't':
                Error(451, "4.7.0 Please try again later");
                LogPlain(1, "Mail rejected temporarily from milter %s", id);
                return;
            case 'y':
                // The milter's own reply code and text go through Error.
                Error(milter.ReplyCode(), milter.ReplyText());
                LogPlain(1, "Mail rejected from milter %s: %d %s", id, milter.ReplyCode(), milter.ReplyText().c_str());
                return;
            default:
                // An unknown result is logged and the next milter runs as if the message had been
                // accepted.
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
        // A recipient with any nonzero local id (user or workgroup) gets type 0 and counts as
        // inbound; others get type 1 and count as outbound.
        int type = r.localUserId != 0 ? 0 : 1;
        // The session user id is passed only when authenticated. The later user argument falls
        // back to associatedUserId_ when userId_ is 0.
        int id = queue.EnqueueMessage(headers, body, type, returnPath_.c_str(), r.address.c_str(),
                                      authenticated_ ? userId_ : 0, true, addMessageId_, addDate_,
                                      heloName_.c_str(), peer_.c_str(), peerHost_.c_str(),
                                      userId_ != 0 ? userId_ : associatedUserId_, false, tls_,
                                      r.deliveryStatusId);
        // The first failure stops the loop; ids holds only the entries already written.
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
            // Queue IDs are logged as eight uppercase hex digits; for example, 255 is logged as
            // 000000FF.
            snprintf(hex, sizeof(hex), "%08X", static_cast<unsigned>(id));
            list += (list.empty() ? "" : ", ") + std::string(hex);
        }
        Log(1, "Message enqueued for %d recipient(s), queue ID(s): %s", static_cast<int>(ids.size()), list.c_str());
        my_printf("250 2.0.0 Message enqueued for delivery\r\n");
        return;
    }

    // Deleting the written entries and the statistics row leaves neither the queue nor the sending
    // counts holding a partial message.
    if (!ids.empty()) queue.DeleteMessages(ids);
    if (statId != 0) {
        if (sendStats)
            db->Query("DELETE FROM `vq60_sendstats` WHERE `sendstatid`='%u'", statId);
        else
            db->Query("DELETE FROM `vq60_krv_smtpstats` WHERE `statid`='%u'", statId);
    }
    Error(451, "4.3.0 Internal error while enqueueing message for one or more recipient(s)");
}

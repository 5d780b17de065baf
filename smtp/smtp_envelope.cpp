// MAIL and RCPT: the return path and the recipients of a transaction, and
// the acceptance policy applied to them.  The guards CheckMail and
// CheckRcpt refuse a malformed argument (and RCPT outside a transaction)
// before the command runs.  An argument holding CR, LF or NUL
// is refused whole, whoever the peer is: the address is never what is left
// of it before such a byte.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include "core/config.h"
#include "core/globals.h"
#include "core/ipaddress.h"
#include "core/mysql_db.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "mime/mail.h"
#include "smtp.h"
#include "spf.h"

using Core::ConfigInt;
using Core::ConfigOn;

namespace {

// The first address found in `text`, or empty.
std::string ExtractAddress(const char *text) {
    // Mail::ExtractMailAddress hands over a buffer that is released with free when `found` goes
    // out of scope; a null result gives an empty string, which callers treat as an unusable
    // address.
    std::unique_ptr<char, decltype(&free)> found(Mail::ExtractMailAddress(text), &free);
    return found ? std::string(found.get()) : std::string();
}

// The number after `key` in `text` (e.g. "SIZE=123"), if there is one.
bool NumberAfter(const char *text, const char *key, long *value) {
    // The key may stand anywhere in the text and case is ignored, so "FROM:<a@b> size=123" yields
    // 123.
    const char *p = strcasestr(text, key);
    if (!p) return false;
    p += strlen(key);
    // Only a digit right after the key counts: "SIZE=" or "SIZE=-5" returns false and leaves
    // *value untouched.
    if (*p < '0' || *p > '9') return false;
    *value = strtol(p, nullptr, 10);
    return true;
}

bool HasLineBreakOrNul(const std::string &s) {
    // The length 3 is given so that the NUL byte is part of the set; built from the bare literal,
    // the string would end before the NUL.
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// The command's argument: the line from its sixth character on, without
// the line end.
std::string Argument(std::string_view line) {
    // "MAIL FROM:<a@b>\r\n" gives "FROM:<a@b>" and "RCPT TO:<x>\n" gives "TO:<x>"; a line of five
    // characters or fewer gives an empty argument.
    std::string arg(line.size() > 5 ? line.substr(5) : std::string_view());
    while (!arg.empty() && (arg.back() == '\n' || arg.back() == '\r')) arg.pop_back();
    return arg;
}

// The explanation a sender's domain gives for an SPF Fail as the text of
// the final reply line: printable ASCII only (anything else, line breaks
// included, becomes "?"), cut so that the line stays within 512 octets.
std::string ExplanationReplyText(const std::string &explanation) {
    // sizeof counts the terminating NUL (13), so kLimit is 500, and 500 bytes of text plus the 12
    // bytes of "550 5.7.1 " and CR LF make exactly 512.
    constexpr size_t kLimit = 512 - sizeof("550 5.7.1 \r\n") + 1;
    std::string text;
    // The cut comes first and each byte is replaced one for one, so the text never grows past
    // kLimit; bytes above 0x7e fail the range test whether char is signed or not.
    for (const char c : explanation.substr(0, kLimit)) text += c >= 0x20 && c <= 0x7e ? c : '?';
    return text;
}

// Any result not named here gives null, which Mail logs as an unknown value.
const char *SPFResultName(int result) {
    switch (result) {
    case SPF_NEUTRAL: return "Neutral";
    case SPF_PASS: return "Pass";
    case SPF_SOFTFAIL: return "SoftFail";
    default: return nullptr;
    }
}

}  // namespace

Core::Verdict SMTP::CheckMail(const Core::CommandLine &command) {
    const std::string argument = Argument(command.line);
    // At least six characters are needed, so a bare "FROM:" is refused here while "FROM:<>" passes
    // on to Mail.
    if (argument.size() >= 6 && strncasecmp(argument.c_str(), "FROM:", 5) == 0) return Core::Verdict::Proceed;
    Log(1, "MAIL (without valid return path)");
    Error(501, "5.5.4 Usage: MAIL FROM:<return-path>");
    return Core::Verdict::Refused;
}

// The address comes before the state: MAIL before HELO with a broken
// address gets the address's refusal.
void SMTP::Mail(const Core::CommandLine &command) {
    const std::string argument = Argument(command.line);
    const char *arg = argument.c_str();

    std::string path;
    // CheckMail has already ensured at least six characters, so arg + 5 points into the string.
    if (HasLineBreakOrNul(argument)) {
        Log(1, "MAIL FROM:%s", arg + 5);
        Error(501, "5.1.7 Invalid mail address in MAIL FROM:");
        return;
    }
    // "<>" anywhere in the argument marks the null return path, and `path` stays empty.
    if (strstr(arg, "<>")) {
        Log(1, "MAIL FROM:<>");
    } else {
        Log(1, "MAIL FROM:%s", arg + 5);
        path = ExtractAddress(arg + 5);
        if (path.empty()) {
            // Only a trusted peer gets the lenient reading below when no address can be extracted.
            if (!Trusted()) {
                Error(501, "5.1.7 Invalid mail address in MAIL FROM:");
                return;
            }
            std::string raw = arg + 5;
            Core::Utils::Trim(raw, " \r\n\t");
            if (raw.empty()) {
                Error(501, "5.1.7 Invalid mail address in MAIL FROM:");
                return;
            }
            // ESMTP parameters after the path are not part of the address.
            raw = raw.substr(0, raw.find_first_of(" \t"));
            // After the trim the first character is not a blank, so the cut keeps at least one
            // character and front() is valid.
            if (raw.front() == '<') raw.erase(0, 1);
            if (!raw.empty() && raw.back() == '>') raw.pop_back();
            const std::string me = cfg->Get("vqmta_host");
            if (raw.empty())
                raw = "postmaster@" + me;
            else if (raw.find('@') == std::string::npos)
                raw += "@" + me;
            path = raw;
        }
    }

    if (state_ == CONNECTED) {
        Log(1, "MAIL (without HELO)");
        Error(503, "5.5.1 Please say HELO/EHLO first");
        return;
    }
    if (state_ == MAIL_GIVEN) {
        Log(1, "MAIL (return path already specified)");
        Error(503, "5.5.1 Return path already specified");
        return;
    }
    if (submission_ && !authenticated_) {
        Log(1, "MAIL (transaction rejected (unauthenticated in submission mode))");
        Error(530, "5.7.0 Authentication required");
        return;
    }
    if (classification_ == PEER_DIALUP && !authenticated_) {
        Log(1, "MAIL (transaction rejected due to dial-up peer)");
        if (ConfigInt("smtp_auth_enabled") == 1)
            Error(530, "5.7.1 Authentication required");
        else
            Error(554, "5.7.1 Transaction failed");
        return;
    }

    spfResult_ = 0;
    spfExplanation_.clear();
    if (!authenticated_ && !Trusted() && ConfigOn("spf_enable")) {
        size_t at = path.find('@');
        std::string domain = at == std::string::npos ? path : path.substr(at + 1);
        if (!domain.empty() && domain.back() != '.') domain += ".";
        SPF spf(heloName_, realPeer_, peerHost_);
        spfResult_ = spf.CheckHost(realPeer_, domain, path, spfExplanation_, true);
        // A Fail is refused only when spf_reject_mails is on; otherwise spfResult_ keeps the
        // result, and the greylisting test below reads it.
        if (spfResult_ == SPF_FAIL) {
            if (ConfigOn("spf_reject_mails")) {
                Log(1, "MAIL transaction rejected due to SPF result: Fail");
                if (!spfExplanation_.empty()) {
                    // These two "550-" continuation lines and the final line that Error writes
                    // form a single multiline reply, and only that final line counts as an error.
                    my_printf("550-5.7.1 SPF MAIL FROM check failed:\r\n");
                    my_printf("550-5.7.1 The domain %s explains:\r\n", domain.c_str());
                    Error(550, "5.7.1 " + ExplanationReplyText(spfExplanation_));
                } else {
                    Error(550, "5.7.1 SPF MAIL FROM check failed");
                }
                return;
            }
        } else if (spfResult_ == SPF_TEMPERROR) {
            Log(1, "SPF check returned TempError");
        } else if (spfResult_ == SPF_PERMERROR) {
            Log(1, "SPF check returned PermError");
        } else if (spfResult_ == SPF_SOFTFAIL) {
            Log(1, "SPF check result: SoftFail");
        } else if (const char *name = SPFResultName(spfResult_)) {
            Log(8, "SPF check result: %s", name);
        } else {
            Log(8, "SPF check returned unknown value: %d", spfResult_);
        }
    }

    // An SPF Pass lifts greylisting only when spf_disable_greylisting is on; authenticated users
    // are never greylisted.
    if (greylisted_ && !authenticated_ && !(spfResult_ == SPF_PASS && ConfigOn("spf_disable_greylisting"))) {
        Log(1, "MAIL (transaction rejected due to greylisted peer)");
        Error(451, "4.7.0 Greylisted, please try again later");
        return;
    }

    // An allowance of -1 means no limit; with allowance 10, inbound 6 and outbound 4 the remainder
    // 0 is below 1, so MAIL is refused.
    if (authenticated_ && dailyAllowance_ != -1 &&
        dailyAllowance_ - static_cast<int>(inboundCount_) - static_cast<int>(outboundCount_) < 1) {
        Log(1, "MAIL (transaction rejected, mail count limit exceeded)");
        Error(451, "4.7.0 User message limit exceeded for today");
        return;
    }

    if (!authenticated_ && !Trusted() && ConfigOn("smtp_reversedns")) {
        if (ConfigOn("smtp_reject_noreversedns") && !reverseDNS_) {
            Log(1, "MAIL (transaction rejected due to missing reverse DNS)");
            Error(550, "5.7.1 Your reverse DNS is misconfigured");
            return;
        }
        // Mode 1 requires the HELO name to equal the peer host name, case ignored; mode 2 uses
        // DomainMatches; any other value skips the test.
        int check = ConfigInt("smtp_check_helo");
        bool forged = (check == 1 && strcasecmp(heloName_.c_str(), peerHost_.c_str()) != 0) ||
                      (check == 2 && !Core::Utils::DomainMatches(peerHost_, heloName_));
        if (forged) {
            Log(1, "MAIL (transaction rejected due to forged HELO hostname, %s != %s)", peerHost_.c_str(),
                heloName_.c_str());
            Error(550, "5.7.1 Forged HELO hostname detected");
            return;
        }
    }

    long number;
    // Only trusted peers may tie the transaction to a user through this parameter.
    if (Trusted() && NumberAfter(arg, "X-VELQUIST-USERID=", &number)) {
        associatedUserId_ = static_cast<int>(number);
        Log(8, "Associated Velquist user: %d", associatedUserId_);
    }
    // A declared SIZE over the limit is refused before any data; a sizeLimit_ of 0 or less
    // disables this test.
    if (NumberAfter(arg, "SIZE=", &number) && sizeLimit_ > 0 && number > sizeLimit_) {
        Log(1, "Message size given in MAIL command (%s bytes) is bigger than message size limit (%d bytes)",
            std::to_string(number).c_str(), sizeLimit_);
        Error(552, "5.3.4 Message size exceeds fixed maximium message size");
        return;
    }
    // In sender check modes 1 and 2 an authenticated user must send from one of the account's
    // addresses; the null return path is not checked.
    if (!path.empty() && authenticated_ && (senderCheckMode_ == 1 || senderCheckMode_ == 2) &&
        !utils->IsValidSenderAddressForUser(userId_, path.c_str())) {
        Log(1, "MAIL FROM address rejected (not one of account's email addresses)");
        Error(501, "5.1.0 Please use one of your account's email addresses in MAIL FROM:");
        return;
    }

    if (path.empty()) Log(1, "MAIL FROM:<>");
    returnPath_ = path;
    // MAIL_GIVEN is the state that CheckRcpt requires before it lets RCPT run.
    state_ = MAIL_GIVEN;
    my_printf("250 2.1.0 Return path OK\r\n");
}

// Sum of recipients the user sent within the last `period` minutes, from
// the server's own statistics table.
int SMTP::RateLimitSum(int period) {
    // The period is given in minutes and becomes seconds; with no matching rows SUM yields NULL,
    // so the result is -1, as it is when the query fails.
    Core::ResultPtr res = db->Select(
        "SELECT SUM(`recipients`) FROM `vq60_krv_smtpstats` WHERE `userid`='%d' AND `time`>=UNIX_TIMESTAMP()-%d",
        userId_, period * 60);
    char **row = res ? res->FetchRow() : nullptr;
    return row && row[0] ? atoi(row[0]) : -1;
}

Core::Verdict SMTP::CheckRcpt(const Core::CommandLine &command) {
    // The state is checked before the syntax, so RCPT outside a transaction gets 503 whatever its
    // argument.
    if (state_ != MAIL_GIVEN) {
        Log(1, "RCPT (without MAIL command)");
        Error(503, "5.5.1 Please send MAIL command first");
        return Core::Verdict::Refused;
    }
    const std::string argument = Argument(command.line);
    // "TO:" plus at least one more character is required.
    if (argument.size() < 4 || strncasecmp(argument.c_str(), "TO:", 3) != 0) {
        Log(1, "RCPT (without valid forward path)");
        Error(501, "5.5.4 Usage: RCPT TO:<forward-path>");
        return Core::Verdict::Refused;
    }
    return Core::Verdict::Proceed;
}

void SMTP::Rcpt(const Core::CommandLine &command) {
    const std::string argument = Argument(command.line);
    const char *arg = argument.c_str();
    Log(1, "RCPT TO:%s", arg + 3);
    // An argument holding CR, LF or NUL is treated like one with no address and gets the same 501.
    std::string address = HasLineBreakOrNul(argument) ? std::string() : ExtractAddress(arg + 3);
    if (address.empty()) {
        Error(501, "5.1.3 Invalid mail address in RCPT TO:");
        return;
    }

    SMTPRecipient recipient;
    recipient.address = address;
    long number;
    if (Trusted() && NumberAfter(arg, "X-VELQUIST-DSID=", &number)) {
        recipient.deliveryStatusId = static_cast<int>(number);
        Log(8, "Associated Velquist delivery status ID: %d", recipient.deliveryStatusId);
    }
    recipient.localUserId = utils->LookupUser(address.c_str(), false);

    // A recipient with no local user ID is refused for an unauthenticated untrusted peer, or for
    // an authenticated one when it is blocked. Each refusal is reported to failban unless the peer
    // is unknown or PEER_NO_FAILBAN, and a ban there sets banned_, which ends Run's loop.
    if (recipient.localUserId == 0 && !Trusted()) {
        bool refused = true;
        if (!authenticated_) {
            Error(550, "5.7.1 No such local user, unauthenticated relaying denied");
        } else if (std::string check = address; utils->IsRecipientBlocked(check)) {
            utils->AddAbusePoint(userId_, 3, "SMTP, to %s", address.c_str());
            Error(550, "5.7.1 Relaying to this recipient is blocked");
        } else {
            refused = false;  // an authenticated user may relay
        }
        if (refused) {
            if (classification_ != PEER_NO_FAILBAN && realPeer_ != "(unknown)" &&
                utils->Failban_LoginFailed(Core::IPAddress(realPeer_), Core::kFailbanSMTPRecipient))
                banned_ = true;
            return;
        }
    }

    // The quota is checked only for local recipients of unauthenticated, untrusted peers.
    if (!authenticated_ && !Trusted() && recipient.localUserId > 0) {
        const char *spaceAdd = ConfigOn("user_space_add") ? "+u.`mailspace_add`" : "";
        Core::ResultPtr res = db->Select(
            "SELECT u.`mailspace_used`,g.`storage`%s FROM `vq60_users` u,`vq60_gruppen` g "
            "WHERE g.`id`=u.`gruppe` AND u.`id`='%d'",
            spaceAdd, recipient.localUserId);
        if (char **row = res ? res->FetchRow() : nullptr) {
            uint64_t used = row[0] ? strtoull(row[0], nullptr, 10) : 0;
            uint64_t quota = row[1] ? strtoull(row[1], nullptr, 10) : 0;
            // A quota or usage of 0 skips the test; with a quota of 100000 and usage of 98000,
            // 98000 + 2048 exceeds the quota and the recipient is refused.
            if (quota != 0 && used != 0 && quota < used + 2048) {
                Log(8, "User %d is over quota", recipient.localUserId);
                Error(552, "5.5.2 User quota limit exceeded (mailbox is full)");
                return;
            }
        }
    }

    // A limit of 0 means none; with a limit of 50 and 50 recipients already accepted, the 51st
    // gets 450 and an abuse point reporting 51.
    if (recipientLimit_ != 0 && static_cast<int>(recipients_.size()) >= recipientLimit_) {
        utils->AddAbusePoint(userId_, 1, "SMTP, %d recipients", static_cast<int>(recipients_.size()) + 1);
        Error(450, "4.5.3 Recipient limit reached");
        return;
    }

    if (authenticated_) {
        if (rateLimitCount_ > 0 && rateLimitPeriod_ > 0) {
            bool refused = false;
            int sum = 0;
            if (ConfigOn("enable_sendstats")) {
                refused = !utils->MaySendMail(userId_, static_cast<int>(recipients_.size()) + 1, rateLimitCount_,
                                              rateLimitPeriod_, &sum);
            } else {
                sum = RateLimitSum(rateLimitPeriod_);
                // The sum plus the recipients already accepted in this transaction is compared: a
                // count of 100 with a sum of 97 and 3 accepted gives 100 >= 100, which is refused.
                // A sum of -1 never refuses.
                refused = sum >= 0 && sum + static_cast<int>(recipients_.size()) >= rateLimitCount_;
            }
            if (refused) {
                utils->AddAbusePoint(userId_, 2, "SMTP, %d recipients in the last %d minutes", sum,
                                     rateLimitPeriod_);
                Error(450, "4.5.3 Mail limit reached. Please try again later.");
                LogPlain(1, "Recipient rejected (group SMTP limit for user %d reached)", userId_);
                return;
            }
        }
        if (userId_ > 0 && ConfigOn("enable_ap")) {
            int interval = atoi(utils->GetAbuseTypeConfig(6, "interval").c_str());
            // The interval is in minutes; a lastMailboxLogin_ of 0 is logged as "(never)". The
            // abuse point is added for each recipient, but the recipient is still accepted.
            if (interval > 0 && lastMailboxLogin_ < static_cast<long>(time(nullptr)) - interval * 60L) {
                std::string when = lastMailboxLogin_ ? Core::Utils::TimeToString(lastMailboxLogin_) : "(never)";
                utils->AddAbusePoint(userId_, 6, "SMTP, last IMAP/POP3 login at %s", when.c_str());
            }
        }
    }

    // A repeat of an address (case ignored), or a second address of the same local user, is
    // answered 250 but not added again. It has already passed every test above, including the rate
    // limit.
    for (const SMTPRecipient &r : recipients_) {
        if (strcasecmp(r.address.c_str(), address.c_str()) == 0 ||
            (r.localUserId != 0 && r.localUserId == recipient.localUserId)) {
            my_printf("250 2.1.5 Recipient OK\r\n");
            return;
        }
    }
    recipients_.push_back(recipient);
    my_printf("250 2.1.5 Recipient OK\r\n");
}

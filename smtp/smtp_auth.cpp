// AUTH (PLAIN and LOGIN) and STARTTLS.  A successful login makes the
// session an authenticated submission session under the limits of the
// user's group; every failed login is a failban event.  Neither the
// password nor an initial response is ever logged.  The AUTH line and each
// response are read whole, up to the 12,288 octets of RFC 4954; a longer
// response is dropped whole and counts as none.
#include <stdio.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/account.h"
#include "core/config.h"
#include "core/globals.h"
#include "core/ipaddress.h"
#include "core/mysql_db.h"
#include "core/plugin_manager.h"
#include "core/session_io.h"
#include "core/starttls.h"
#include "core/utils.h"
#include "smtp.h"

using Core::ConfigInt;
using Core::ConfigOn;

namespace {

constexpr size_t kMethodLimit = 16;

// Reads one response of the exchange, without its line end; false when no
// whole line came.
bool ReadResponse(std::string &out) {
    // A line longer than kAuthLineLimit, or a read that fails, leaves out empty. The caller's
    // Decode then refuses it, so the exchange counts as no response.
    if (ReadBoundedLine(out, SMTP::kAuthLineLimit) != LineRead::Complete) {
        out.clear();
        return false;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return true;
}

// Base64 text to bytes; false when nothing could be decoded.
bool Decode(const std::string &text, std::string &out) {
    // An empty text, or one with an embedded NUL, is refused before decoding, because the decoder
    // takes a C string and would stop at the NUL.
    if (text.empty() || text.find('\0') != std::string::npos) return false;
    int length = 0;
    std::unique_ptr<char, decltype(&free)> data(utils->Base64Decode(text.c_str(), false, &length), &free);
    // A length of two or less means zero decoded bytes, so an empty decoding is refused just like
    // an undecodable one.
    if (!data || length <= 2) return false;
    out.assign(data.get(), static_cast<size_t>(length - 2));  // without the two terminating zeros
    return true;
}

// Builds a day key (day, month, two-digit year) from local time. It is compared with the account's
// todayKey to tell whether the stored daily counter belongs to today.
std::string Today() {
    char key[16];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(key, sizeof(key), "%d%m%y", &local);
    return key;
}

}  // namespace

void SMTP::Auth(const Core::CommandLine &command) {
    Log(1, "AUTH");
    // These guards repeat the table's AUTH guard and add state checks: no AUTH during a
    // transaction, and no second login.
    if (!esmtp_ || ConfigInt("smtp_auth_enabled") != 1) {
        Error(500, "5.5.1 Unrecognized command");
        return;
    }
    if (state_ == MAIL_GIVEN) {
        Error(503, "5.5.1 Command not allowed during mail transaction");
        return;
    }
    if (authenticated_) {
        Error(503, "5.5.1 Already authenticated");
        return;
    }
    // The method word (at most 16 characters of it) and the initial response.
    const std::string method(Core::Clip(command.Arg(0), kMethodLimit));
    if (method.empty()) {
        Error(501, "5.5.4 Usage: AUTH [method]");
        return;
    }

    std::string user, password;
    const std::string initial(command.Arg(1));
    if (strcasecmp(method.c_str(), "PLAIN") == 0) {
        std::string response = initial;
        // Without an initial response, the client gets an empty 334 challenge and its next line is
        // the response. A failed read leaves it empty, which Decode refuses with 501.
        if (response.empty()) {
            my_printf("334 \r\n");
            my_fflush(stdout);
            ReadResponse(response);
        }
        std::string decoded;
        if (!Decode(response, decoded)) {
            Error(501, "5.5.2 Invalid PLAIN authentication string");
            return;
        }
        // authorisation identity NUL user NUL password
        size_t first = decoded.find('\0');
        // Without any NUL, no user is set and the login fails. For example, "a\0bob\0pw" gives
        // first 1 and second 5, so user is "bob" and password is "pw"; the authorisation identity
        // before the first NUL is ignored.
        if (first != std::string::npos) {
            size_t second = decoded.find('\0', first + 1);
            user = decoded.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
            if (second != std::string::npos) password = decoded.substr(second + 1);
            // A third NUL cuts the password there.
            size_t nul = password.find('\0');
            if (nul != std::string::npos) password.resize(nul);
        }
    } else if (strcasecmp(method.c_str(), "LOGIN") == 0) {
        std::string text = initial;
        bool haveLine = true;
        if (text.empty()) {
            // The user name and then the password are asked for with fixed challenges, each answer
            // being base64-decoded on its own. An initial response stands for the user name only.
            my_printf("334 VXNlcm5hbWU6\r\n");
            my_fflush(stdout);
            haveLine = ReadResponse(text);
        }
        // An unreadable or undecodable user name leaves user empty and skips the password prompt.
        // A failed password read leaves password empty, and authentication then fails.
        if (haveLine && Decode(text, user)) {
            Log(8, "LOGIN auth user input: %s = %s", text.c_str(), user.c_str());
            my_printf("334 UGFzc3dvcmQ6\r\n");
            my_fflush(stdout);
            std::string secret;
            if (ReadResponse(secret)) Decode(secret, password);
        } else {
            user.clear();
        }
    } else {
        Error(504, "5.5.4 Unrecognized authentication method");
        return;
    }

    const bool sendStats = ConfigOn("enable_sendstats");
    bool webLoginViolation = false;
    // Authenticate runs only for a positive id; otherwise login keeps its default value.
    int id = user.empty() ? 0 : utils->LookupUser(user.c_str(), true);
    Core::LoginResult login;
    if (id > 0)
        login = Core::Authenticate(*db, Core::LoginService::SMTP, Core::AccountKey::Id(id), password);
    const Core::Account &account = login.account;
    // A correct password still fails when the account does not meet the web-login requirement at
    // this moment; that case gets its own reply below.
    if (login.ok() && !account.MeetsWebLoginRequirement(time(nullptr))) {
        webLoginViolation = true;
    } else if (login.ok()) {
        // With enable_sendstats, the account's count-per-minutes limit is taken over and checked
        // per message by the statistics service. Without it, a daily allowance is derived instead.
        if (sendStats) {
            dailyAllowance_ = -1;
            rateLimitCount_ = account.sendLimitCount;
            rateLimitPeriod_ = account.sendLimitMinutes;
        } else {
            long base = account.sendLimit;
            // For example, sendLimit 60 gives 86400 / 60 = 1440. A sendLimit below 1 gives -1,
            // meaning no daily allowance.
            dailyAllowance_ = base < 1 ? -1 : static_cast<int>(86400 / base);
            // Today's sent count is subtracted only when the stored counter is from today; for
            // example, 1440 with todaySent 40 leaves 1400.
            if (Today() == account.todayKey) {
                todayCounterCurrent_ = true;
                if (dailyAllowance_ != -1) dailyAllowance_ -= account.todaySent;
            }
        }
        recipientLimit_ = account.maxRecipients;
        sizeLimit_ = account.sizeLimit;
        lastMailboxLogin_ = std::max(account.lastPOP3, account.lastIMAP);
        authenticated_ = true;
        userId_ = id;
        loginName_ = user;
        authMethod_ = method;
    }

    // authenticated_ was false on entry (refused above), so here it is true only through this
    // attempt.
    if (authenticated_) {
        senderCheckMode_ = 1;
        // Without sendstats, the rate limit defaults to 30 per 60. The options smtplimit_count and
        // smtplimit_time each override it when set. A non-numeric value becomes 0 through atoi,
        // which switches the check in ProcessMessage off.
        if (!sendStats) {
            rateLimitCount_ = 30;
            rateLimitPeriod_ = 60;
            std::string count = account.Option("smtplimit_count", "");
            std::string period = account.Option("smtplimit_time", "");
            if (!count.empty()) rateLimitCount_ = atoi(count.c_str());
            if (!period.empty()) rateLimitPeriod_ = atoi(period.c_str());
        }
        std::string check = account.Option("smtp_sendercheck", "");
        // "mailfrom" or no value gives mode 1. "full" gives 2, which makes ProcessMessage also
        // require a valid From field. Any other value gives 0.
        senderCheckMode_ = check == "mailfrom" ? 1 : check == "full" ? 2 : check.empty() ? 1 : 0;
        Core::RecordLogin(*db, Core::LoginService::SMTP, id);
        if (PluginMgr) {
            PluginMgr->OnUserLogin(id, user.c_str(), password.c_str());
            pluginLogin_ = true;
        }
        LogPlain(1, "Logged in as %s (%d)", user.c_str(), id);
        my_printf("235 2.7.0 Authentication successful\r\n");
        return;
    }

    // A failed attempt puts every login-derived limit back to the server-wide values.
    ForgetLogin();
    if (webLoginViolation) {
        LogPlain(1, "Login attempt as %s failed (web login requirement violation)", user.c_str());
        Error(535, "5.7.8 Please login to your webmail account first");
    } else {
        LogPlain(1, "Login attempt as %s failed", user.c_str());
        Error(535, "5.7.8 Authentication failed");
    }
    // The failban report is skipped for no-failban peers and when the real address is unknown.
    // When the report returns true, the session is marked banned.
    if (classification_ != PEER_NO_FAILBAN && realPeer_ != "(unknown)" &&
        Core::ReportFailedLogin(Core::LoginService::SMTP, Core::IPAddress(realPeer_)))
        banned_ = true;
}

void SMTP::ForgetLogin() {
    authenticated_ = false;
    userId_ = 0;
    loginName_.clear();
    authMethod_.clear();
    recipientLimit_ = ConfigInt("smtp_recipient_limit");
    sizeLimit_ = ConfigInt("smtp_size_limit");
    dailyAllowance_ = -1;
    rateLimitCount_ = 0;
    rateLimitPeriod_ = 0;
    todayCounterCurrent_ = false;
    senderCheckMode_ = 0;
    lastMailboxLogin_ = 0;
}

void SMTP::StartTLS() {
    Log(1, "STARTTLS");
    if (tls_) {
        my_printf("454 4.7.0 Already in TLS mode\r\n");
        return;
    }
    // What the plain part of the session established is forgotten: the
    // client greets again, logs in again, and a new transaction begins
    // inside TLS.
    char message[256] = "";
    // The reset is handed over as a callback: it brings the session back to the state before any
    // greeting, with no login and no transaction.
    switch (Core::StartServerTLS("220 2.0.0 Begin TLS negotiation\r\n", ConfigInt("smtp_timeout"), message, [this] {
        Rset(true);
        ForgetLogin();
        heloName_.clear();
        esmtp_ = false;
        state_ = CONNECTED;
    })) {
    case Core::StartTLSResult::Started:
        Log(1, "TLS negotiation succeeded");
        tls_ = true;
        break;
    // The client sent more after STARTTLS. The refusal goes through Error, so it counts for the
    // error limit, and the session stays unencrypted.
    case Core::StartTLSResult::PlaintextPending:
        Log(1, "TLS negotiation refused (commands pipelined after STARTTLS)");
        Error(503, "5.5.1 Commands pipelined after STARTTLS, TLS not started");
        break;
    // message holds the reason filled in by StartServerTLS. The 454 reply is sent directly,
    // without error accounting.
    case Core::StartTLSResult::Failed:
        Log(1, "TLS negotiation failed (%s)", message);
        my_printf("454 4.7.0 %s\r\n", message);
        break;
    }
}

// USER and PASS: naming the account (or relaying an unknown name to the
// other POP3 server), the login check of the account layer, the group's
// POP3 rules (minimum session interval, web-login requirement), opening
// the mailbox's index, and the cost of a failed login (delay, failban
// record).
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/account.h"
#include "core/config.h"
#include "core/exception.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/plugin_manager.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "pop3.h"
#include "store/mail_store.h"

namespace {
// Each refused login costs the client three seconds before the "-ERR" reply.
constexpr unsigned kFailedLoginDelayMs = 3000;
// Longest user name kept from USER; Clip cuts a longer argument to this many characters.
constexpr size_t kUserNameLimit = 511;
}

// Returns false only after handing the session to the altpop3 server, which ends this session's
// command loop.
bool POP3::User(const Core::CommandLine &command) {
    Log(1, "USER");
    const std::string given(Core::Clip(command.Arg(0), kUserNameLimit));
    const char *name = given.c_str();
    if (given.empty()) {
        Log(1, "Invalid parameters for USER");
        my_printf("-ERR Syntax: USER [username]\r\n");
        return true;
    }
    // The name is kept even when no account matches, so a later PASS is refused as a failed login
    // rather than as "PASS without USER".
    userName_ = name;
    haveUserName_ = true;

    if (std::optional<Core::AccountName> account = Core::FindLoginAccount(*db, name)) {
        userId_ = account->id;
        userName_ = account->email;
        Log(1, "Username %s (local user #%d)", userName_.c_str(), userId_);
    } else {
        // -1 marks a name with no account; Pass() turns it into a failed login.
        userId_ = -1;
        const char *alt = cfg->Get("altpop3");
        // altpop3 is a port number; a missing, non-numeric or non-positive value leaves the
        // unknown name here.
        int port = alt ? atoi(alt) : 0;
        if (port > 0) {
            Log(1, "Username %s (unknown user - redirecting to port %d)", name, port);
            Redirect(port, name);
            return false;
        }
        Log(1, "Username %s (unknown user)", name);
    }
    my_printf("+OK Password required\r\n");
    return true;
}

// With replied false this counts the failure, waits and sends "-ERR Login failed"; with true the
// caller already did all three. Either way the failure goes to the failban record, which may set
// stop_.
void POP3::FailLogin(bool replied) {
    if (!replied) {
        ++failedLogins_;
        utils->MilliSleep(kFailedLoginDelayMs);
        my_printf("-ERR Login failed\r\n");
    }
    if (peerKnown_ && Core::ReportFailedLogin(Core::LoginService::POP3, peerAddress_)) stop_ = true;
}

void POP3::Pass(const Core::CommandLine &command) {
    Log(1, "PASS");
    // The length counts "PASS " and any line end still on the line, so "PASS x\r\n" with 8
    // characters is the shortest line accepted.
    if (command.line.size() < 8) {
        Log(1, "Invalid parameters for PASS");
        my_printf("-ERR Syntax: PASS [password]\r\n");
        return;
    }
    // Skips "PASS " and one separator; the password is the rest up to the first CR or, without
    // one, the first LF, so it may contain spaces.
    std::string password(command.line.substr(5));
    size_t end = password.find('\r');
    if (end == std::string::npos) end = password.find('\n');
    if (end != std::string::npos) password.resize(end);

    if (!haveUserName_) {
        Log(1, "PASS without USER");
        my_printf("-ERR Please send username first\r\n");
        return;
    }
    // An unknown name gets the same delay and reply as a wrong password.
    if (userId_ < 0) {
        Log(1, "PASS without valid USER");
        FailLogin(false);
        return;
    }

    const Core::LoginResult login = Core::Authenticate(*db, Core::LoginService::POP3,
                                                       Core::AccountKey::Id(userId_), password);
    if (!login.ok()) {
        Log(1, "%s %s", "Invalid password for", userName_.c_str());
        FailLogin(false);
        return;
    }
    const Core::Account &account = login.account;
    const long now = static_cast<long>(time(nullptr));

    // Example: with minpop3 = 300, lastPOP3 = 1000 and now = 1200, 1200 - 300 = 900 < 1000, so the
    // login is refused.
    int minInterval = atoi(account.Option("minpop3", "0").c_str());
    if (minInterval > 0 && now - minInterval < account.lastPOP3) {
        Log(1, "%s %s", "Minimum POP3 session interval violated by", userName_.c_str());
        ++failedLogins_;
        utils->MilliSleep(kFailedLoginDelayMs);
        my_printf("-ERR Minimum login interval is %d seconds\r\n", minInterval);
        FailLogin(true);
        return;
    }

    if (!account.MeetsWebLoginRequirement(now)) {
        Log(1, "%s %s", "Web login requirement violated by ", userName_.c_str());
        ++failedLogins_;
        utils->MilliSleep(kFailedLoginDelayMs);
        my_printf("-ERR Please login to your webmail account first\r\n");
        FailLogin(true);
        return;
    }

    // A storage failure sends an error but counts no failed login and leaves the session
    // unauthenticated, so the client may send PASS again.
    try {
        mailbox_ = Core::OpenMailStore(*db, account);
    } catch (const Core::Exception &e) {
        Log(2, "Failed to connect to user's storage node: %s", e.Text().c_str());
        my_printf("-ERR Mailbox temporary inavailable, please try again later\r\n");
        return;
    }

    Log(1, "Logged in as %s", userName_.c_str());
    Core::RecordLogin(*db, Core::LoginService::POP3, userId_);
    // BuildMessageList needs mailbox_ and userName_ set above; the greeting's counts come from the
    // list it builds.
    authenticated_ = 1;
    BuildMessageList();
    // Plugins receive the plain password.
    PluginMgr->OnUserLogin(userId_, userName_.c_str(), password.c_str());
    my_printf("+OK Logged in, you have %d messages (%ld octets)\r\n",
              static_cast<int>(messages_.size()), static_cast<long>(totalOctets_));
}

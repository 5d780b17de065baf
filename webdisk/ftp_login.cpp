// USER, PASS and ACCT: naming the account, the login check of the account
// layer for the FTP service (password, active account, the group option
// ftp = 1), the login stamp and the plugins' OnUserLogin after a success,
// and the cost of a failure (count, 3-second delay, failban record).
//
// The password is the whole rest of the PASS line, so that it may contain
// blanks; it reaches SQL only through the account layer's %q and is never
// logged.
#include <optional>
#include <string>
#include <string_view>

#include "core/account.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/plugin_manager.h"
#include "core/session_io.h"
#include "core/tokenizer.h"
#include "core/utils.h"
#include "ftp.h"

namespace {

constexpr unsigned kFailedLoginDelayMs = 3000;

// What follows the command word of `command` and one blank, up to the line
// end: the argument as the client typed it, inner and outer blanks kept.
std::string RestOfLine(const Core::CommandLine &command) {
    const std::string_view line = command.line.substr(0, command.line.find('\0'));
    size_t at = static_cast<size_t>(command.typedVerb.data() - line.data()) + command.typedVerb.size();
    if (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    std::string_view rest = at < line.size() ? line.substr(at) : std::string_view();
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
    return std::string(rest);
}

}  // namespace

void FTP::Acct() {
    Log(1, "ACCT");
    my_printf("530 Please login with USER and PASS\r\n");
}

void FTP::User(char *line) {
    Log(1, "USER");
    const Core::CommandLine command = Core::Tokenize(line, kVerbLimit);
    const std::string name(command.Arg(0));
    if (name.empty()) {
        Log(1, "Invalid parameters for USER");
        my_printf("500 Syntax: USER [username]\r\n");
        return;
    }

    if (std::optional<Core::AccountName> account = Core::FindLoginAccount(*db, name)) {
        userId_ = account->id;
        userName_ = account->email;
        Log(1, "Username %s (local user #%d)", userName_.c_str(), userId_);
    } else {
        userId_ = -1;
        userName_ = name;
        Log(1, "Username %s (unknown user)", userName_.c_str());
    }
    my_printf("331 Password required\r\n");
}

void FTP::FailLogin() {
    ++failedLogins_;
    utils->MilliSleep(kFailedLoginDelayMs);
    my_printf("530 Login failed\r\n");
    if (peerKnown_ && Core::ReportFailedLogin(Core::LoginService::FTP, peerAddress_)) banned_ = true;
}

void FTP::Pass(char *line) {
    Log(1, "PASS");
    const std::string password = RestOfLine(Core::Tokenize(line, kVerbLimit));
    if (password.empty()) {
        Log(1, "Invalid parameters for PASS");
        my_printf("500 Syntax: PASS [password]\r\n");
        return;
    }
    if (userName_.empty()) {
        Log(1, "PASS without USER");
        my_printf("503 Please send username first\r\n");
        return;
    }
    if (userId_ < 1) {
        Log(1, "PASS without valid USER");
        FailLogin();
        return;
    }

    const Core::LoginResult login =
        Core::Authenticate(*db, Core::LoginService::FTP, Core::AccountKey::Id(userId_), password);
    if (!login.ok()) {
        Log(1, "Invalid password for %s", userName_.c_str());
        FailLogin();
        return;
    }

    Log(1, "Logged in as %s", userName_.c_str());
    Core::RecordLogin(*db, Core::LoginService::FTP, userId_);
    loggedIn_ = 1;
    PluginMgr->OnUserLogin(userId_, userName_.c_str(), password.c_str());
    my_printf("230 Logged in\r\n");
}

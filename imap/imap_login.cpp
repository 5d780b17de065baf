// LOGIN and AUTHENTICATE (PLAIN, LOGIN): the credential check of the
// account layer for IMAP (by address or alias), the group's web-login
// requirement, the user's storage node, and the cost of a failed login
// (3 seconds, a failban record; the session stays open unless the peer is
// banned now).
//
// A user or password longer than 8191 bytes (possible only as a literal
// or a long SASL response) is refused as a syntax error before any check:
// it is never cut to fit.  Neither the password nor a SASL response is
// ever logged.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "core/account.h"
#include "core/config.h"
#include "core/exception.h"
#include "core/globals.h"
#include "core/ipaddress.h"
#include "core/mysql_db.h"
#include "core/peer.h"
#include "core/plugin_manager.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "imap.h"
#include "store/lodestore_client.h"
#include "store/mail_store.h"

namespace {

constexpr unsigned kFailedLoginDelayMs = 3000;
// A user or password, and a SASL response line (line end included).
constexpr size_t kValueLimit = 8191;

// A boolean setting that may be missing.
bool On(const char *key) {
    try {
        return Core::ConfigOn(key);
    } catch (const Core::Exception &) {
        return false;
    }
}

int IntSetting(const char *key) {
    try {
        return Core::ConfigInt(key);
    } catch (const Core::Exception &) {
        return 0;
    }
}

// One response line of a SASL exchange, without its line end.  False at
// the end of input; `tooLong` when the line was over the bound.
bool ReadResponse(std::string &out, bool &tooLong) {
    tooLong = false;
    const LineRead read = ReadBoundedLine(out, kValueLimit);
    if (read == LineRead::Closed) return false;
    if (read == LineRead::TooLong) tooLong = true;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return true;
}

// Base64 text as a C string: the bytes up to the first NUL.
std::string DecodeText(const std::string &text) {
    int length = 0;
    std::unique_ptr<char, decltype(&free)> data(utils->Base64Decode(text.c_str(), false, &length), &free);
    return data ? std::string(data.get()) : std::string();
}

}  // namespace

IMAP::LoginOutcome IMAP::VerifyLogin(const std::string &user, const std::string &password) {
    const Core::LoginResult login = Core::Authenticate(*db, Core::LoginService::IMAP,
                                                       Core::AccountKey::AddressOrAlias(user), password);
    if (!login.ok()) return LoginOutcome::Failed;
    const Core::Account &account = login.account;
    if (!account.MeetsWebLoginRequirement(time(nullptr))) return LoginOutcome::WebLoginRequired;

    mailboxGeneration_ = account.mailboxGeneration;
    structureGeneration_ = account.mailboxStructureGeneration;
    int64_t quota = account.storage;
    if (On("salted_passwords") && On("user_space_add")) quota += account.mailspaceAdd;
    quota_ = quota > 0 ? static_cast<uint64_t>(quota) : 0;
    userId_ = account.id;
    userName_ = account.email;
    messageLimit_ = IntSetting("imap_limit");
    if (On("user_choseimaplimit"))
        messageLimit_ = atoi(utils->GetUserPref(userId_, "imapLimit", std::to_string(messageLimit_)).c_str());

    try {
        // The login's own row says whether the user lives on a node.
        if (account.storageNode > 0) node_ = Core::LodestoreClient::ConnectToUserStorageNode(userId_);
    } catch (const Core::Exception &e) {
        Log(2, "Failed to connect to user's storage node: %s", e.Text().c_str());
        my_printf("%s NO [UNAVAILABLE] Mailbox temporary unavailable\r\n", tag_.c_str());
        userId_ = 0;
        mailboxGeneration_ = structureGeneration_ = 0;
        quota_ = 0;
        userName_.clear();
        return LoginOutcome::Unavailable;
    }

    Log(1, "Logged in as %s", userName_.c_str());
    state_ = AUTHENTICATED;
    store_.reset();
    Mailbox();
    ReloadFolders();
    Core::RecordLogin(*db, Core::LoginService::IMAP, userId_);
    lastImapUpdate_ = time(nullptr);
    if (PluginMgr) PluginMgr->OnUserLogin(userId_, user.c_str(), password.c_str());
    return LoginOutcome::LoggedIn;
}

void IMAP::FailLogin(const char *command, const std::string &user, bool webLogin) {
    ++failedLogins_;
    utils->MilliSleep(kFailedLoginDelayMs);
    const bool isLogin = strcmp(command, "LOGIN") == 0;
    if (webLogin) {
        Log(1, isLogin ? "Invalid login attempt as %s (web login requirement violated)"
                       : "Invalid login attempt as %s (web login requirement violation)",
            user.c_str());
        my_printf("%s NO %s failed: Please login to your webmail account first\r\n", tag_.c_str(), command);
    } else {
        Log(1, "Invalid login attempt as %s", user.c_str());
        my_printf("%s NO %s failed: Invalid login\r\n", tag_.c_str(), command);
    }
    Core::IPAddress peer;
    if (Core::GetPeerIPAddress(peer) && Core::ReportFailedLogin(Core::LoginService::IMAP, peer)) stop_ = true;
}

void IMAP::Login(char *line) {
    Log(1, "LOGIN");
    const std::vector<std::string> tokens = IMAPHelper::ParseLine(line, false);
    if (tokens.size() != 4 || tokens[2].size() > kValueLimit || tokens[3].size() > kValueLimit) {
        BadSyntax("LOGIN", "[user] [password]");
        return;
    }
    const std::string &user = tokens[2], &password = tokens[3];
    switch (VerifyLogin(user, password)) {
    case LoginOutcome::LoggedIn: my_printf("%s OK LOGIN completed\r\n", tag_.c_str()); break;
    case LoginOutcome::Failed: FailLogin("LOGIN", user, false); break;
    case LoginOutcome::WebLoginRequired: FailLogin("LOGIN", user, true); break;
    case LoginOutcome::Unavailable: break;
    }
}

void IMAP::Authenticate(char *line) {
    Log(1, "AUTHENTICATE");
    const std::vector<std::string> tokens = IMAPHelper::ParseLine(line, false);
    if (tokens.size() != 3 && tokens.size() != 4) {
        BadSyntax("AUTHENTICATE", "[method]");
        return;
    }
    const std::string &mechanism = tokens[2];
    const bool plain = strcasecmp(mechanism.c_str(), "PLAIN") == 0;
    if (!plain && strcasecmp(mechanism.c_str(), "LOGIN") != 0) {
        my_printf("%s NO AUTHENTICATE failed: Unknown authentication mechanism\r\n", tag_.c_str());
        return;
    }

    std::string user, password;
    bool tooLong = false;
    if (plain) {
        std::string response;
        if (tokens.size() == 4) {
            response = tokens[3];
            tooLong = response.size() > kValueLimit;
        } else {
            my_printf("+\r\n");
            if (!ReadResponse(response, tooLong)) return;
        }
        if (!tooLong) utils->ParseIMAPAuthPlain(response, user, password);
    } else {
        std::string response;
        my_printf("+ VXNlcm5hbWU=\r\n");
        if (!ReadResponse(response, tooLong)) return;
        if (!tooLong) {
            user = DecodeText(response);
            my_printf("+ UGFzc3dvcmQ=\r\n");
            if (!ReadResponse(response, tooLong)) return;
            if (!tooLong) password = DecodeText(response);
        }
    }
    if (tooLong) {
        Log(1, "Invalid parameters for AUTHENTICATE");
        my_printf("%s BAD AUTHENTICATE failed: Response too long\r\n", tag_.c_str());
        return;
    }
    Log(8, "AUTHENTICATE %s as %s", plain ? "PLAIN" : "LOGIN", user.c_str());

    switch (VerifyLogin(user, password)) {
    case LoginOutcome::LoggedIn: my_printf("%s OK AUTHENTICATE completed\r\n", tag_.c_str()); break;
    case LoginOutcome::Failed: FailLogin("AUTHENTICATE", user, false); break;
    case LoginOutcome::WebLoginRequired: FailLogin("AUTHENTICATE", user, true); break;
    case LoginOutcome::Unavailable: break;
    }
}

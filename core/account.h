// Core::Account and the login of every service.
//
// A login names an account (by id, by address, or by an address that may
// also be an alias), proves it with a password, and needs an active
// account whose group allows the service.  Authenticate() answers all of
// that with one statement, which also brings the user row fields and the
// group's "KorvaneAdmin" options that the services' own login rules read
// (minimum POP3 interval, web-login requirement, SMTP limits).  The
// services keep their own replies, delays and log lines; they call
// RecordLogin() after a success and ReportFailedLogin() after a failure.
//
// The password reaches SQL only through %q and is never logged or kept.
// Database errors throw Core::Exception ("MySQL").
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>

namespace Core {

class MySQL_DB;
class IPAddress;

// The services a login may be for; each has its own permission.
enum class LoginService { POP3, IMAP, SMTP, FTP };

// A case-insensitive (ASCII) order, as the database compares option keys.
struct CaselessLess {
    bool operator()(const std::string &a, const std::string &b) const;
};

struct Account {
    int id = 0;
    std::string email;
    int groupId = 0;                      // `gruppe`
    long lastWebLogin = 0;                // `lastlogin`, 0 = never
    long lastPOP3 = 0, lastIMAP = 0;      // unix times
    int todaySent = 0;                    // messages sent on `todayKey` ("%d%m%y")
    std::string todayKey;
    int mailboxGeneration = 0, mailboxStructureGeneration = 0;
    int storageNode = 0;                  // > 0: the mailbox lives on that node
    int64_t mailspaceAdd = 0;             // 0 without the column

    // The group's side.  The permissions are the database's comparisons
    // ('yes' for POP3/IMAP/SMTP, the option "ftp" = 1 for FTP).
    bool mayPOP3 = false, mayIMAP = false, maySMTP = false, mayFTP = false;
    int64_t storage = 0;                  // mailbox quota, bytes
    int sizeLimit = 0;                    // `anlagen`, bytes per message
    int sendLimit = 0;                    // daily base, without send statistics
    int sendLimitCount = 0, sendLimitMinutes = 0;  // with send statistics
    int maxRecipients = 0;
    std::map<std::string, std::string, CaselessLess> options;  // module "KorvaneAdmin"

    bool Allows(LoginService service) const;
    // The group option `key`, or `defaultValue` when the group has none.
    std::string Option(const std::string &key, const std::string &defaultValue) const;
    // The rule of the groups that want a recent web login first
    // (`require_weblogin` "1", the default): a web login ever, and within
    // `weblogin_interval` days when that is above 0.
    bool MeetsWebLoginRequirement(time_t now) const;
};

// How a login names its account.
struct AccountKey {
    // The account found earlier (POP3 and FTP after USER, SMTP after
    // LookupUser).
    static AccountKey Id(int id);
    // The account with this `email` (the checkpassword helper).
    static AccountKey Address(const std::string &address);
    // The account with this `email`, or the owner of the first alias with
    // this address (IMAP); the direct address wins.
    static AccountKey AddressOrAlias(const std::string &address);
    // The account with this `email` or this id; the address wins.
    static AccountKey AddressOrId(const std::string &address, int id);

    int id = 0;             // > 0: by id
    std::string address;    // not empty: by `email`
    bool aliasOwner = false;
};

enum class LoginStatus {
    Ok,
    UnknownAccount,  // the key names no account
    WrongPassword,
    Inactive,        // locked, blocked or marked for deletion
    ServiceDenied,   // the group does not allow the service
};

struct LoginResult {
    LoginStatus status = LoginStatus::UnknownAccount;
    Account account;  // filled when status is Ok
    bool ok() const { return status == LoginStatus::Ok; }
};

// The login check of every service.  When the key names several accounts,
// the first that passes wins, the preferred one first; otherwise the
// preferred account's failure is reported.
LoginResult Authenticate(MySQL_DB &conn, LoginService service, const AccountKey &key,
                         const std::string &password);

// The account a USER command names (POP3, FTP): the user whose `email` is
// `name`, or the owner of the first alias with that address.
struct AccountName {
    int id = 0;
    std::string email;
};
std::optional<AccountName> FindLoginAccount(MySQL_DB &conn, const std::string &name);

// Stamps the service's last-login time of the user (`last_pop3`,
// `last_imap`, `last_smtp` with the database's clock; FTP keeps it as the
// user preference `krv_last_ftp`).
void RecordLogin(MySQL_DB &conn, LoginService service, int userId);

// One failed login of `service` from `peer` for the failban service; true
// when the peer is banned now.
bool ReportFailedLogin(LoginService service, const IPAddress &peer);

}  // namespace Core

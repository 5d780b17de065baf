// Authenticate and FindLoginAccount: the statements behind every login.
//
// Authenticate reads, in one statement, the named user rows joined with
// their group and the group's "KorvaneAdmin" options (one result row per
// option).  The password, the account state and the service permission
// come back as the database's own comparisons instead of filtering rows,
// so that a failure has a reason; the digest is computed by the database
// (MD5 hex of the password, or with salted passwords MD5 hex of that
// followed by `passwort_salt`).  Optional columns follow the schema facts
// derived at start-up (`salted_passwords`, `enable_sendstats`,
// `enable_lodestore`, `user_space_add`).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "account.h"
#include "config.h"
#include "exception.h"
#include "globals.h"
#include "mysql_db.h"

namespace Core {

namespace {

// A schema fact of the configuration.  All of them are derived at every
// start; a configuration made by hand may leave one out, which then means
// the column or table is not there.
bool SchemaHas(const char *key) {
    try {
        return ConfigOn(key);
    } catch (const Exception &) {
        return false;
    }
}

// Result columns, in the order of the SELECT list below.
enum Column {
    kId, kEmail, kGroup, kLastLogin, kLastPOP3, kLastIMAP, kTodaySent, kTodayKey,
    kGeneration, kStructureGeneration, kStorageNode, kMailspaceAdd,
    kStorage, kSizeLimit, kSendLimit, kSendLimitCount, kSendLimitTime, kMaxRecipients,
    kPasswordMatches, kActive, kMayPOP3, kMayIMAP, kMaySMTP,
    kOptionKey, kOptionValue, kOptionGrantsFTP,
};

// The statement up to WHERE; the one %q is the password.  Fixed texts
// only.
std::string SelectAccounts() {
    std::string sql =
        "SELECT u.`id`,u.`email`,u.`gruppe`,u.`lastlogin`,u.`last_pop3`,u.`last_imap`,"
        "u.`today_sent`,u.`today_key`,u.`mailbox_generation`,u.`mailbox_structure_generation`,";
    sql += SchemaHas("enable_lodestore") ? "u.`storage_node`," : "0,";
    sql += SchemaHas("user_space_add") ? "u.`mailspace_add`," : "0,";
    sql += "g.`storage`,g.`anlagen`,";
    sql += SchemaHas("enable_sendstats") ? "0,g.`send_limit_count`,g.`send_limit_time`,"
                                         : "g.`send_limit`,0,0,";
    sql += "g.`max_recps`,u.`passwort`=";
    sql += strcmp(cfg->Get("salted_passwords"), "1") == 0
               ? "MD5(CONCAT(MD5('%q'),u.`passwort_salt`))"
               : "MD5('%q')";
    sql += ",u.`locked`='no' AND u.`gesperrt`='no',"
           "g.`pop3`='yes',g.`imap`='yes',g.`smtp`='yes',"
           "o.`key`,o.`value`,o.`key`='ftp' AND o.`value`=1 "
           "FROM `vq60_users` u LEFT JOIN `vq60_gruppen` g ON g.`id`=u.`gruppe` "
           "LEFT JOIN `vq60_groupoptions` o ON o.`gruppe`=u.`gruppe` "
           "AND o.`module`='KorvaneAdmin' WHERE ";
    return sql;
}

long Number(const char *text) { return text ? strtol(text, nullptr, 10) : 0; }
bool True(const char *text) { return text && strcmp(text, "1") == 0; }

// One account being read from its rows.
struct Candidate {
    Account account;
    bool passwordMatches = false, active = false;
};

void ReadUserColumns(char **row, Candidate &c) {
    Account &a = c.account;
    a.id = static_cast<int>(Number(row[kId]));
    a.email = row[kEmail] ? row[kEmail] : "";
    a.groupId = static_cast<int>(Number(row[kGroup]));
    a.lastWebLogin = Number(row[kLastLogin]);
    a.lastPOP3 = Number(row[kLastPOP3]);
    a.lastIMAP = Number(row[kLastIMAP]);
    a.todaySent = static_cast<int>(Number(row[kTodaySent]));
    a.todayKey = row[kTodayKey] ? row[kTodayKey] : "";
    a.mailboxGeneration = static_cast<int>(Number(row[kGeneration]));
    a.mailboxStructureGeneration = static_cast<int>(Number(row[kStructureGeneration]));
    a.storageNode = static_cast<int>(Number(row[kStorageNode]));
    a.mailspaceAdd = row[kMailspaceAdd] ? strtoll(row[kMailspaceAdd], nullptr, 10) : 0;
    a.storage = row[kStorage] ? strtoll(row[kStorage], nullptr, 10) : 0;
    a.sizeLimit = static_cast<int>(Number(row[kSizeLimit]));
    a.sendLimit = static_cast<int>(Number(row[kSendLimit]));
    a.sendLimitCount = static_cast<int>(Number(row[kSendLimitCount]));
    a.sendLimitMinutes = static_cast<int>(Number(row[kSendLimitTime]));
    a.maxRecipients = static_cast<int>(Number(row[kMaxRecipients]));
    a.mayPOP3 = True(row[kMayPOP3]);
    a.mayIMAP = True(row[kMayIMAP]);
    a.maySMTP = True(row[kMaySMTP]);
    c.passwordMatches = True(row[kPasswordMatches]);
    c.active = True(row[kActive]);
}

void ReadOptionColumns(char **row, Account &a) {
    if (!row[kOptionKey]) return;  // the group has no options
    a.options.emplace(row[kOptionKey], row[kOptionValue] ? row[kOptionValue] : "");
    if (True(row[kOptionGrantsFTP])) a.mayFTP = true;
}

LoginStatus StatusOf(const Candidate &c, LoginService service) {
    if (!c.passwordMatches) return LoginStatus::WrongPassword;
    if (!c.active) return LoginStatus::Inactive;
    if (!c.account.Allows(service)) return LoginStatus::ServiceDenied;
    return LoginStatus::Ok;
}

}  // namespace

LoginResult Authenticate(MySQL_DB &conn, LoginService service, const AccountKey &key,
                         const std::string &password) {
    const bool byId = key.id > 0, byAddress = !key.address.empty();
    if (!byId && !byAddress) return {};

    // The preferred account (the direct address) comes first; the rows of
    // one account are consecutive.
    const char *pw = password.c_str(), *address = key.address.c_str();
    const std::string sql = SelectAccounts();
    ResultPtr res;
    if (byAddress && key.aliasOwner)
        res = conn.Select((sql + "(u.`email`='%q' OR u.`id`=(SELECT a.`user` FROM `vq60_aliase` a "
                                 "WHERE a.`email`='%q' LIMIT 1)) "
                                 "ORDER BY u.`email`='%q' DESC,u.`id`").c_str(),
                          pw, address, address, address);
    else if (byAddress && byId)
        res = conn.Select((sql + "(u.`email`='%q' OR u.`id`=%d) ORDER BY u.`email`='%q' DESC,u.`id`")
                              .c_str(),
                          pw, address, key.id, address);
    else if (byAddress)
        res = conn.Select((sql + "u.`email`='%q' ORDER BY u.`id`").c_str(), pw, address);
    else
        res = conn.Select((sql + "u.`id`=%d").c_str(), pw, key.id);
    if (!res) return {};

    std::vector<Candidate> candidates;
    while (char **row = res->FetchRow()) {
        if (!row[kId]) continue;
        if (candidates.empty() || candidates.back().account.id != Number(row[kId])) {
            candidates.emplace_back();
            ReadUserColumns(row, candidates.back());
        }
        ReadOptionColumns(row, candidates.back().account);
    }
    if (candidates.empty()) return {};

    for (Candidate &c : candidates)
        if (StatusOf(c, service) == LoginStatus::Ok) return {LoginStatus::Ok, std::move(c.account)};
    return {StatusOf(candidates.front(), service), Account{}};
}

std::optional<AccountName> FindLoginAccount(MySQL_DB &conn, const std::string &name) {
    ResultPtr res = conn.Select(
        "SELECT `id`,`email` FROM `vq60_users` WHERE `email`='%q' "
        "OR `id`=(SELECT `user` FROM `vq60_aliase` WHERE `email`='%q' LIMIT 1) "
        "ORDER BY `email`='%q' DESC LIMIT 1",
        name.c_str(), name.c_str(), name.c_str());
    char **row = res ? res->FetchRow() : nullptr;
    if (!row || !row[0] || !row[1]) return std::nullopt;
    return AccountName{static_cast<int>(Number(row[0])), row[1]};
}

}  // namespace Core

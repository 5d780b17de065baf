// Core::Account as a value: its service permissions, its group options and
// the web-login rule that POP3, IMAP and SMTP AUTH share; and the ways a
// login names its account (AccountKey).  No database access here.
#include "account.h"

#include <strings.h>

#include <cstdlib>

namespace Core {

bool CaselessLess::operator()(const std::string &a, const std::string &b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

bool Account::Allows(LoginService service) const {
    switch (service) {
    case LoginService::POP3: return mayPOP3;
    case LoginService::IMAP: return mayIMAP;
    case LoginService::SMTP: return maySMTP;
    case LoginService::FTP: return mayFTP;
    }
    return false;
}

std::string Account::Option(const std::string &key, const std::string &defaultValue) const {
    auto it = options.find(key);
    return it == options.end() ? defaultValue : it->second;
}

bool Account::MeetsWebLoginRequirement(time_t now) const {
    if (Option("require_weblogin", "1") != "1") return true;
    const long days = atoi(Option("weblogin_interval", "0").c_str());
    return lastWebLogin != 0 && (days <= 0 || lastWebLogin >= static_cast<long>(now) - days * 86400);
}

AccountKey AccountKey::Id(int id) {
    AccountKey key;
    key.id = id;
    return key;
}

AccountKey AccountKey::Address(const std::string &address) {
    AccountKey key;
    key.address = address;
    return key;
}

AccountKey AccountKey::AddressOrAlias(const std::string &address) {
    AccountKey key;
    key.address = address;
    key.aliasOwner = true;
    return key;
}

AccountKey AccountKey::AddressOrId(const std::string &address, int id) {
    AccountKey key;
    key.address = address;
    key.id = id;
    return key;
}

}  // namespace Core

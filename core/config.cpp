// Core::Config: the configuration file, the database preferences and the
// derived feature keys.
#include "config.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <set>

#include "exception.h"
#include "globals.h"
#include "mysql_db.h"
#include "paths.h"
#include "session_io.h"
#include "utils.h"

namespace Core {

namespace {

// Optional keys: Get() answers null instead of throwing.
const std::set<std::string> kOptionalKeys = {
    "mysql_sock", "queue_dir", "disable_iplog", "logfile", "user",
    "group", "client_addr", "log_smtp_sessions", "queue_workers",
    "listen", "listen_prefork", "listen_max_children", "listen_max_per_address",
};

const char *const kRequiredFileKeys[] = {"mysql_host", "mysql_user", "mysql_pass", "mysql_db"};
const char *const kRequiredDBKeys[] = {"datafolder", "selffolder", "storein",
                                       "pop3greeting", "imapgreeting", "loglevel"};

const std::string kWhitespace = " \t\r\n";

// The webmail's settings the server reads from `vq60_prefs`; those of its
// blob storage only where it has one.
const char *const kWebmailPreferences[] = {"datafolder", "storein", "domains", "vqmta_host",
                                           "structstorage", "selffolder", "blocked"};
const char *const kBlobPreferences[] = {"blobstorage_webdisk_compress", "blobstorage_compress",
                                        "blobstorage_provider_webdisk", "blobstorage_provider"};

// The server's settings in `vq60_krv_prefs`, each read as the key of the
// same name.  The row holds more (the control port and its secret, which
// the server writes): those are no settings.
const char *const kServerPreferences[] = {
    "pop3greeting", "imapgreeting", "loglevel", "altpop3", "minpop3", "minimap",
    "smtpgreeting", "smtp_greeting_delay", "grey_interval", "grey_wait_time",
    "grey_good_time", "grey_enabled", "smtp_auth_enabled", "pop3_timeout", "imap_timeout",
    "smtp_timeout", "queue_interval", "queue_lifetime", "queue_retry", "smtp_error_delay",
    "smtp_error_softlimit", "smtp_error_hardlimit", "php_path", "outbound_target",
    "outbound_sendmail_path", "outbound_smtp_relay_host", "outbound_smtp_relay_port",
    "smtp_recipient_limit", "smtp_size_limit", "imap_idle_poll", "queue_timeout",
    "smtp_reversedns", "outbound_add_signature", "outbound_signature_sep", "imap_folder_sent",
    "imap_folder_spam", "imap_folder_drafts", "imap_folder_trash", "outbound_smtp_relay_auth",
    "outbound_smtp_relay_user", "outbound_smtp_relay_pass", "ftpgreeting", "ftp_timeout",
    "inbound_reuse_process", "failban_time", "failban_bantime", "failban_types",
    "failban_attempts", "random_queue_id", "received_header_no_expose", "imap_idle_mysqlclose",
    "queue_mysqlclose", "imap_mysqlclose", "imap_intelligentfolders", "smtp_check_helo",
    "inbound_headers", "outbound_headers", "spf_enable", "spf_disable_greylisting",
    "spf_reject_mails", "spf_inject_header", "queue_threads", "queue_maxthreads", "pop3_folders",
    "user_chosepop3folders", "outbound_smtp_usetls", "imap_autoexpunge", "imap_limit",
    "user_choseimaplimit", "smtp_hop_limit", "smtp_auth_no_received", "ssl_cipher_list",
    "imap_uids_initialized", "apns_enable", "apns_host", "apns_port", "apns_certificate",
    "apns_privatekey", "control_addr", "smtp_reject_noreversedns", "outbound_smtp_usedane",
    "outbound_smtp_usednssec",
};

// "SELECT `a`,`b`,... FROM `table` LIMIT 1": a column that is missing
// fails the statement instead of passing unnoticed.
template <size_t N>
std::string SelectFirstRow(const char *const (&columns)[N], const char *table) {
    std::string query = "SELECT ";
    for (size_t i = 0; i < N; ++i) query += std::string(i ? "," : "") + "`" + columns[i] + "`";
    return query + " FROM `" + table + "` LIMIT 1";
}

}  // namespace

Config::Config(char *argv0) {
    (void)argv0;
    ReadFile(BasePath("korvane.cfg"));
}

Config::~Config() = default;

Config *MakeEmptyConfig() { return new Config(); }

int ConfigInt(const char *key) {
    const char *v = cfg->Get(key);
    return v ? static_cast<int>(strtol(v, nullptr, 10)) : 0;
}

bool ConfigOn(const char *key) {
    const char *v = cfg->Get(key);
    return v && strcmp(v, "1") == 0;
}

void Config::ReadFile(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw Exception("Config", "Config file not found");
    FILE *fp = fopen(path.c_str(), "r");
    if (!fp) throw Exception("Config", "Cannot open config file");
    // Lines longer than the buffer are handled piece by piece, each piece
    // as a line of its own.
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), fp)) ParseLine(buffer);
    fclose(fp);
}

void Config::ParseLine(const std::string &line) {
    if (line.empty() || line[0] == '#') return;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    Utils::Trim(key, kWhitespace);
    Utils::Trim(value, kWhitespace);
    Add(key, value);
}

void Config::Add(const std::string &key, const std::string &value) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back({key, value});
}

const char *Config::Get(const char *key) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const ConfigItem &item : items_)
            if (item.key == key) return item.value.c_str();
    }
    if (kOptionalKeys.count(key)) return nullptr;
    throw Exception("Required configuration value not defined", key);
}

void Config::CheckRequiredValues() {
    for (const char *key : kRequiredFileKeys) Get(key);
}

void Config::CheckDBRequiredValues() {
    for (const char *key : kRequiredDBKeys) Get(key);
}

// Appends (column name, value) of every column of the first row.
void Config::AppendRows(MySQL_DB &connection, const char *query) {
    std::unique_ptr<MySQL_Result> res(connection.Query("%s", query));
    if (!res) return;
    unsigned int nfields = res->NumFields();
    MYSQL_FIELD *fields = res->FetchFields();
    char **row = res->FetchRow();
    if (!row) return;
    unsigned long *lengths = res->FetchLengths();
    for (unsigned int i = 0; i < nfields; ++i) {
        // A NULL preference is stored as an empty value.
        std::string value = row[i] ? std::string(row[i], lengths[i]) : std::string();
        items_.push_back({fields[i].name, value});
    }
}

void Config::ReadDBConfig() {
    std::lock_guard<std::mutex> lock(mutex_);
    MySQL_DB &conn = *db;

    AppendRows(conn, SelectFirstRow(kWebmailPreferences, "vq60_prefs").c_str());
    AppendRows(conn, SelectFirstRow(kServerPreferences, "vq60_krv_prefs").c_str());

    bool hasStorageNode = false, hasSalt = false, hasSAliase = false, hasSpaceAdd = false;
    {
        std::unique_ptr<MySQL_Result> res(conn.Query("SHOW FIELDS FROM `vq60_users`"));
        while (char **row = res ? res->FetchRow() : nullptr) {
            if (!row[0]) continue;
            std::string name = row[0];
            hasStorageNode |= name == "storage_node";
            hasSalt |= name == "passwort_salt";
            hasSAliase |= name == "saliase";
            hasSpaceAdd |= name == "mailspace_add";
        }
    }
    items_.push_back({"enable_lodestore", hasStorageNode ? "1" : "0"});
    items_.push_back({"salted_passwords", hasSalt ? "1" : "0"});
    items_.push_back({"user_alias_domains", hasSAliase ? "1" : "0"});
    items_.push_back({"user_space_add", hasSpaceAdd ? "1" : "0"});

    bool hasAPConfig = false, hasMDStatus = false, hasBlobState = false, hasSendStats = false;
    {
        std::unique_ptr<MySQL_Result> res(conn.Query("SHOW TABLES"));
        while (char **row = res ? res->FetchRow() : nullptr) {
            if (!row[0]) continue;
            std::string name = row[0];
            hasAPConfig |= name == "vq60_abuse_points_config";
            hasMDStatus |= name == "vq60_maildeliverystatus";
            hasBlobState |= name == "vq60_blobstate";
            hasSendStats |= name == "vq60_sendstats";
            if (hasAPConfig && hasMDStatus && hasBlobState && hasSendStats) break;
        }
    }

    bool abusePoints = false;
    if (hasAPConfig) {
        std::unique_ptr<MySQL_Result> res(conn.Query("SHOW FIELDS FROM `vq60_abuse_points_config`"));
        while (char **row = res ? res->FetchRow() : nullptr)
            if (row[0] && strcmp(row[0], "prefs") == 0) abusePoints = true;
    }

    if (hasBlobState) AppendRows(conn, SelectFirstRow(kBlobPreferences, "vq60_prefs").c_str());

    items_.push_back({"enable_ap", abusePoints ? "1" : "0"});
    items_.push_back({"enable_mdstatus", hasMDStatus ? "1" : "0"});
    items_.push_back({"enable_blobstorage", hasBlobState ? "1" : "0"});
    items_.push_back({"enable_sendstats", hasSendStats ? "1" : "0"});
}

bool Config::IsSecretKey(const std::string &key) {
    // mysql_pass, outbound_smtp_relay_pass, control_secret, apns_privatekey,
    // auth_token and the like; not salted_passwords, which is a switch.
    static const char *const kEndings[] = {"pass", "password", "passwd", "secret",
                                           "privatekey", "private_key", "token"};
    std::string lower;
    for (char c : key) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (const char *ending : kEndings) {
        size_t n = strlen(ending);
        if (lower.size() >= n && lower.compare(lower.size() - n, n, ending) == 0) return true;
    }
    return false;
}

void Config::Dump() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const ConfigItem &item : items_) {
        const char *value = item.value.c_str();
        if (IsSecretKey(item.key) && !item.value.empty()) value = "********";
        my_printf("`%s` = `%s`\n", item.key.c_str(), value);
    }
}

}  // namespace Core

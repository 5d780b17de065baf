// Core::Config: the configuration file, the database preferences and the
// derived feature keys.
#include "config.h"

#include <sys/stat.h>

#include <iterator>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "config_preferences.h"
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
    "listen_max_use", "listen_max_idle", "prefs_refresh_interval",
    "outbound_smtp_relay_ca_file", "http_timeout", "queue_data_timeout",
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

// "`a`,`b`,...": the columns of a row, a missing one failing the statement
// instead of passing unnoticed.
std::string ColumnList(const std::vector<const char *> &columns) {
    std::string list;
    for (const char *column : columns) list += std::string(list.empty() ? "`" : ",`") + column + "`";
    return list;
}

// The digest of a row's columns: MD5 over the values with a separator, a
// NULL as an empty value.
std::string RowDigest(const std::vector<const char *> &columns) {
    std::string expression = "MD5(CONCAT_WS(0x1f";
    for (const char *column : columns) expression += std::string(",IFNULL(`") + column + "`,'')";
    return expression + "))";
}

std::vector<const char *> WebmailColumns(bool blobStorage) {
    std::vector<const char *> columns(std::begin(kWebmailPreferences), std::end(kWebmailPreferences));
    if (blobStorage) columns.insert(columns.end(), std::begin(kBlobPreferences), std::end(kBlobPreferences));
    return columns;
}

std::vector<const char *> ServerColumns() {
    return {std::begin(kServerPreferences), std::end(kServerPreferences)};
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
            if (!item.replaced && item.key == key) return item.value.c_str();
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

namespace {

// The optional tables and columns that switch features on, and the key each
// one sets.  A column counts where its table has it under exactly that name.
struct SchemaFeature {
    const char *key, *table, *column;  // column null: the table itself
};
const SchemaFeature kUserColumnFeatures[] = {
    {"enable_lodestore", "vq60_users", "storage_node"},
    {"salted_passwords", "vq60_users", "passwort_salt"},
    {"user_alias_domains", "vq60_users", "saliase"},
    {"user_space_add", "vq60_users", "mailspace_add"},
};
const SchemaFeature kTableFeatures[] = {
    {"enable_ap", "vq60_abuse_points_config", "prefs"},
    {"enable_mdstatus", "vq60_maildeliverystatus", nullptr},
    {"enable_blobstorage", "vq60_blobstate", nullptr},
    {"enable_sendstats", "vq60_sendstats", nullptr},
};
constexpr const char *kUserTable = "vq60_users";

struct SchemaFacts {
    std::set<std::string> tables, columns;  // columns as "table.column"
    bool Has(const SchemaFeature &f) const {
        return f.column ? columns.count(std::string(f.table) + "." + f.column) > 0 : tables.count(f.table) > 0;
    }
};

std::string QuotedList(const std::set<std::string> &names) {
    std::string list;
    for (const std::string &name : names) list += (list.empty() ? "'" : ",'") + name + "'";
    return list;
}

// The tables and feature columns of the schema, in one statement: the
// columns looked up table by table (the server opens only those tables'
// definitions), the tables by name from the schema's directory.
SchemaFacts ReadSchemaFacts(MySQL_DB &conn, const std::string &schema) {
    std::map<std::string, std::set<std::string>> columnsByTable;
    std::set<std::string> tables = {kUserTable};
    for (const auto *list : {&kUserColumnFeatures, &kTableFeatures})
        for (const SchemaFeature &f : *list) {
            tables.insert(f.table);
            if (f.column) columnsByTable[f.table].insert(f.column);
        }
    const std::string inSchema = "TABLE_SCHEMA='" + conn.Escape(schema) + "'";
    std::string query;
    for (const auto &[table, columns] : columnsByTable)
        query += "SELECT TABLE_NAME,COLUMN_NAME FROM information_schema.COLUMNS WHERE " + inSchema +
                 " AND TABLE_NAME='" + table + "' AND COLUMN_NAME IN (" + QuotedList(columns) + ") UNION ALL ";
    query += "SELECT TABLE_NAME,NULL FROM information_schema.TABLES WHERE " + inSchema + " AND TABLE_NAME IN (" +
             QuotedList(tables) + ")";

    SchemaFacts facts;
    std::unique_ptr<MySQL_Result> res(conn.Query("%s", query.c_str()));
    while (char **row = res ? res->FetchRow() : nullptr) {
        if (!row[0]) continue;
        if (row[1])
            facts.columns.insert(std::string(row[0]) + "." + row[1]);
        else
            facts.tables.insert(row[0]);
    }
    // As reading the user table's columns always did, a schema without it
    // stops the start with the database's words.
    if (!facts.tables.count(kUserTable))
        throw Exception("MySQL", ("Table '" + schema + "." + kUserTable + "' doesn't exist").c_str());
    return facts;
}

// (column name, value) for each column of the first row of `table`, in
// column order, and the row's digest (empty when the table has no row).
std::vector<ConfigItem> ReadPreferenceRow(MySQL_DB &conn, const std::vector<const char *> &columns,
                                          const char *table, std::string &digest) {
    std::vector<ConfigItem> items;
    std::unique_ptr<MySQL_Result> res(conn.Query("SELECT %s,%s FROM `%s` LIMIT 1", ColumnList(columns).c_str(),
                                                 RowDigest(columns).c_str(), table));
    char **row = res ? res->FetchRow() : nullptr;
    if (!row) return items;
    const unsigned int nfields = res->NumFields() - 1;  // the digest last
    MYSQL_FIELD *fields = res->FetchFields();
    unsigned long *lengths = res->FetchLengths();
    for (unsigned int i = 0; i < nfields; ++i)
        items.push_back({fields[i].name, row[i] ? std::string(row[i], lengths[i]) : std::string()});
    if (row[nfields]) digest = row[nfields];
    return items;
}

}  // namespace

// Two plain statements, which cost the server less than one that joins
// the two rows.
PreferenceRows ReadPreferenceRows(MySQL_DB &conn, bool blobStorage) {
    PreferenceRows rows;
    std::string webmailDigest, serverDigest;
    rows.webmail = ReadPreferenceRow(conn, WebmailColumns(blobStorage), "vq60_prefs", webmailDigest);
    rows.server = ReadPreferenceRow(conn, ServerColumns(), "vq60_krv_prefs", serverDigest);
    // The blob storage settings come last in the webmail's row.
    if (blobStorage && rows.webmail.size() >= std::size(kBlobPreferences)) {
        rows.blob.assign(rows.webmail.end() - static_cast<long>(std::size(kBlobPreferences)), rows.webmail.end());
        rows.webmail.resize(rows.webmail.size() - std::size(kBlobPreferences));
    }
    rows.digest = webmailDigest + ":" + serverDigest;
    return rows;
}

std::string ReadPreferencesDigest(MySQL_DB &conn, bool blobStorage) {
    std::unique_ptr<MySQL_Result> res(
        conn.Query("SELECT (SELECT %s FROM `vq60_prefs` LIMIT 1),(SELECT %s FROM `vq60_krv_prefs` LIMIT 1)",
                   RowDigest(WebmailColumns(blobStorage)).c_str(), RowDigest(ServerColumns()).c_str()));
    char **row = res ? res->FetchRow() : nullptr;
    if (!row) return ":";
    return std::string(row[0] ? row[0] : "") + ":" + (row[1] ? row[1] : "");
}

void Config::ReadDBConfig() {
    std::lock_guard<std::mutex> lock(mutex_);
    MySQL_DB &conn = *db;
    std::string schema;
    for (const ConfigItem &item : items_)
        if (item.key == "mysql_db") {
            schema = item.value;
            break;
        }
    const SchemaFacts facts = ReadSchemaFacts(conn, schema);
    blobStorage_ = facts.tables.count("vq60_blobstate") > 0;
    PreferenceRows rows = ReadPreferenceRows(conn, blobStorage_);
    preferencesRead_ = true;
    preferencesDigest_ = rows.digest;
    preferencesReadAt_ = std::chrono::steady_clock::now();

    // The blob storage settings are listed after the user table's switches.
    dbBegin_ = items_.size();
    items_.insert(items_.end(), rows.webmail.begin(), rows.webmail.end());
    items_.insert(items_.end(), rows.server.begin(), rows.server.end());
    for (const SchemaFeature &f : kUserColumnFeatures) items_.push_back({f.key, facts.Has(f) ? "1" : "0"});
    items_.insert(items_.end(), rows.blob.begin(), rows.blob.end());
    for (const SchemaFeature &f : kTableFeatures) items_.push_back({f.key, facts.Has(f) ? "1" : "0"});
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
        if (item.replaced) continue;
        const char *value = item.value.c_str();
        if (IsSecretKey(item.key) && !item.value.empty()) value = "********";
        my_printf("`%s` = `%s`\n", item.key.c_str(), value);
    }
}

}  // namespace Core

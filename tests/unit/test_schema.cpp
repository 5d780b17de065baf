// The test database: every table and column the server relies on exists,
// the seed holds a working salted login, the server's database account
// reaches it by socket and by TCP, the column types keep the server's
// values intact, and the optional columns and tables can be removed to
// switch their features off.
#include <gtest/gtest.h>
#include <mysql.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "testdb.h"

using krvtest::TestDatabase;

namespace {

// One entry per table in the list below; Missing splits the column names on commas and skips empty
// names.
struct TableColumns {
    const char *table;
    const char *columns;  // comma-separated; "*": only the table matters
};

// The columns the server reads or writes, table by table.
const TableColumns kSchema[] = {
    {"vq60_users",
     "id,email,passwort,passwort_salt,locked,gesperrt,gruppe,mailspace_used,mailspace_add,"
     "storage_node,saliase,mailbox_generation,mailbox_structure_generation,lastlogin,last_pop3,"
     "last_imap,last_smtp,today_sent,today_key,sent_mails,mta_sentmails,traffic_up,traffic_down,"
     "traffic_add"},
    {"vq60_gruppen",
     "id,storage,smtp,pop3,imap,share,webdisk,traffic,wd_open_kbs,anlagen,send_limit,"
     "send_limit_count,send_limit_time,max_recps,signatur,saliase,abuseprotect"},
    {"vq60_groupoptions", "gruppe,module,key,value"},
    {"vq60_userprefs", "userid,key,value"},
    {"vq60_aliase", "user,email,type"},
    {"vq60_domains", "domain"},
    {"vq60_workgroups", "id,email"},
    {"vq60_prefs",
     "datafolder,storein,domains,vqmta_host,structstorage,selffolder,blocked,"
     "blobstorage_provider,blobstorage_provider_webdisk,blobstorage_compress,"
     "blobstorage_webdisk_compress"},
    {"vq60_mails",
     "id,userid,folder,betreff,von,an,cc,body,datum,trashstamp,priority,fetched,msg_id,virnam,"
     "trained,refs,flags,size,blobstorage"},
    {"vq60_attachments", "mailid,userid"},
    {"vq60_folders", "id,userid,titel,parent,subscribed,intelligent,intelligent_link"},
    {"vq60_folder_conditions", "folder,field,op,val"},
    {"vq60_diskfolders", "id,parent,titel"},
    {"vq60_diskfiles", "id,user,ordner,dateiname,size,contenttype,blobstorage"},
    {"vq60_sendstats", "sendstatid,userid,recipients,time"},
    {"vq60_maildeliverystatus", "deliverystatusid,status,delivered_to,updated"},
    {"vq60_abuse_points", "userid,date,type,points,comment"},
    {"vq60_abuse_points_config", "type,points,prefs"},
    {"vq60_storage_nodes", "nodeid,hostname,port,auth_token"},
    {"vq60_blobstate", "*"},
    {"vq60_krv_prefs",
     "pop3greeting,imapgreeting,loglevel,altpop3,minpop3,minimap,smtpgreeting,"
     "smtp_greeting_delay,grey_interval,grey_wait_time,grey_good_time,grey_enabled,"
     "smtp_auth_enabled,pop3_timeout,imap_timeout,smtp_timeout,queue_interval,queue_lifetime,"
     "queue_retry,smtp_error_delay,smtp_error_softlimit,smtp_error_hardlimit,php_path,"
     "outbound_target,outbound_sendmail_path,outbound_smtp_relay_host,outbound_smtp_relay_port,"
     "smtp_recipient_limit,smtp_size_limit,imap_idle_poll,queue_timeout,smtp_reversedns,"
     "outbound_add_signature,outbound_signature_sep,imap_folder_sent,imap_folder_spam,"
     "imap_folder_drafts,imap_folder_trash,outbound_smtp_relay_auth,outbound_smtp_relay_user,"
     "outbound_smtp_relay_pass,ftpgreeting,ftp_timeout,inbound_reuse_process,failban_time,"
     "failban_bantime,failban_types,failban_attempts,random_queue_id,received_header_no_expose,"
     "imap_idle_mysqlclose,queue_mysqlclose,imap_mysqlclose,imap_intelligentfolders,"
     "smtp_check_helo,inbound_headers,outbound_headers,spf_enable,spf_disable_greylisting,"
     "spf_reject_mails,spf_inject_header,queue_threads,queue_maxthreads,pop3_folders,"
     "user_chosepop3folders,outbound_smtp_usetls,imap_autoexpunge,imap_limit,"
     "user_choseimaplimit,smtp_hop_limit,smtp_auth_no_received,ssl_cipher_list,"
     "imap_uids_initialized,apns_enable,apns_host,apns_port,apns_certificate,apns_privatekey,"
     "control_addr,smtp_reject_noreversedns,outbound_smtp_usedane,outbound_smtp_usednssec,"
     "control_port,control_secret"},
    {"vq60_krv_queue",
     "id,active,deleted,type,date,size,from,to,to_domain,attempts,last_attempt,last_status,"
     "last_status_info,last_status_code,last_diagnostic_code,smtp_user,velquist_user,"
     "deliverystatusid"},
    {"vq60_krv_imapuid", "imapuid,mailid"},
    {"vq60_krv_greylist", "id,ip,ip6,time,confirmed"},
    {"vq60_krv_failban", "id,ip,ip6,type,entry_date,last_update,banned_until,attempts"},
    {"vq60_krv_smtpstats", "statid,userid,recipients,time"},
    {"vq60_krv_stats", "date,component,connections,in,out"},
    {"vq60_krv_logs", "iComponent,iSeverity,iDate,szEntry"},
    {"vq60_krv_mods", "filename,name,title,version,author,author_website,update_url,active"},
    {"vq60_krv_apns_subscription", "subscriptionid,userid,account_id,device_token,subtopic"},
    {"vq60_krv_apns_subscription_folder", "folderid,subscriptionid"},
    {"vq60_krv_subnets", "ip,mask,classification"},
    {"vq60_krv_dnsbl", "host,classification,type,pos"},
    {"vq60_krv_milters", "milterid,title,hostname,port,flags,default_action,pos"},
    {"vq60_krv_deliveryrules",
     "deliveryruleid,mail_type,rule_subject,rule,target,target_param,flags,pos"},
    {"vq60_krv_eventqueue", "userid,type,param1,param2"},
    {"vq60_krv_imapcache",
     "mailid,userid,version,size,body_offset,body_size,body_lines,header,envelope,body,bodystructure"},
    {"vq60_krv_imapcache_node",
     "userid,mailid,version,size,body_offset,body_size,body_lines,header,envelope,body,bodystructure"},
};

// Fixture sharing one TestDatabase across every SchemaTest test: created before the first and
// deleted after the last, so rows one test writes stay visible to the tests after it.
class SchemaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { db = new TestDatabase("schema"); }
    static void TearDownTestSuite() {
        delete db;
        db = nullptr;
    }
    static TestDatabase *db;
};
TestDatabase *SchemaTest::db = nullptr;

// "" when every listed table (or table.column) exists, else the missing ones.
std::string Missing(const TestDatabase &db, bool columns) {
    // Builds one literal row per expected table or table.column, joined with UNION ALL; with
    // columns false each table yields a single row whose column is the empty string.
    std::string expected;
    for (const TableColumns &t : kSchema) {
        std::string list = columns ? t.columns : "";
        size_t pos = 0;
        // The do-while runs at least once, so an empty list still yields one pass; for "a,b" the
        // passes take "a" (end 1, pos 2) and "b" (npos clamped to 3, pos 4), and stop once pos
        // passes the size.
        do {
            size_t end = std::min(list.find(',', pos), list.size());
            std::string column = list.substr(pos, end - pos);
            pos = end + 1;
            // Empty names and the "*" marker add no column row, so vq60_blobstate is checked only
            // as a table.
            if (columns && (column.empty() || column == "*")) continue;
            expected += std::string(expected.empty() ? "" : " UNION ALL ") + "SELECT '" + t.table +
                        "' AS t, '" + column + "' AS c";
        } while (pos <= list.size());
    }
    // NULLIF turns the empty column into NULL, which CONCAT_WS skips, so a missing table reads
    // "vq60_x" and a missing column "vq60_x.col"; GROUP_CONCAT joins them with commas, and IFNULL
    // turns no rows, a NULL result, into the empty string.
    std::string query = "SELECT IFNULL(GROUP_CONCAT(CONCAT_WS('.', e.t, NULLIF(e.c, ''))), '') FROM (" +
                        expected + ") e LEFT JOIN information_schema.";
    query += columns ? "columns i ON i.column_name = e.c AND " : "tables i ON ";
    // The LEFT JOIN keeps every expected row, and the IS NULL filter leaves only those with no
    // match in the current database.
    query += "i.table_schema = DATABASE() AND i.table_name = e.t WHERE i.table_name IS NULL";
    // The group_concat limit is raised first in the same call, since a long list of missing names
    // could otherwise be cut short.
    return db.Scalar("SET SESSION group_concat_max_len = 65536; " + query);
}

// Both checks run; a missing table also appears in the column report, once per listed column.
TEST_F(SchemaTest, EveryTableAndColumnExists) {
    EXPECT_EQ(Missing(*db, false), "");
    EXPECT_EQ(Missing(*db, true), "");
}

TEST_F(SchemaTest, SeedHasOnePreferenceRowEachWithRequiredValues) {
    // Exactly one row each, so the cross join below counts 1 only when that single pair of rows
    // meets every condition.
    EXPECT_EQ(db->Scalar("SELECT COUNT(*) FROM vq60_prefs"), "1");
    EXPECT_EQ(db->Scalar("SELECT COUNT(*) FROM vq60_krv_prefs"), "1");
    // The keys the server refuses to start without must not be empty.
    EXPECT_EQ(db->Scalar("SELECT COUNT(*) FROM vq60_prefs, vq60_krv_prefs WHERE datafolder <> '' "
                         "AND selffolder <> '' AND storein <> '' AND pop3greeting <> '' "
                         "AND imapgreeting <> '' AND loglevel > 0"),
              "1");
    // The domains preference and the domain table both hold example.test.
    EXPECT_EQ(db->Scalar("SELECT domains FROM vq60_prefs"), "example.test");
    EXPECT_EQ(db->Scalar("SELECT domain FROM vq60_domains"), "example.test");
}

TEST_F(SchemaTest, SeededUserLogsInWithSaltedPassword) {
    // The stored password is MD5 of the hex MD5 of the plain password followed by the user's salt;
    // the user and group must also be unlocked, enabled for POP3, IMAP and SMTP, and have storage
    // above zero.
    const std::string login =
        "SELECT COUNT(*) FROM vq60_users u JOIN vq60_gruppen g ON g.id = u.gruppe "
        "WHERE u.email = 'user@example.test' AND u.locked = 'no' AND u.gesperrt = 'no' "
        "AND g.pop3 = 'yes' AND g.imap = 'yes' AND g.smtp = 'yes' AND g.storage > 0 "
        "AND u.passwort = MD5(CONCAT(MD5('%s'), u.passwort_salt))";
    // Puts the password in place of the first %s; only fixed literals are passed here.
    auto with = [&](const std::string &password) {
        std::string q = login;
        return q.replace(q.find("%s"), 2, password);
    };
    EXPECT_EQ(db->Scalar(with("secret")), "1");
    // A different case gives a different digest, so the login is case-sensitive.
    EXPECT_EQ(db->Scalar(with("Secret")), "0");
    EXPECT_EQ(db->Scalar("SELECT passwort_salt FROM vq60_users WHERE id = 1"), "xyzsalt");
    // The salt must matter: the unsalted digest is not what is stored.
    EXPECT_EQ(db->Scalar("SELECT passwort = MD5('secret') FROM vq60_users WHERE id = 1"), "0");
}

// The server's account connects by socket ('korvane'@'localhost') and by
// TCP ('korvane'@'127.0.0.1'); both need the grant.
TEST_F(SchemaTest, ServerAccountConnectsBySocketAndTcp) {
    struct Way {
        const char *label, *host, *socket;
        unsigned port;
    };
    // Port 0 and a null socket path leave the client's defaults for the transport not in use.
    const Way ways[] = {{"socket", "localhost", db->socket.c_str(), 0},
                        {"tcp", "127.0.0.1", nullptr, static_cast<unsigned>(db->port)}};
    for (const Way &w : ways) {
        MYSQL *m = mysql_init(nullptr);
        ASSERT_NE(m, nullptr);
        // Forcing the protocol makes each pass use its own transport, so a grant for only one host
        // makes the other pass fail.
        unsigned protocol = w.socket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
        mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
        bool ok = mysql_real_connect(m, w.host, db->user.c_str(), db->password.c_str(),
                                     db->name.c_str(), w.port, w.socket, 0) != nullptr;
        EXPECT_TRUE(ok) << w.label << ": " << mysql_error(m);
        if (ok) {
            EXPECT_EQ(mysql_query(m, "SELECT COUNT(*) FROM vq60_users"), 0) << w.label;
            // A null row is passed on as nullptr, which EXPECT_STREQ reports as a mismatch against
            // "1".
            if (MYSQL_RES *res = mysql_store_result(m)) {
                MYSQL_ROW row = mysql_fetch_row(res);
                EXPECT_STREQ(row ? row[0] : nullptr, "1") << w.label;
                mysql_free_result(res);
            }
        }
        // Runs for failed connections too, releasing what mysql_init allocated.
        mysql_close(m);
    }
}

TEST_F(SchemaTest, ColumnTypesKeepServerValues) {
    // Message sources are bytes: every byte value survives.
    std::string hex;
    // All 256 byte values as uppercase hex, 512 characters, the same form HEX() returns, so the
    // strings compare directly.
    for (int i = 0; i < 256; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02X", i);
        hex += b;
    }
    // X'...' inserts the raw bytes; a column that converted character sets would change some of
    // them.
    db->Exec("INSERT INTO vq60_mails (id, userid, body) VALUES (9001, 1, X'" + hex + "')");
    EXPECT_EQ(db->Scalar("SELECT HEX(body) FROM vq60_mails WHERE id = 9001"), hex);

    // IPv4 addresses in database form span the signed 32-bit range.
    db->Exec("INSERT INTO vq60_krv_failban (ip, ip6, type) VALUES (-2147483648, '', 1), "
             "(2147483647, '', 1), (0, '01000000000000000000000000000000', 2)");
    // Each comparison is 0 or 1, so the sum is 3 only when both ends of the signed 32-bit range
    // and the 32-character ip6 value came back as stored.
    EXPECT_EQ(db->Scalar("SELECT SUM(ip = -2147483648) + SUM(ip = 2147483647) + "
                         "SUM(LENGTH(ip6) = 32) FROM vq60_krv_failban"),
              "3");

    // Daily statistics: one row per date and component, 64-bit counters.
    const std::string addSession =
        "INSERT INTO vq60_krv_stats (`date`, component, connections, `in`, `out`) "
        "VALUES (CURDATE(), 2, 1, 5000000000, 7) ON DUPLICATE KEY UPDATE "
        "connections = connections + 1, `in` = `in` + VALUES(`in`), `out` = `out` + VALUES(`out`)";
    // The first run inserts 1 connection, 5000000000 in and 7 out; the second hits the duplicate
    // key and adds, giving 2, 10000000000 and 14 in one row. 5000000000 already exceeds the
    // 4294967295 an unsigned 32-bit column holds.
    db->Exec(addSession);
    db->Exec(addSession);
    EXPECT_EQ(db->Scalar("SELECT CONCAT(COUNT(*), '/', SUM(connections), '/', SUM(`in`), '/', "
                         "SUM(`out`)) FROM vq60_krv_stats"),
              "1/2/10000000000/14");

    // Queue ids: explicit (random) ids are accepted, later rows continue
    // after the highest one.
    db->Exec("INSERT INTO vq60_krv_queue (id, `from`, `to`) VALUES (123456789, 'a@b.test', "
             "'c@d.test')");
    // This row takes its id from auto-increment, which continues after the explicit 123456789, so
    // MAX(id) is 123456790.
    db->Exec("INSERT INTO vq60_krv_queue (`from`, `to`) VALUES ('a@b.test', 'e@f.test')");
    EXPECT_EQ(db->Scalar("SELECT MAX(id) FROM vq60_krv_queue"), "123456790");

    // UID index: explicit uids from the first-time build, then new ones.
    db->Exec("INSERT INTO vq60_krv_imapuid (imapuid, mailid) VALUES (40, 40)");
    // No uid given: the auto-increment value after 40 is 41.
    db->Exec("INSERT INTO vq60_krv_imapuid (mailid) VALUES (41)");
    EXPECT_EQ(db->Scalar("SELECT imapuid FROM vq60_krv_imapuid WHERE mailid = 41"), "41");
}

TEST_F(SchemaTest, HelperReportsErrorsAndEmptyResults) {
    try {
        // Exec must throw std::runtime_error whose message names the offending column.
        db->Exec("SELECT no_such_column FROM vq60_users");
        ADD_FAILURE() << "Exec did not throw";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("no_such_column"), std::string::npos) << e.what();
    }
    // No rows gives the empty string, not an error.
    EXPECT_EQ(db->Scalar("SELECT id FROM vq60_users WHERE id = -1"), "");
    // The SQL escapes \t and \n arrive as a real tab and newline, and only the first column of the
    // row is returned, so the 2 is absent.
    EXPECT_EQ(db->Scalar("SELECT 'a\\tb\\nc', 2"), "a\tb\nc");
}

// Removing the optional parts must work on a seeded database, so that
// tests can run the server with each feature switched off.
TEST(SchemaOptional, OptionalColumnsAndTablesCanBeDropped) {
    // A separate database, so the drops below leave the suite's shared one intact.
    TestDatabase db("schema_optional");
    const char *const columns[] = {"passwort_salt", "saliase", "mailspace_add", "storage_node"};
    for (const char *c : columns) {
        db.Exec(std::string("ALTER TABLE vq60_users DROP COLUMN `") + c + "`");
        EXPECT_EQ(db.Scalar(std::string("SELECT COUNT(*) FROM information_schema.columns WHERE "
                                        "table_schema = DATABASE() AND table_name = 'vq60_users' "
                                        "AND column_name = '") +
                            c + "'"),
                  "0")
            << c;
    }
    // prefs is dropped alone first, which must succeed on the seeded table before the whole table
    // is dropped below.
    db.Exec("ALTER TABLE vq60_abuse_points_config DROP COLUMN prefs");
    const char *const tables[] = {"vq60_abuse_points_config", "vq60_maildeliverystatus",
                                  "vq60_blobstate", "vq60_sendstats"};
    for (const char *t : tables) db.Exec(std::string("DROP TABLE `") + t + "`");
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
                        "DATABASE() AND table_name IN ('vq60_abuse_points_config', "
                        "'vq60_maildeliverystatus', 'vq60_blobstate', 'vq60_sendstats')"),
              "0");
    // An unsalted password then is the plain digest, and the user is intact.
    db.Exec("UPDATE vq60_users SET passwort = MD5('secret') WHERE id = 1");
    // With passwort_salt gone, the stored password is the plain MD5 of the password, and the
    // seeded row still answers.
    EXPECT_EQ(db.Scalar("SELECT email FROM vq60_users WHERE passwort = MD5('secret')"),
              "user@example.test");
}

}  // namespace

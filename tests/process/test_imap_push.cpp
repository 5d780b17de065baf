// XAPPLEPUSHSERVICE through real sessions: the topic from a push
// certificate made by openssl (its subject holds a UID attribute), the
// argument errors, the folders registered (INBOX when none is named, the
// named ones, case ignored), a repeated registration replacing the set,
// and a server without a push certificate.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dialog.h"
#include "harness.h"
#include "server_env.h"

using namespace krvtest;

namespace {

const char *const kTopic = "com.apple.mail.XServer.3f2a-test";

class IMAPPushTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<ServerEnv>("imap_push");
        env_->db.Exec("UPDATE vq60_krv_prefs SET apns_enable=1, loglevel=15; "
                      "INSERT INTO vq60_folders(id,userid,titel,parent) VALUES (7,1,'Lists',-1),(8,1,'Work',-1),"
                      "(9,1,'Old',8)");
    }
    // A self-signed push certificate whose subject names the topic.
    void InstallCertificate() {
        const std::string dir = env_->base.path();
        // The subject carries a UID attribute set to kTopic, which the server sends back as
        // aps-topic; ASSERT_EQ ends the test if openssl fails, so no later step runs without a
        // certificate.
        ASSERT_EQ(Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/UID=" + std::string(kTopic) +
                        "/CN=Apple Push Services: test/O=Test' -keyout '" + dir + "/push.key' -out '" + dir +
                        "/push.pem' 2>/dev/null"),
                  0);
        // Only the certificate's PEM text is stored in the preferences; a test that skips this
        // call runs with no push certificate at all.
        env_->db.Exec("UPDATE vq60_krv_prefs SET apns_certificate='" + Capture("cat '" + dir + "/push.pem'") + "'");
    }
    // Each call opens a separate session, so a later call registers through a second connection to
    // the same database.
    std::unique_ptr<Dialog> LoggedIn() {
        auto d = std::make_unique<Dialog>(std::vector<std::string>{"--imap"}, env_->base.path());
        EXPECT_EQ(d->Line(), "* OK Korvane IMAP server ready\r\n");
        EXPECT_EQ(d->Cmd("a LOGIN user@example.test secret"), "a OK LOGIN completed\r\n");
        return d;
    }
    // The registrations: "account|token|subtopic:folder,folder;..." by id.
    std::string Registrations() {
        // Each row reads userid|account|token|subtopic:folders, with folder ids sorted and 0
        // standing for INBOX; with no rows GROUP_CONCAT gives NULL, which the tests compare as
        // "NULL".
        return env_->db.Scalar(
            "SELECT GROUP_CONCAT(CONCAT(s.userid,'|',s.account_id,'|',s.device_token,'|',s.subtopic,':',"
            "(SELECT GROUP_CONCAT(folderid ORDER BY folderid) FROM vq60_krv_apns_subscription_folder f "
            " WHERE f.subscriptionid=s.subscriptionid)) ORDER BY s.subscriptionid SEPARATOR ';') "
            "FROM vq60_krv_apns_subscription s");
    }

    std::unique_ptr<ServerEnv> env_;
};

// Only this subtopic is accepted; "com.example" is refused further down.
const std::string kRest = " aps-subtopic com.apple.mobilemail";

}  // namespace

TEST_F(IMAPPushTest, RegistrationsWithTheirFolders) {
    InstallCertificate();
    auto d = LoggedIn();
    struct {
        std::string arguments, reply;
    } refused[] = {
        {"aps-version 3 aps-account-id A aps-device-token 00ff" + kRest, "x BAD Unsupported or missing aps-version\r\n"},
        {"aps-account-id A aps-device-token 00ff" + kRest, "x BAD Unsupported or missing aps-version\r\n"},
        {"aps-version 2 aps-device-token 00ff" + kRest, "x BAD Missing aps-account-id\r\n"},
        {"aps-version 2 aps-account-id A" + kRest, "x BAD Missing aps-device-token\r\n"},
        {"aps-version 2 aps-account-id A aps-device-token 0ff" + kRest, "x BAD Invalid aps-device-token\r\n"},
        {"aps-version 2 aps-account-id A aps-device-token 00fg" + kRest, "x BAD Invalid aps-device-token\r\n"},
        {"aps-version 2 aps-account-id A aps-device-token 00ff aps-subtopic com.example",
         "x BAD Unsupported or missing aps-subtopic\r\n"},
    };
    // The cases cover a version other than 1 or 2, a missing version, account or token, a token of
    // odd length ("0ff") or with a non-hex digit ("00fg"), and a wrong subtopic; none of them may
    // leave a registration behind.
    for (const auto &c : refused) EXPECT_EQ(d->Cmd("x XAPPLEPUSHSERVICE " + c.arguments), c.reply) << c.arguments;
    EXPECT_EQ(Registrations(), "NULL");

    // The reply echoes the version the client sent, so version 1 gets "1" in place of "2" below.
    const std::string topicLine = "* XAPPLEPUSHSERVICE aps-version \"2\" aps-topic \"" + std::string(kTopic) + "\"\r\n";
    // No mailboxes: INBOX.  The account id is kept as sent, quote and all.
    EXPECT_EQ(d->Cmd("b XAPPLEPUSHSERVICE aps-version 2 aps-account-id \"ac'c\\\"1\" aps-device-token 00AAff" + kRest),
              topicLine);
    EXPECT_EQ(d->Line(), "b OK XAPPLEPUSHSERVICE completed.\r\n");
    // The token keeps its case as sent, and the quoted account id is stored unescaped as ac'c"1.
    EXPECT_EQ(Registrations(), "1|ac'c\"1|00AAff|com.apple.mobilemail:0");

    // Two folders named (case ignored, a trailing "/" dropped, an unknown
    // name left out) for another device.
    EXPECT_EQ(d->Cmd("c XAPPLEPUSHSERVICE aps-version 1 aps-account-id B aps-device-token 0123" + kRest +
                     " mailboxes (lists \"Work/\" Nowhere)"),
              "* XAPPLEPUSHSERVICE aps-version \"1\" aps-topic \"" + std::string(kTopic) + "\"\r\n");
    EXPECT_EQ(d->Line(), "c OK XAPPLEPUSHSERVICE completed.\r\n");
    // With the fixture's folders, "lists" matches 7 (Lists) despite case, "Work/" matches 8, and
    // "Nowhere" is dropped, giving 7,8.
    EXPECT_EQ(Registrations(), "1|ac'c\"1|00AAff|com.apple.mobilemail:0;1|B|0123|com.apple.mobilemail:7,8");

    // The same device again replaces its set; names that match nothing
    // register INBOX.
    auto again = LoggedIn();
    // Command and argument names are matched without regard to case; token 0123 again replaces its
    // set 7,8 with 0,9, because Work/Old is folder 9 and INBOX is 0.
    EXPECT_EQ(again->Cmd("d xapplepushservice APS-VERSION 2 aps-account-id B aps-device-token 0123" + kRest +
                         " mailboxes (Work/Old INBOX)"),
              topicLine);
    EXPECT_EQ(again->Line(), "d OK XAPPLEPUSHSERVICE completed.\r\n");
    EXPECT_EQ(again->Cmd("e XAPPLEPUSHSERVICE aps-version 2 aps-account-id \"ac'c\\\"1\" aps-device-token 00AAff" +
                         kRest + " mailboxes (Nowhere)"),
              topicLine);
    EXPECT_EQ(again->Line(), "e OK XAPPLEPUSHSERVICE completed.\r\n");
    // Both registrations keep their ids and order, and each folder list comes only from its latest
    // command.
    EXPECT_EQ(Registrations(), "1|ac'c\"1|00AAff|com.apple.mobilemail:0;1|B|0123|com.apple.mobilemail:0,9");
}

// No certificate is installed here.
TEST_F(IMAPPushTest, WithoutAPushCertificateTheCommandIsRefused) {
    auto d = LoggedIn();
    EXPECT_EQ(d->Cmd("b XAPPLEPUSHSERVICE aps-version 2 aps-account-id A aps-device-token 00ff" + kRest),
              "b BAD Internal configuration error\r\n");
    // The refusal leaves the session usable.
    EXPECT_EQ(d->Cmd("c NOOP"), "c OK NOOP completed\r\n");
    EXPECT_EQ(Registrations(), "NULL");
    // The parse failure is logged exactly once and registers nothing.
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE szEntry LIKE "
                              "'%Failed to extract CN from APNS certificate: Failed to parse PEM data'"),
              "1");
}

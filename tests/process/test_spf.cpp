// Sender policy checks against a real resolver: a private unbound serving
// the policy records of spftest.test (tests/support/dns_server.sh).  The
// checks run in krv_spf_check, and the SMTP sessions in the server itself,
// each in a mount namespace whose /etc/resolv.conf points at that resolver.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "dialog.h"
#include "harness.h"
#include "mount_namespace.h"
#include "private_resolver.h"
#include "server_env.h"

using namespace krvtest;

namespace {

const std::string kDriver = KRV_BINARY_DIR "/tests/krv_spf_check";

class SPFTest : public ::testing::Test {
protected:
    // A resolver address of this run's own (127.0.7.100 to .249; the
    // policy records use the addresses below 100 for peers).
    static void SetUpTestSuite() { resolver_ = new PrivateResolver("127.0.7.", 100, 150); }
    static void TearDownTestSuite() {
        delete resolver_;
        resolver_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(resolver_->Started()) << resolver_->StartLog(); }

    static std::string ResolvConf() { return resolver_->ResolvConf(); }

    // Runs the check in a namespace with the private resolver.
    static std::string Check(const std::string &ip, const std::string &domain, const std::string &sender) {
        return Capture("unshare --mount sh -c \"mount --bind '" + ResolvConf() + "' /etc/resolv.conf && exec '" +
                       kDriver + "' '" + ip + "' '" + domain + "' '" + sender + "'\" 2>&1");
    }

    static PrivateResolver *resolver_;
};

PrivateResolver *SPFTest::resolver_ = nullptr;

struct Case {
    const char *ip, *domain, *sender, *expected;
};

TEST_F(SPFTest, MechanismsModifiersAndLimits) {
    const std::string name63 = std::string(44, 'x') + ".wild.spftest.test.";
    const std::string name64 = "y" + name63;
    ASSERT_EQ(63u, name63.size());
    const Case cases[] = {
        // Qualifiers, and records that decide nothing.
        {"127.0.7.1", "pass.spftest.test.", "u@pass.spftest.test", "Pass\n"},
        {"127.0.7.1", "neutral.spftest.test.", "u@neutral.spftest.test", "Neutral\n"},
        {"127.0.7.1", "softfail.spftest.test.", "u@softfail.spftest.test", "SoftFail\n"},
        {"127.0.7.1", "fail.spftest.test.", "u@fail.spftest.test", "Fail\n"},
        {"127.0.7.1", "nomatch.spftest.test.", "u@nomatch.spftest.test", "Neutral\n"},
        {"127.0.7.1", "bare.spftest.test.", "u@bare.spftest.test", "None\n"},
        {"127.0.7.1", "norecord.spftest.test.", "u@norecord.spftest.test", "None\n"},
        {"127.0.7.5", "other.spftest.test.", "u@other.spftest.test", "Pass\n"},
        // Domain checks: the null sender, no final dot, 63 and 64 characters.
        {"127.0.7.1", "", "", "None\n"},
        {"127.0.7.1", "pass.spftest.test", "u@pass.spftest.test", "None\n"},
        {"127.0.7.1", name63.c_str(), "u@x", "Pass\n"},
        {"127.0.7.1", name64.c_str(), "u@x", "None\n"},
        // ip4 and ip6, with an IPv4-mapped peer; the other family never matches.
        {"127.0.7.5", "ip4.spftest.test.", "u@ip4.spftest.test", "Pass\n"},
        {"::ffff:127.0.7.5", "ip4.spftest.test.", "u@ip4.spftest.test", "Pass\n"},
        {"2001:db8::5", "ip6.spftest.test.", "u@ip6.spftest.test", "Pass\n"},
        {"2001:db9::5", "ip6.spftest.test.", "u@ip6.spftest.test", "Fail\n"},
        {"127.0.7.5", "ip6.spftest.test.", "u@ip6.spftest.test", "Fail\n"},
        // a: A or AAAA by the peer's kind; "/24" is no prefix length.
        {"127.0.7.10", "a.spftest.test.", "u@a.spftest.test", "Pass\n"},
        {"2001:db8::10", "a.spftest.test.", "u@a.spftest.test", "Pass\n"},
        {"127.0.7.12", "a.spftest.test.", "u@a.spftest.test", "Fail\n"},
        {"127.0.7.10", "anamed.spftest.test.", "u@anamed.spftest.test", "Pass\n"},
        {"127.0.7.11", "aslash.spftest.test.", "u@aslash.spftest.test", "Pass\n"},
        {"127.0.7.10", "aslash.spftest.test.", "u@aslash.spftest.test", "Fail\n"},
        // mx: any exchanger's address; SERVFAIL of the MX lookup.
        {"127.0.7.21", "mx.spftest.test.", "u@mx.spftest.test", "Pass\n"},
        {"127.0.7.22", "mx.spftest.test.", "u@mx.spftest.test", "Fail\n"},
        {"127.0.7.20", "mxnamed.spftest.test.", "u@mxnamed.spftest.test", "Pass\n"},
        {"127.0.7.20", "mxdown.spftest.test.", "u@mxdown.spftest.test", "TempError\n"},
        // ptr: a confirmed name at or below the target; evilptr.spftest.test
        // only ends with the text "ptr.spftest.test"; .32's name points elsewhere.
        {"127.0.7.30", "ptr.spftest.test.", "u@ptr.spftest.test", "Pass\n"},
        {"127.0.7.31", "ptr.spftest.test.", "u@ptr.spftest.test", "Fail\n"},
        {"127.0.7.32", "ptr.spftest.test.", "u@ptr.spftest.test", "Fail\n"},
        {"127.0.7.31", "ptrnamed.spftest.test.", "u@ptrnamed.spftest.test", "Pass\n"},
        // exists: %{ir}.%{v}.%{l}.ex.%{o}
        {"127.0.7.40", "exists.spftest.test.", "user@exists.spftest.test", "Pass\n"},
        {"127.0.7.41", "exists.spftest.test.", "user@exists.spftest.test", "Fail\n"},
        {"127.0.7.40", "exists.spftest.test.", "other@exists.spftest.test", "Fail\n"},
        // include: only a Pass matches; no record is an error, and so is a
        // loop; TempError is passed on.  The included domain never explains.
        {"127.0.7.5", "include.spftest.test.", "u@include.spftest.test", "Pass\n"},
        {"127.0.8.5", "include.spftest.test.", "u@include.spftest.test", "Fail\n"},
        {"127.0.7.5", "incnone.spftest.test.", "u@incnone.spftest.test", "PermError\n"},
        {"127.0.7.5", "incfail.spftest.test.", "u@incfail.spftest.test", "Neutral\n"},
        {"127.0.7.5", "incdown.spftest.test.", "u@incdown.spftest.test", "TempError\n"},
        {"127.0.7.5", "loop1.spftest.test.", "u@loop1.spftest.test", "PermError\n"},
        // redirect: only when no mechanism matched; its Fail is unexplained.
        {"127.0.7.5", "redirect.spftest.test.", "u@redirect.spftest.test", "Pass\n"},
        {"127.0.8.5", "redirect.spftest.test.", "u@redirect.spftest.test", "Fail\n"},
        {"127.0.8.5", "redirmatch.spftest.test.", "u@redirmatch.spftest.test", "Neutral\n"},
        // 19 counted lookups (all of them void) pass, 20 are too many.
        {"127.0.7.5", "limit19.spftest.test.", "u@limit19.spftest.test", "Pass\n"},
        {"127.0.7.5", "limit20.spftest.test.", "u@limit20.spftest.test", "PermError\n"},
        // Macro syntax errors in redirect=, exp= and include:; a broken
        // explanation text only loses the explanation.
        {"127.0.7.5", "badredir.spftest.test.", "u@badredir.spftest.test", "PermError\n"},
        {"127.0.7.5", "badexp.spftest.test.", "u@badexp.spftest.test", "PermError\n"},
        {"127.0.7.5", "badinc.spftest.test.", "u@badinc.spftest.test", "PermError\n"},
        {"127.0.7.5", "badtext.spftest.test.", "u@badtext.spftest.test", "Fail\n"},
        // The record lookup itself ends in SERVFAIL.
        {"127.0.7.5", "down.spftest.test.", "u@down.spftest.test", "TempError\n"},
        // Explanations of a top-level Fail, with every macro of the text.
        {"127.0.8.5", "ip4.spftest.test.", "someone@ip4.spftest.test",
         "Fail\nexplanation=127.0.8.5 may not send for someone@ip4.spftest.test (spftest.test, 5.8.0.127); "
         "helo=helo.client.test host=peer.client.test l=someone o=ip4.spftest.test c=127.0.8.5 "
         "r=mx.receiver.test v=in-addr esc=% %20A\n"},
        {"2001:db8::99", "explained.spftest.test.", "first-last@explained.spftest.test",
         "Fail\nexplanation=2001:db8::99 may not send for first-last@explained.spftest.test (spftest.test, "
         "2001:db8::99); helo=helo.client.test host=peer.client.test l=first.last o=explained.spftest.test "
         "c=2001:db8::99 r=mx.receiver.test v=ip6 esc=% %20A\n"},
        // A sender without local part or without "@" is postmaster's.
        {"127.0.8.5", "explained.spftest.test.", "explained.spftest.test",
         "Fail\nexplanation=127.0.8.5 may not send for postmaster@explained.spftest.test (spftest.test, "
         "5.8.0.127); helo=helo.client.test host=peer.client.test l=postmaster o=explained.spftest.test "
         "c=127.0.8.5 r=mx.receiver.test v=in-addr esc=% %20A\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.expected, Check(c.ip, c.domain, c.sender)) << c.domain << " " << c.ip;
}

// The SMTP server acting on the result: a Fail refused with the domain's
// explanation (shown as printable text only), and a Received-SPF header
// on an accepted message.
TEST_F(SPFTest, MailRefusesAFailAndDataRecordsTheResult) {
    ServerEnv env("spf");
    const std::string queue = env.base.File("queue");
    Shell("mkdir -p '" + queue + "' && cd '" + queue + "' && mkdir 0 1 2 3 4 5 6 7 8 9 A B C D E F");
    env.WriteConfig({"queue_dir=" + queue});
    env.db.Exec(
        "UPDATE vq60_krv_prefs SET smtp_error_delay=0, smtp_greeting_delay=0, smtp_reversedns=0, "
        "  spf_enable=1, spf_reject_mails=1, spf_inject_header=1");

    const std::string transcript = RunInMountNamespace({{ResolvConf(), "/etc/resolv.conf"}}, [&] {
        Dialog d({"--smtp"}, env.base.path(), "127.0.7.50");
        std::string all = d.Line();
        d.Send("EHLO client.example.test\r\n");
        d.Reply();
        for (const char *line : {"MAIL FROM:<someone@smtpfail.spftest.test>", "MAIL FROM:<someone@fail.spftest.test>",
                                 "MAIL FROM:<someone@smtppass.spftest.test>", "RCPT TO:<user@example.test>", "DATA"}) {
            d.Send(std::string(line) + "\r\n");
            all += d.Reply();
        }
        d.Send("Subject: checked\r\n\r\nbody\r\n.\r\n");
        all += d.Reply();
        all += d.Cmd("QUIT");
        return all;
    });
    EXPECT_EQ("220 mail.example.test Korvane ESMTP server ready\r\n"
              "550-5.7.1 SPF MAIL FROM check failed:\r\n"
              "550-5.7.1 The domain smtpfail.spftest.test. explains:\r\n"
              "550 5.7.1 Not?allowed:??550 forged line\r\n"
              "550 5.7.1 SPF MAIL FROM check failed\r\n"
              "250 2.1.0 Return path OK\r\n"
              "250 2.1.5 Recipient OK\r\n"
              "354 Send data (max 26214400 bytes), end with \\r\\n.\\r\\n\r\n"
              "250 2.0.0 Message enqueued for delivery\r\n"
              "221 2.0.0 mail.example.test Closing connection\r\n",
              transcript);

    const std::string id = env.db.Scalar("SELECT id FROM vq60_krv_queue");
    ASSERT_NE(id, "NULL");
    char hex[16];
    snprintf(hex, sizeof hex, "%08X", std::stoi(id));
    std::ifstream f(queue + "/" + hex[7] + "/" + hex, std::ios::binary);
    std::stringstream file;
    file << f.rdbuf();
    EXPECT_NE(file.str().find("\r\nReceived-SPF: Pass\r\n\tidentity=someone@smtppass.spftest.test; "
                              "client-ip=127.0.7.50;\r\n\thelo=client.example.test\r\nSubject: checked\r\n"),
              std::string::npos)
        << file.str();
}

}  // namespace

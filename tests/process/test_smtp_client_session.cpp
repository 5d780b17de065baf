// The outbound SMTP client session against a scripted SMTP server
// (tests/support/smtp_peer.py): how refusals and failures map to delivery
// results, what goes over the wire for a message (line ends, dot-stuffing,
// long lines, exact body), AUTH LOGIN and its transcript, STARTTLS, and
// the session pool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <dirent.h>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "core/utils.h"
#include "harness.h"
#include "mount_namespace.h"
#include "queue/queue_records.h"
#include "queue/smtp_session.h"
#include "smtp_peer.h"

using namespace krvtest;

namespace {

// Hostname put into the config as vqmta_host by UseTimeout; the server scripts expect it after
// EHLO and HELO, and an EHLO reply that names it counts as a mail loop.
const char kMyName[] = "relay.korvane.test";

// Each test gets a fresh config store, a fresh Utils and its own base folder; SetUp and TearDown
// point the globals cfg and utils at these members and clear them again.
class SMTPClientSession : public ::testing::Test {
protected:
    void SetUp() override {
        // Sessions read queue_timeout as their socket timeout; 5 seconds by default, cut to 1
        // where a case waits on a silent peer.
        UseTimeout("5");
        utils = &utils_;
    }
    void TearDown() override {
        // config_ and utils_ are destroyed with the fixture, so the globals are cleared here to
        // keep later code from reaching them.
        cfg = nullptr;
        utils = nullptr;
    }

    // A fresh store: the first of repeated keys wins.
    void UseTimeout(const char *seconds) {
        // A new store each call: since the first of repeated keys wins, adding queue_timeout again
        // to the old store would not change it.
        config_.reset(Core::MakeEmptyConfig());
        config_->Add("vqmta_host", kMyName);
        config_->Add("queue_timeout", seconds);
        config_->Add("grey_enabled", "0");
        // The global has to follow the new store, or sessions would keep reading the one reset
        // just freed.
        cfg = config_.get();
    }

    // A scripted server on `address` recording into its own folder.
    std::unique_ptr<ScriptedSMTPPeer> Peer(const std::string &address, const std::string &script,
                                           bool tls = false) {
        // peers_ numbers the folders, so every peer of a looping test records into its own folder
        // (peer1, peer2, and so on).
        const std::string record = dir_.File("peer" + std::to_string(++peers_));
        Shell("mkdir -p '" + record + "'");
        // Certificate and key are made at most once per fixture, however many TLS peers a test
        // starts.
        if (tls && !tlsMade_) {
            dir_.MakeTLSFiles();
            tlsMade_ = true;
        }
        // A peer without TLS gets empty certificate and key paths.
        return std::make_unique<ScriptedSMTPPeer>(address, record, script,
                                                  tls ? dir_.File("tls/server.cert") : "",
                                                  tls ? dir_.File("tls/server.key") : "");
    }

    // A message file with exactly these bytes.
    FILE *Message(const std::string &bytes) {
        // The caller owns the handle and closes it, here always through a unique_ptr with fclose.
        FILE *f = tmpfile();
        fwrite(bytes.data(), 1, bytes.size(), f);
        // Rewound so the session reads the message from its first byte.
        rewind(f);
        return f;
    }

    // What the server got between "DATA" and the end-of-data mark.
    static std::string Body(const std::string &received) {
        // The offset 6 used below is the length of "DATA\r\n"; the search for the end mark starts
        // there, so an earlier end mark is never matched.
        const size_t start = received.find("DATA\r\n");
        const size_t end = received.find("\r\n.\r\n", start);
        if (start == std::string::npos || end == std::string::npos) return "<no body in: " + received + ">";
        // end + 2 keeps the last line's CRLF: for "DATA\r\nhi\r\n.\r\n", start is 0 and end is 8,
        // so substr(6, 4) gives "hi\r\n".
        return received.substr(start + 6, end + 2 - (start + 6));
    }

    BaseDir dir_;
    std::unique_ptr<Core::Config> config_;
    Core::Utils utils_;
    int peers_ = 0;
    bool tlsMade_ = false;
};

// One refused session start: the script overrides single replies of the peer, and the other fields
// are what the DeliveryException must carry.
struct FailureCase {
    const char *name;
    const char *script;
    bool requireEHLO;
    const char *message;  // the exception's message starts with this
    // In these cases 3 goes with 5.x.x codes and 2 with 4.x.x ones.
    int status;
    const char *code;
    const char *diagnostic;  // "" when none is expected
};

TEST_F(SMTPClientSession, GreetingFailuresMapToResults) {
    const FailureCase cases[] = {
        {"554 greeting", R"({"greeting": "554 no service here"})", false,
         "Fatal server error (init).\r\nServer answered: \"554 no service here\"", 3, "5.0.0",
         "smtp; 554 no service here\r\n"},
        {"421 greeting", R"({"greeting": "421 busy"})", false,
         "Temporary server error (init).\r\nServer answered: \"421 busy\"", 2, "4.0.0", "smtp; 421 busy\r\n"},
        {"required EHLO refused", R"({"ehlo": "502 not implemented"})", true,
         "Server seems not to support the EHLO command.", 3, "5.0.0", "smtp; 502 not implemented\r\n"},
        {"HELO refused", R"({"ehlo": "502 no", "helo": "550 go away"})", false,
         "Server rejected our HELO hostname.", 3, "5.0.0", "smtp; 550 go away\r\n"},
        {"mail loop", R"({"ehlo": "250-relay.korvane.test\n250 SIZE 100"})", false,
         "Mail loops back to myself.", 3, "5.4.6", ""},
        {"mail loop, one-line reply", R"({"ehlo": "250 relay.korvane.test"})", false,
         "Mail loops back to myself.", 3, "5.4.6", ""},
    };
    // Every case starts a new peer on the same address; the previous peer is destroyed when the
    // loop moves on.
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = Peer("127.0.3.1", c.script);
        SMTPSession session("example.test", "127.0.3.1", peer->port());
        try {
            // Only the "required EHLO refused" case asks for EHLO; in the "HELO refused" case the
            // refused EHLO falls back to HELO, and that refusal is what gets reported.
            session.beginSession(c.requireEHLO);
            ADD_FAILURE() << "session began";
        } catch (const DeliveryException &e) {
            // find returning 0 makes this a prefix check, so only the start of the message has to
            // match.
            EXPECT_EQ(0u, e.message.find(c.message)) << e.message;
            EXPECT_EQ("127.0.3.1", e.source);
            EXPECT_EQ(c.status, e.status);
            EXPECT_EQ(c.code, e.status_code);
            EXPECT_EQ(c.diagnostic, e.diagnostic_code);
        }
    }
}

// The EHLO refusal forces HELO, which advertises no extensions, so STARTTLS is not tried even
// though useTLS is set.
TEST_F(SMTPClientSession, HELOFallbackWorksWithoutStartTLSAndSize) {
    auto peer = Peer("127.0.3.2", R"({"ehlo": "502 what?"})");
    SMTPSession session("example.test", "127.0.3.2", peer->port());
    session.useTLS = true;
    session.beginSession(false);
    session.rset();
    session.mailFrom("a@example.test", 1234);
    session.rcptTo("b@example.test");
    std::unique_ptr<FILE, decltype(&fclose)> message(Message("Subject: x\r\n\r\nhi\r\n"), &fclose);
    session.data(message.get());
    // useTLS was set, yet after the HELO fallback the connection stays in plain text.
    EXPECT_FALSE(session.tlsActive());
    session.endSession();
    const std::string received = peer->Received();
    EXPECT_NE(std::string::npos, received.find("EHLO relay.korvane.test\r\nHELO relay.korvane.test\r\n"));
    EXPECT_EQ(std::string::npos, received.find("STARTTLS"));
    EXPECT_NE(std::string::npos, received.find("MAIL FROM:<a@example.test>\r\n")) << received;
    EXPECT_EQ(std::string::npos, received.find("RSET")) << "a fresh session needs no reset";
    EXPECT_NE(std::string::npos, received.find("QUIT\r\n"));
}

// Each case refuses at a different step; the exception message trims the reply, while
// diagnostic_code keeps it exactly, trailing spaces and every line of a multi-line reply included,
// each ended by CRLF.
TEST_F(SMTPClientSession, CommandRefusalsCarryTheReply) {
    struct {
        const char *script;
        const char *message;
        int status;
        const char *code;
        const char *diagnostic;
    } cases[] = {
        {R"({"rcpt": "550 5.1.1 no such user  "})", "Server rejected recipient.\r\nServer answered: \"550 5.1.1 no such user\"",
         3, "5.0.0", "smtp; 550 5.1.1 no such user  \r\n"},
        {R"({"rcpt": "452 full"})", "Server temporarily rejected recipient.", 2, "4.0.0", "smtp; 452 full\r\n"},
        {R"({"mail": "354-what\n354 now"})", "Unexpected server response (MAIL FROM).", 2, "4.0.0",
         "smtp; 354-what\r\n354 now\r\n"},
        {R"({"data": "554 no data"})", "Server rejected DATA command.", 3, "5.0.0", "smtp; 554 no data\r\n"},
        {R"({"eod": "451 try later"})", "Server temporarily rejected message.", 2, "4.0.0",
         "smtp; 451 try later\r\n"},
        {R"({"silent": ["rcpt"]})", "Failed to read SMTP response: Socket read timeout", 2, "4.4.2", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        // A 1-second timeout keeps the case whose peer never answers RCPT short; the reset also
        // gives each case a fresh store.
        UseTimeout("1");
        auto peer = Peer("127.0.3.3", c.script);
        SMTPSession session("example.test", "127.0.3.3", peer->port());
        try {
            session.beginSession(false);
            session.mailFrom("a@example.test", 10);
            session.rcptTo("b@example.test");
            std::unique_ptr<FILE, decltype(&fclose)> message(Message("x\r\n"), &fclose);
            session.data(message.get());
            ADD_FAILURE() << "message accepted";
        } catch (const DeliveryException &e) {
            EXPECT_EQ(0u, e.message.find(c.message)) << e.message;
            EXPECT_EQ(c.status, e.status);
            EXPECT_EQ(c.code, e.status_code);
            EXPECT_EQ(c.diagnostic, e.diagnostic_code);
        }
    }
}

// Addresses holding CR, LF or NUL are refused before anything goes out: a sender with 5.1.7, a
// recipient with 5.1.3, both permanent (status 3).
TEST_F(SMTPClientSession, EnvelopeAddressesWithLineBreaksNeverGoOut) {
    auto peer = Peer("127.0.3.4", "{}");
    SMTPSession session("example.test", "127.0.3.4", peer->port());
    session.beginSession(false);
    for (const std::string &bad : {std::string("a@x.test\r\nRCPT TO:<evil@x.test>"), std::string("a@x\n"),
                                   std::string("a\0b@x.test", 10)}) {
        try {
            session.mailFrom(bad, 0);
            ADD_FAILURE() << "sender accepted";
        } catch (const DeliveryException &e) {
            EXPECT_EQ(3, e.status);
            EXPECT_EQ("5.1.7", e.status_code);
        }
        try {
            session.rcptTo(bad);
            ADD_FAILURE() << "recipient accepted";
        } catch (const DeliveryException &e) {
            EXPECT_EQ(3, e.status);
            EXPECT_EQ("5.1.3", e.status_code);
        }
    }
    // An empty sender is allowed and goes out as the null path "<>".
    session.mailFrom("", 0);
    session.endSession();
    const std::string received = peer->Received();
    // Each bad address that contains "x.test" must never appear in what the server got.
    EXPECT_EQ(std::string::npos, received.find("x.test")) << received;
    EXPECT_NE(std::string::npos, received.find("MAIL FROM:<>\r\n"));
}

// All cases go over one connection, one after another, and the bytes between DATA and the end mark
// are compared exactly: bare LF becomes CRLF, a leading dot is doubled, a dot inside a line stays,
// a 1200-byte line is not folded, a missing final line end is added, and NUL bytes pass through.
TEST_F(SMTPClientSession, MessageArrivesWithItsExactBytes) {
    const std::string longLine(1200, 'x');
    struct {
        const char *name;
        std::string source;
        std::string body;  // what the server must get before ".\r\n"
    } cases[] = {
        {"CRLF lines", "Subject: a\r\n\r\nline\r\n", "Subject: a\r\n\r\nline\r\n"},
        {"bare LF", "Subject: a\n\nline\n", "Subject: a\r\n\r\nline\r\n"},
        {"dot lines", ".\r\n..two\r\n.x\nmid.dle\r\n", "..\r\n...two\r\n..x\r\nmid.dle\r\n"},
        {"long line kept whole", "A: " + longLine + "\r\n", "A: " + longLine + "\r\n"},
        {"no final line end", "a\r\nlast", "a\r\nlast\r\n"},
        {"empty lines at the end", "a\r\n\r\n\r\n", "a\r\n\r\n\r\n"},
        {"NUL bytes", std::string("a\0b\r\n.\0\r\n", 9), std::string("a\0b\r\n..\0\r\n", 10)},
    };
    auto peer = Peer("127.0.3.5", "{}");
    SMTPSession session("example.test", "127.0.3.5", peer->port());
    session.beginSession(false);
    std::string expected;
    for (const auto &c : cases) {
        session.rset();
        // SIZE gives the source's byte count before any conversion: the 17-byte bare-LF source is
        // announced as SIZE=17, although 20 bytes go out after the CRLF conversion.
        session.mailFrom("a@example.test", static_cast<int>(c.source.size()));
        session.rcptTo("b@example.test");
        std::unique_ptr<FILE, decltype(&fclose)> message(Message(c.source), &fclose);
        session.data(message.get());
        // Every expected transfer is DATA, the body and the end mark ".\r\n".
        expected += "DATA\r\n" + c.body + ".\r\n";
    }
    session.endSession();
    // Every transfer, one after the other on one connection.
    std::string got;
    const std::string received = peer->Received();
    // Each pass takes one DATA command through its "\r\n.\r\n" (end + 5) and goes on searching
    // after it; a DATA with no end mark stops the test.
    for (size_t at = 0; (at = received.find("DATA\r\n", at)) != std::string::npos;) {
        const size_t end = received.find("\r\n.\r\n", at);
        ASSERT_NE(std::string::npos, end);
        got += received.substr(at, end + 5 - at);
        at = end + 5;
    }
    EXPECT_EQ(expected, got);
    EXPECT_NE(std::string::npos, received.find("MAIL FROM:<a@example.test> SIZE=17\r\n"));
    EXPECT_EQ(std::size(cases) - 1, [&] {
        size_t n = 0;
        for (size_t at = 0; (at = received.find("RSET\r\n", at)) != std::string::npos; ++at) ++n;
        return n;
    }());
}

// Turning on log_smtp_sessions makes the session write a transcript into logDir; the AUTH LOGIN
// command itself appears there, but the credential lines are replaced by a marker.
TEST_F(SMTPClientSession, AuthLoginKeepsCredentialsOutOfTheTranscript) {
    const std::string logDir = dir_.File("transcripts/");
    Shell("mkdir -p '" + logDir + "'");
    config_->Add("log_smtp_sessions", logDir);
    auto peer = Peer("127.0.3.6", "{}");
    SMTPSession session("smtpRelay@relay", "127.0.3.6", peer->port());
    session.beginSession(true);
    session.auth("user@example.test", "pa55word!");
    EXPECT_TRUE(session.authenticated());
    session.endSession();

    const std::string received = peer->Received();
    // The server must still get the username and password lines as AUTH LOGIN sends them, right
    // after the command.
    EXPECT_NE(std::string::npos, received.find("AUTH LOGIN\r\ndXEwmtSlxLAvoYrnMiCmi7W=\r\ncGE1NXdvcmQh\r\n"))
        << received;

    std::vector<std::string> files;
    // Entries starting with a dot (".", "..") are skipped, so exactly one transcript file has to
    // remain.
    if (DIR *d = opendir(logDir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') files.push_back(e->d_name);
        closedir(d);
    }
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(0u, files[0].find("smtpsession-"));
    const std::string path = logDir + files[0];
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // Only the owner may read or write the transcript.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    const std::string transcript = Capture("cat '" + path + "'");
    // Written lines are recorded as ">w", quoted, with the byte count: "AUTH LOGIN\r\n" is 10 + 2
    // = 12 bytes.
    EXPECT_NE(std::string::npos, transcript.find(">w \"AUTH LOGIN\r\n\" = 12\n")) << transcript;
    EXPECT_NE(std::string::npos, transcript.find(">w <credentials omitted> = ")) << transcript;
    // Neither the plain credentials nor the encoded lines the peer received may be found anywhere
    // in the transcript.
    for (const char *secret : {"user@example.test", "pa55word!", "dXEwmtSlxLAvoYrnMiCmi7W=", "cGE1NXdvcmQh"})
        EXPECT_EQ(std::string::npos, transcript.find(secret)) << secret;
    // Lines read from the server are recorded as "<l" without a count.
    EXPECT_NE(std::string::npos, transcript.find("<l \"235 authenticated\r\n\"\n"));
}

// Names take the form smtpsession-<time>-<host>-<port>.log: "/", space and NUL become "_", dots
// inside a host are kept, and a host that is just ".." becomes "__", so no name can lead out of
// the log folder.
TEST_F(SMTPClientSession, TranscriptNamesStayInTheirFolder) {
    EXPECT_EQ("smtpsession-1700000000-mx.example-1.test-25.log",
              SMTPTranscriptFileName("mx.example-1.test", 25, 1700000000));
    EXPECT_EQ("smtpsession-5-.._.._etc_passwd-25.log", SMTPTranscriptFileName("../../etc/passwd", 25, 5));
    EXPECT_EQ("smtpsession-5-__-25.log", SMTPTranscriptFileName("..", 25, 5));
    EXPECT_EQ("smtpsession-5-a_b_c-587.log", SMTPTranscriptFileName(std::string("a b\0c", 5), 587, 5));
}

}  // namespace

namespace {

// useTLS alone upgrades when the server offers STARTTLS and falls back to plain text when it
// refuses; with verifyPeer a refusal, a missing offer or a failed certificate check ends the
// session with status 2.
TEST_F(SMTPClientSession, StartTLSWhenOfferedAndWanted) {
    struct {
        const char *name;
        const char *script;
        bool verifyPeer;
        bool tls;             // the session ends up in TLS
        const char *failure;  // "" when the session begins
    } cases[] = {
        {"opportunistic", "{}", false, true, ""},
        {"refused STARTTLS stays plain", R"({"starttls": "454 not now"})", false, false, ""},
        {"verified peer, refused STARTTLS", R"({"starttls": "454 not now"})", true, false,
         "Server refused STARTTLS."},
        {"verified peer, no STARTTLS offered", R"({"ehlo": "250-peer\n250 SIZE 100"})", true, false,
         "STARTTLS not supported despite required certificate verification!"},
        {"verified peer, untrusted certificate", "{}", true, false,
         "TLS initiation failed: SSL error while connecting: certificate verification failed ("},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The peer presents the certificate made by MakeTLSFiles; the untrusted-certificate case
        // shows that verification does not accept it.
        auto peer = Peer("127.0.3.7", c.script, true);
        SMTPSession session("example.test", "127.0.3.7", peer->port());
        session.useTLS = true;
        session.verifyPeer = c.verifyPeer;
        try {
            session.beginSession(false);
            // Reaching this point is only right for cases that expect no failure; the catch block
            // checks the opposite.
            EXPECT_EQ("", std::string(c.failure));
            EXPECT_EQ(c.tls, session.tlsActive());
            session.mailFrom("a@example.test", 0);
            session.endSession();
            const std::string received = peer->Received();
            // After STARTTLS the greeting starts again; the record holds the
            // decrypted commands.
            if (c.tls)
                EXPECT_NE(std::string::npos, received.find("STARTTLS\r\nEHLO relay.korvane.test\r\nMAIL FROM:"))
                    << received;
            else
                EXPECT_NE(std::string::npos, received.find("MAIL FROM:"));
        } catch (const DeliveryException &e) {
            EXPECT_EQ(0u, e.message.find(c.failure)) << e.message;
            EXPECT_NE("", std::string(c.failure)) << e.message;
            EXPECT_EQ(2, e.status);
            // A failed upgrade must leave no envelope command in plain text.
            EXPECT_EQ(std::string::npos, peer->Received().find("MAIL FROM")) << "nothing goes out in plain text";
        }
    }
}

// Sessions are found by their first constructor argument; a session put back stays open, and
// cleanUp closes only those idle longer than the given number of seconds.
TEST_F(SMTPClientSession, PoolReusesSessionsAndClosesIdleOnes) {
    auto peer = Peer("127.0.3.8", "{}");
    SMTPSessionPool pool;
    auto send = [&](SMTPSession *session) {
        session->beginSession(false);
        session->rset();
        session->mailFrom("a@example.test", 0);
        session->rcptTo("b@example.test");
        std::unique_ptr<FILE, decltype(&fclose)> message(Message("x\r\n"), &fclose);
        session->data(message.get());
    };
    SMTPSession *first = pool.getSMTPSession("example.test", "127.0.3.8", peer->port());
    send(first);
    pool.putBackSMTPSession(first);
    // Another host for the same key still gets the open session.
    SMTPSession *second = pool.getSMTPSession("example.test", "127.0.3.99", 1);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(second->connected());
    send(second);
    pool.putBackSMTPSession(second);
    // This session is never put back, so the test owns and deletes it; a different first argument
    // gets a new, unconnected session.
    std::unique_ptr<SMTPSession> other(pool.getSMTPSession("other.test", "127.0.3.8", peer->port()));
    EXPECT_NE(first, other.get());
    EXPECT_FALSE(other->connected());

    // With no argument given, the session just used counts as recent, so no QUIT goes out.
    pool.cleanUp();  // used just now: stays
    EXPECT_EQ(std::string::npos, peer->Received().find("QUIT"));
    sleep(2);
    // After 2 seconds of idling, a 1-second limit closes the pooled session with QUIT.
    pool.cleanUp(1);
    EXPECT_EQ(1, peer->Connections());
    const std::string received = peer->Received();
    // The second message on the same connection is preceded by RSET, unlike the first on the fresh
    // session.
    EXPECT_NE(std::string::npos, received.find("\r\n.\r\nRSET\r\nMAIL FROM:")) << received;
    EXPECT_NE(std::string::npos, received.find("QUIT\r\n"));
    // Once cleaned up, the key no longer gives back the closed object.
    std::unique_ptr<SMTPSession> fresh(pool.getSMTPSession("example.test", "127.0.3.8", peer->port()));
    EXPECT_NE(first, fresh.get());
    EXPECT_FALSE(fresh->connected());
}

}  // namespace

namespace {

// The private resolver of tests/support/dns_server.sh, whose signed zone
// gives danepeer.dnstest.test (127.0.3.250) a TLSA record for port 25
// that no certificate of these tests matches.
struct PrivateResolver {
    explicit PrivateResolver(const BaseDir &dir) : dns(dir.File("dns")) {
        started = Shell(kServer + " start '" + dns + "' 127.0.3.251 >'" + dir.File("dns.log") + "' 2>&1") == 0;
        log = Capture("cat '" + dir.File("dns.log") + "'");
    }
    // Stops the resolver even when the test fails, since the destructor runs on the way out.
    ~PrivateResolver() { Shell(kServer + " stop '" + dns + "'"); }
    const std::string kServer = KRV_SOURCE_DIR "/tests/support/dns_server.sh";
    std::string dns, log;
    bool started = false;
};

// With useDANE and an authenticated MX answer, published TLSA records make verified TLS required:
// no offer, a refusal or a mismatched certificate fail with status 2, and an unauthenticated MX
// answer lets a plain session go ahead.
TEST_F(SMTPClientSession, TLSARecordsMakeVerifiedTLSMandatory) {
    PrivateResolver resolver(dir_);
    ASSERT_TRUE(resolver.started) << resolver.log;
    struct {
        const char *name;
        const char *script;
        bool tlsaAllowed;  // the MX answer was authenticated
        const char *outcome;
        const char *host = "danepeer.dnstest.test";
    } cases[] = {
        {"no STARTTLS", R"({"ehlo": "250-peer\n250 SIZE 100"})", true,
         "2 4.3.0 STARTTLS not supported despite published TLSA records!"},
        {"STARTTLS refused", R"({"starttls": "454 not now"})", true, "2 4.4.2 Server refused STARTTLS."},
        {"certificate does not match", "{}", true,
         "2 4.4.2 TLS initiation failed: SSL error while connecting: DANE verification failed ("},
        {"no STARTTLS, MX not authenticated", R"({"ehlo": "250-peer\n250 SIZE 100"})", false, "began"},
        {"TLSA answer fails validation", "{}", true,
         "2 4.4.3 TLSA records could not be looked up.", "danebogus.dnstest.test"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The peer sits on port 25 of the address the zone gives danepeer.dnstest.test, matching
        // the port of its TLSA record.
        auto peer = Peer("127.0.3.250:25", c.script, true);
        const std::string outcome =
            RunInMountNamespace({{resolver.dns + "/resolv.conf", "/etc/resolv.conf"}}, [&]() -> std::string {
                SMTPSession session("dnstest.test", c.host, 25);
                session.useTLS = session.useDANE = true;
                session.tlsaAllowed = c.tlsaAllowed;
                try {
                    session.beginSession(false);
                    session.mailFrom("a@example.test", 0);
                    return "began";
                } catch (const DeliveryException &e) {
                    // Failures are flattened to "status code message", so one prefix check covers
                    // all three fields.
                    return std::to_string(e.status) + " " + e.status_code + " " + e.message;
                }
            });
        EXPECT_EQ(0u, outcome.find(c.outcome)) << outcome;
        if (c.tlsaAllowed) {
            // Whenever the TLSA records apply, no MAIL FROM may reach the peer.
            EXPECT_EQ(std::string::npos, peer->Received().find("MAIL FROM")) << peer->Received();
        }
        // A failed TLSA lookup for the other host ends the session before any connection to the
        // peer is made.
        if (std::string(c.host) != "danepeer.dnstest.test") {
            EXPECT_EQ(0, peer->Connections());
        }
    }
}

}  // namespace

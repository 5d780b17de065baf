// Core::Socket's client TLS against a real TLS server (smtp_peer.py in its
// TLS echo mode): DANE with matching, non-matching and unusable TLSA
// records, and the verified handshake against a private CA.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/exception.h"
#include "harness.h"
#include "net/socket.h"
#include "smtp_peer.h"

using namespace krvtest;

namespace {

// Turns each pair of hex digits into one byte, so "5a0f" gives 0x5a and then 0x0f; an odd last
// digit is ignored.
std::string FromHex(const std::string &hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

class ClientTLS : public ::testing::Test {
protected:
    // The suite's files and peers are made once on the heap and live until TearDownTestSuite.
    static void SetUpTestSuite() {
        dir_ = new BaseDir();
        // A private CA, a server certificate it signed for mx.client.test,
        // and a self-signed certificate for the same name.
        const std::string d = dir_->path();
        dir_->WriteFile("ext", "subjectAltName=DNS:mx.client.test\n");
        // The steps are chained with &&, so made is non-zero if any openssl command fails; -days 2
        // keeps the certificates valid for the run.
        const int made = Shell(
            "cd '" + d + "' && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj '/CN=Client Test CA' -keyout ca.key -out ca.cert >/dev/null 2>&1 && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=mx.client.test "
            "-keyout server.key -out server.csr >/dev/null 2>&1 && "
            "openssl x509 -req -in server.csr -CA ca.cert -CAkey ca.key -CAcreateserial -days 2 -extfile ext "
            "-out server.cert >/dev/null 2>&1 && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=mx.client.test -addext subjectAltName=DNS:mx.client.test "
            "-keyout self.key -out self.cert >/dev/null 2>&1");
        ASSERT_EQ(0, made);
        // Takes the SHA-256 of the server key's DER SubjectPublicKeyInfo as 64 hex digits and
        // turns it into 32 bytes, which is the data of a TLSA record with selector 1 and matching
        // type 1.
        spkiSHA256_ = FromHex(Capture("openssl x509 -in '" + d + "/server.cert' -noout -pubkey | "
                                      "openssl pkey -pubin -outform DER | sha256sum | cut -c1-64"));
        Shell("mkdir -p '" + d + "/signed' '" + d + "/self'");
        // Each peer gets its own address and directory and serves one of the certificates in
        // tls-echo mode, sending back what it receives.
        signed_ = new ScriptedSMTPPeer("127.0.3.31", d + "/signed", R"({"mode": "tls-echo"})", d + "/server.cert",
                                       d + "/server.key");
        self_ = new ScriptedSMTPPeer("127.0.3.32", d + "/self", R"({"mode": "tls-echo"})", d + "/self.cert",
                                     d + "/self.key");
    }
    // The peers are deleted before dir_, whose files they were started with.
    static void TearDownTestSuite() {
        delete signed_;
        delete self_;
        delete dir_;
    }

    // One line through the TLS connection and back.
    static std::string Echo(Core::Socket &s) {
        s.Write("ping\n");
        char line[32];
        // "(nothing)" stands for a null ReadLine, so a failed read shows up in the compared text.
        return s.ReadLine(line, sizeof line) ? line : "(nothing)";
    }

    static BaseDir *dir_;
    static std::string spkiSHA256_;
    static ScriptedSMTPPeer *signed_, *self_;
};

BaseDir *ClientTLS::dir_ = nullptr;
std::string ClientTLS::spkiSHA256_;
ScriptedSMTPPeer *ClientTLS::signed_ = nullptr;
ScriptedSMTPPeer *ClientTLS::self_ = nullptr;

Core::TLSARecord Record(int usage, int selector, int matchingType, std::string data) {
    Core::TLSARecord r;
    r.usage = usage;
    r.selector = selector;
    r.matching_type = matchingType;
    r.data = std::move(data);
    return r;
}

TEST_F(ClientTLS, DANEVerifiesAgainstTheRecords) {
    // These 32 bytes have the length of a SHA-256 digest but do not match the server's key.
    const std::string wrong(32, '\x5a');
    // usable is the count of TLSA records the socket can use, and verifyEnabled is whether peer
    // verification was switched on; the transcript must report both.
    struct {
        const char *name;
        std::vector<Core::TLSARecord> records;
        bool ok;
        int usable;
        bool verifyEnabled;
    } cases[] = {
        {"matching 3 1 1", {Record(3, 1, 1, spkiSHA256_)}, true, 1, true},
        {"matching among others", {Record(3, 1, 1, wrong), Record(0, 1, 1, wrong), Record(3, 1, 1, spkiSHA256_)},
         true, 2, true},
        {"non-matching 3 1 1", {Record(3, 1, 1, wrong)}, false, 1, true},
        {"usages 0 and 1 only", {Record(0, 1, 1, wrong), Record(1, 1, 1, wrong)}, true, 0, false},
    };
    // The usage 0 record among three is not counted, which gives 2 usable; with only usages 0 and
    // 1 none is usable, verification stays off and the handshake succeeds without a check.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Core::Socket s("127.0.3.31", signed_->port(), 5, false);
        // Every case logs to the same file, and the check at position 0 holds only because
        // EnableLogging starts the file afresh.
        s.EnableLogging(dir_->File("dane.log"));
        Core::DANEResult result;
        std::string error;
        const bool ok = s.StartTLS(error, &c.records, "mx.client.test", "client.test", &result);
        EXPECT_EQ(c.ok, ok) << error;
        EXPECT_EQ(c.usable, result.usable_records);
        EXPECT_EQ(c.verifyEnabled, result.verify_enabled);
        const std::string transcript = Capture("cat '" + dir_->File("dane.log") + "'");
        EXPECT_EQ(0u, transcript.find("StartTLS (enableDANE = 1, |tlsaRecords| = " +
                                      std::to_string(c.records.size()) + "): (usable TLSA records: " +
                                      std::to_string(c.usable) + ") (" +
                                      (c.verifyEnabled ? "SSL_VERIFY_PEER" : "SSL_VERIFY_NONE") + " set) "))
            << transcript;
        if (ok) {
            EXPECT_EQ("ping\n", Echo(s)) << "reads and writes go through TLS";
            EXPECT_TRUE(s.TLSActive());
            if (c.verifyEnabled) {
                EXPECT_TRUE(result.verified);
                // Depth 0 and the 3 1 1 fields show that the match was made on the server
                // certificate itself, by the record holding spkiSHA256_.
                EXPECT_EQ(0, result.depth);
                EXPECT_EQ(3, result.usage);
                EXPECT_EQ(1, result.selector);
                EXPECT_EQ(1, result.matching_type);
            } else {
                // Without verification no record matched, and depth stays -1.
                EXPECT_EQ(-1, result.depth);
            }
            EXPECT_NE(std::string::npos, transcript.find(") OK\n"));
        } else {
            EXPECT_EQ(0u, error.find("SSL error while connecting: DANE verification failed (")) << error;
            EXPECT_FALSE(s.TLSActive());
            // The error text is also written to the transcript, ending in a newline.
            EXPECT_NE(std::string::npos, transcript.find(error + "\n"));
        }
    }
}

TEST_F(ClientTLS, WithoutRecordsAnyCertificateIsAccepted) {
    // This is the self-signed peer: with an empty record list the handshake still succeeds and
    // depth stays -1.
    Core::Socket s("127.0.3.32", self_->port(), 5, false);
    std::string error;
    Core::DANEResult result;
    const std::vector<Core::TLSARecord> none;
    ASSERT_TRUE(s.StartTLS(error, &none, "mx.client.test", "", &result)) << error;
    EXPECT_EQ(-1, result.depth);
    EXPECT_EQ("ping\n", Echo(s));
}

TEST_F(ClientTLS, VerifiedHandshakeChecksChainAndName) {
    const std::string ca = dir_->File("ca.cert");
    // An empty caFile means the system trust store, which lacks the private CA, so even the signed
    // certificate fails there.
    struct {
        const char *name;
        ScriptedSMTPPeer *peer;
        const char *address;
        const char *host;
        std::string caFile;
        bool ok;
    } cases[] = {
        {"signed, right name", signed_, "127.0.3.31", "mx.client.test", ca, true},
        {"signed, wrong name", signed_, "127.0.3.31", "other.client.test", ca, false},
        {"signed, partial wildcard name", signed_, "127.0.3.31", "mx.client.test.evil", ca, false},
        {"signed, system trust store", signed_, "127.0.3.31", "mx.client.test", "", false},
        {"self-signed", self_, "127.0.3.32", "mx.client.test", ca, false},
    };
    // mx.client.test.evil only begins with the certificate's name and must not match it; the
    // self-signed certificate is not signed by the CA.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Core::Socket s(c.address, c.peer->port(), 5, false);
        std::string error;
        // Whichever check fails, the error must begin with the certificate verification prefix.
        EXPECT_EQ(c.ok, s.StartTLSVerified(error, c.host, c.caFile)) << error;
        if (c.ok)
            EXPECT_EQ("ping\n", Echo(s));
        else
            EXPECT_EQ(0u, error.find("SSL error while connecting: certificate verification failed (")) << error;
    }
}

}  // namespace

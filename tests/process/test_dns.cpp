// The DNS lookups against a real validating resolver: a private unbound
// serving a signed zone (AD answers, a record whose signature fails), an
// unsigned one and a reverse zone.  Lookups run in krv_dns_lookup, started
// in a mount namespace whose /etc/resolv.conf points at that resolver.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

using namespace krvtest;

namespace {

const std::string kDriver = KRV_BINARY_DIR "/tests/krv_dns_lookup";
const std::string kServer = KRV_SOURCE_DIR "/tests/support/dns_server.sh";

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

class DNSLookup : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new BaseDir();
        // An address of this run's own, so that parallel runs never meet.
        const int pid = getpid();
        address_ = "127.53." + std::to_string((pid / 250) % 250 + 1) + "." +
                   std::to_string(pid % 250 + 1);
        started_ = Shell(kServer + " start '" + dir_->File("dns") + "' " + address_ +
                         " >'" + dir_->File("start.log") + "' 2>&1") == 0;
        // A resolver that is not there: nothing listens on this address.
        dir_->WriteFile("dead-resolv.conf",
                        "nameserver 127.53.0.254\noptions timeout:1 attempts:1\n");
    }
    static void TearDownTestSuite() {
        Shell(kServer + " stop '" + dir_->File("dns") + "'");
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(started_) << Capture("cat '" + dir_->File("start.log") + "'");
    }

    // Runs the driver in a namespace with `resolvConf` as /etc/resolv.conf.
    static std::string Run(const std::string &args, const std::string &resolvConf = "") {
        const std::string conf = resolvConf.empty() ? dir_->File("dns/resolv.conf") : resolvConf;
        return Capture("unshare --mount sh -c \"mount --bind '" + conf +
                       "' /etc/resolv.conf && exec '" + kDriver + "' " + args + "\" 2>&1");
    }

    static BaseDir *dir_;
    static std::string address_;
    static bool started_;
};

BaseDir *DNSLookup::dir_ = nullptr;
std::string DNSLookup::address_;
bool DNSLookup::started_ = false;

TEST_F(DNSLookup, MXLowestPreferenceFirstAndEqualPreferencesInEitherOrder) {
    bool aFirst = false, bFirst = false;
    for (const std::string &result : [&] {
             std::vector<std::string> results;
             std::string all = Run("mx multi.dnstest.test 40");
             for (size_t at = 0, end;; at = end + 3) {
                 end = all.find("--\n", at);
                 results.push_back(all.substr(at, end == std::string::npos ? end : end - at));
                 if (end == std::string::npos) break;
             }
             return results;
         }()) {
        const auto lines = Lines(result);
        ASSERT_EQ(4u, lines.size()) << result;
        EXPECT_EQ("5 first.mx.dnstest.test 0", lines[1]);
        if (lines[2] == "10 a.mx.dnstest.test 0") aFirst = true;
        if (lines[2] == "10 b.mx.dnstest.test 0") bFirst = true;
    }
    EXPECT_TRUE(aFirst && bFirst) << "hosts of equal preference always in one order";
}

// What a lookup prints: its status and entries, each with the answer's
// authenticated flag where the kind has one.
struct Case {
    const char *args;
    const char *expected;
};

TEST_F(DNSLookup, MXAuthenticationImplicitMXAndFailures) {
    const Case cases[] = {
        // DNSSEC asked and validated: every host authenticated; not asked: none.
        {"mx-dnssec multi.dnstest.test",
         "status=records count=3\n5 first.mx.dnstest.test 1\n"},
        {"mx mxtarget.dnstest.test", "status=records count=1\n20 mx1.dnstest.test 0\n"},
        // An unsigned zone: never authenticated.
        {"mx-dnssec insecure.test", "status=records count=1\n10 mx.insecure.test 0\n"},
        // No MX records: the implicit MX only when asked for.
        {"mx plain.dnstest.test", "status=nodata count=0\n"},
        {"mx-implicit plain.dnstest.test", "status=nodata count=1\n10 plain.dnstest.test 0\n"},
        {"mx-implicit-dnssec plain.dnstest.test",
         "status=nodata count=1\n10 plain.dnstest.test 1\n"},
        // An alias without MX: the implicit MX is its canonical name; an
        // alias of a name with MX records: those records.
        {"mx-implicit alias.dnstest.test", "status=nodata count=1\n10 target.dnstest.test 0\n"},
        {"mx-implicit-dnssec mxalias.dnstest.test",
         "status=records count=1\n20 mx1.dnstest.test 1\n"},
        // NXDOMAIN is told apart, and still takes the implicit MX.
        {"mx nosuch.dnstest.test", "status=nxdomain count=0\n"},
        {"mx-implicit nosuch.dnstest.test",
         "status=nxdomain count=1\n10 nosuch.dnstest.test 0\n"},
        // SERVFAIL (a signature that fails validation) is a failure, and
        // never turns into an implicit MX.
        {"mx-implicit-dnssec bogus.dnstest.test", "status=tempfail count=0\n"},
        {"mx-implicit bogus.dnstest.test", "status=tempfail count=0\n"},
    };
    for (const Case &c : cases) {
        const std::string out = Run(c.args);
        EXPECT_EQ(c.expected, out.substr(0, std::string(c.expected).size())) << c.args << "\n" << out;
    }
}

TEST_F(DNSLookup, LargeSignedMXSetIsReadWhole) {
    // 60 exchangers and their signature: far more than 512 or 1024 bytes.
    for (const std::string kind : {"mx-dnssec", "mx"}) {
        const auto lines = Lines(Run(kind + " big.dnstest.test"));
        ASSERT_EQ(61u, lines.size()) << kind;
        EXPECT_EQ("status=records count=60", lines[0]);
        const char *flag = kind == "mx" ? " 0" : " 1";
        EXPECT_EQ(std::string("1 host-number-01.with-a-long-label.dnstest.test") + flag, lines[1]);
        EXPECT_EQ(std::string("60 host-number-60.with-a-long-label.dnstest.test") + flag, lines[60]);
    }
}

TEST_F(DNSLookup, UnreachableResolverIsATemporaryFailure) {
    const std::string dead = dir_->File("dead-resolv.conf");
    EXPECT_EQ("status=tempfail count=0\n", Run("mx-implicit multi.dnstest.test", dead));
    EXPECT_EQ("status=tempfail count=0\n", Run("txt txt.dnstest.test", dead));
    EXPECT_EQ("status=tempfail count=0\n", Run("tlsa mx1.dnstest.test", dead));
}

TEST_F(DNSLookup, PTRTXTAndTLSA) {
    const std::string tlsaData = Capture("printf dnstest | sha256sum | cut -d' ' -f1");
    const Case cases[] = {
        // Each character-string its own entry, in record order.
        {"txt txt.dnstest.test", "status=records count=2\n\"first\"\n\"second\"\n"},
        {"txt plain.dnstest.test", "status=nodata count=0\n"},
        {"txt nosuch.dnstest.test", "status=nxdomain count=0\n"},
        {"spf txt.dnstest.test", "status=nodata count=0\n"},
        // TLSA of _25._tcp.<host>, only from an authenticated answer.
        {"tlsa mx1.dnstest.test", nullptr},
        {"tlsa mx.insecure.test", "status=insecure count=0\n"},
        {"tlsa a.mx.dnstest.test", "status=nxdomain count=0\n"},
        {"tlsa bogus.dnstest.test", "status=tempfail count=0\n"},
        // Text that is no address is never queried.
        {"ptr not-an-address", "status=tempfail count=0\n"},
        {"ptr 127.0.0.99", "status=nxdomain count=0\n"},
        // The ip6.arpa name (unbound answers it from its built-in zone).
        {"ptr ::1", "status=records count=1\nlocalhost\n"},
    };
    for (const Case &c : cases) {
        const std::string expected =
            c.expected ? c.expected : "status=records count=1\n3 1 1 " + tlsaData.substr(0, 64) + "\n";
        EXPECT_EQ(expected, Run(c.args)) << c.args;
    }
    // Two PTR records; the resolver may rotate their order.
    auto lines = Lines(Run("ptr 127.0.0.10"));
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("status=records count=2", lines[0]);
    std::sort(lines.begin() + 1, lines.end());
    EXPECT_EQ("other-name.dnstest.test", lines[1]);
    EXPECT_EQ("plain.dnstest.test", lines[2]);
}

TEST_F(DNSLookup, AddressLookupsAreDistinct) {
    // The system resolution lists each address once per socket type.
    auto lines = Lines(Run("a plain.dnstest.test"));
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("count=2", lines[0]);
    std::sort(lines.begin() + 1, lines.end());
    EXPECT_EQ("127.0.0.10", lines[1]);
    EXPECT_EQ("127.0.0.11", lines[2]);
    EXPECT_EQ("count=1\n::1\n", Run("aaaa plain.dnstest.test"));
    EXPECT_EQ("count=1\n127.0.0.7\n", Run("a 127.0.0.7"));
    EXPECT_EQ("count=0\n", Run("a nosuch.dnstest.test"));
    EXPECT_EQ("count=0\n", Run("aaaa target.dnstest.test"));
}

TEST_F(DNSLookup, ConcurrentLookupsGiveTheSameAnswers) {
    const std::string out = Run("mx-dnssec big.dnstest.test 10 8");
    EXPECT_EQ("consistent", Lines(out).back()) << out;
    EXPECT_EQ("status=records count=60", Lines(out).front());
    const std::string txt = Run("txt txt.dnstest.test 20 8");
    EXPECT_EQ("consistent", Lines(txt).back()) << txt;
}

}  // namespace

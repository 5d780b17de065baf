// The launcher's SERVICES (`--listen smtp=25,pop3s=127.0.0.1:995,...`): what it
// accepts, how it reads it, and what it refuses; how the launcher counts a
// client that reaches it over IPv4 and IPv6, reads its per-address limits,
// and tells when an HTTP request head it holds is whole.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/exception.h"
#include "core/launcher_heads.h"
#include "core/launcher_limits.h"
#include "core/listen_endpoints.h"
#include "core/protocol.h"
#include "core/startup.h"
#include "imap/imap.h"
#include "pop3/pop3.h"
#include "smtp/smtp.h"
#include "webdisk/ftp.h"
#include "webdisk/http.h"

using namespace Core;

namespace {

// The services are those of the registered protocols, as the entry point
// registers them.
class Registered : public ::testing::Environment {
public:
    // gtest runs this SetUp once before the first test, so every test below sees these five
    // protocols registered.
    void SetUp() override {
        for (Protocol (*protocol)() : {&SMTPProtocol, &POP3Protocol, &IMAPProtocol, &HTTPProtocol, &FTPProtocol})
            RegisterProtocol(protocol());
    }
};
// Adding the environment from a namespace-scope initializer registers it before RUN_ALL_TESTS
// starts; gtest takes ownership of the pointer.
const auto *const kRegistered = ::testing::AddGlobalTestEnvironment(new Registered);

// Throws instead of returning an empty optional, so a misspelt service name fails the test that
// uses it instead of dereferencing an empty value.
ListenService Named(const char *name) {
    const std::optional<ListenService> service = ListenServiceNamed(name);
    if (!service) throw std::runtime_error(std::string("no service ") + name);
    return *service;
}

// The enum value serves as the index into a PerAddressLimits table.
int Index(const char *name) { return static_cast<int>(Named(name)); }

}  // namespace

// Items keep their given order. Spaces around names, '=' and commas are dropped, and one trailing
// comma is allowed. A service may be listed twice to listen on the same port on two addresses.
TEST(ListenEndpoints, ValidFormsReadAsTheirEndpoints) {
    const struct {
        const char *services;
        const char *endpoints;  // ToString of each, space-separated
    } cases[] = {
        {"smtp=25", "smtp=25"},
        {"smtp=25,submission=587,smtps=465,pop3=110,pop3s=995,imap=143,imaps=993,http=80,ftp=21",
         "smtp=25 submission=587 smtps=465 pop3=110 pop3s=995 imap=143 imaps=993 http=80 ftp=21"},
        {"pop3=127.0.0.1:2110", "pop3=127.0.0.1:2110"},
        {"smtp=[::1]:2525", "smtp=[::1]:2525"},
        {" smtp = 2525 , pop3=2110,", "smtp=2525 pop3=2110"},
        // one port on two addresses
        {"smtp=127.0.0.1:25,smtp=[::1]:25", "smtp=127.0.0.1:25 smtp=[::1]:25"},
        {"http=65535", "http=65535"},
    };
    for (const auto &c : cases) {
        std::string text;
        // Joins the ToString of each endpoint with single spaces, so the whole list compares as
        // one string.
        for (const ListenEndpoint &e : ParseListenEndpoints(c.services)) text += (text.empty() ? "" : " ") + e.ToString();
        EXPECT_EQ(text, c.endpoints) << c.services;
    }
}

// Only the fixed title and a substring of the detail are checked. Service names match
// case-sensitively and host names are not looked up. IPv6 needs brackets and IPv4 must not have
// them. An empty item between commas is refused, though a trailing comma is not. A port may belong
// to one service only, with or without an address.
TEST(ListenEndpoints, InvalidFormsAreRefusedWithWhatIsWrong) {
    const struct {
        const char *services;
        const char *detail;
    } cases[] = {
        {"", "no service given"},
        {"smtp", "\"smtp\" is not service=[address:]port"},
        {"smtp=25,,pop3=110", "empty item"},
        {"smtp25=25", "unknown service \"smtp25\""},
        {"SMTP=25", "unknown service \"SMTP\""},
        {"smtp=", "bad port in \"smtp=\""},
        {"smtp=0", "port out of range in \"smtp=0\""},
        {"smtp=65536", "port out of range"},
        {"smtp=-25", "bad port"},
        {"smtp=25x", "bad port"},
        {"smtp=127.0.0.1:", "bad port"},
        {"smtp=localhost:25", "bad IPv4 address in \"smtp=localhost:25\""},
        {"smtp=::1:25", "IPv6 addresses go in brackets"},
        {"smtp=[::1]25", "bad address"},
        {"smtp=[::1:25", "bad address"},
        {"smtp=[127.0.0.1]:25", "bad IPv6 address"},
        {"smtp=25,pop3=25", "port 25 given twice"},
        {"smtp=127.0.0.1:25,pop3=25", "port 25 given twice"},
    };
    // A parse that returns instead of throwing is itself a failure.
    for (const auto &c : cases) {
        try {
            ParseListenEndpoints(c.services);
            ADD_FAILURE() << "accepted: " << c.services;
        } catch (const Exception &e) {
            EXPECT_EQ(e.Title(), "Invalid listen setting") << c.services;
            EXPECT_NE(e.Detail().find(c.detail), std::string::npos) << c.services << ": " << e.Detail();
        }
    }
}

// submission and smtps both run the SMTP child with --submission and differ only in TLS; pop3s
// runs the plain POP3 option with TLS on.
TEST(ListenEndpoints, ServicesRunAsTheirInetdCommandLines) {
    const struct {
        const char *service;
        std::vector<std::string> options;
        bool ssl;
    } cases[] = {
        {"smtp", {"--smtp"}, false},
        {"submission", {"--smtp", "--submission"}, false},
        {"smtps", {"--smtp", "--submission"}, true},
        {"pop3s", {"--pop3"}, true},
        {"ftp", {"--ftp"}, false},
    };
    for (const auto &c : cases) {
        const RunFlags flags = ListenServiceFlags(Named(c.service));
        EXPECT_EQ(flags.protocolOptions, c.options) << c.service;
        EXPECT_EQ(flags.ssl, c.ssl) << c.service;
    }
    EXPECT_STREQ(ListenServiceRefusal(Named("pop3s")), "") << "no reply in the clear on TLS ports";
    EXPECT_TRUE(ListenServiceHoldsHead(Named("http")));
    EXPECT_FALSE(ListenServiceHoldsHead(Named("imap")));
}

// The same client over IPv4 and as a mapped IPv6 peer gets one key, printed as plain dotted IPv4,
// so its sessions share one count.
TEST(LauncherLimits, AnIPv4ClientCountsOnceOverBothFamilies) {
    sockaddr_storage v4{}, v6{};
    v4.ss_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.7", &reinterpret_cast<sockaddr_in &>(v4).sin_addr);
    v6.ss_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:192.0.2.7", &reinterpret_cast<sockaddr_in6 &>(v6).sin6_addr);
    EXPECT_EQ(ClientKeyOf(v4), ClientKeyOf(v6));
    EXPECT_EQ(ClientKeyText(ClientKeyOf(v6)), "192.0.2.7");

    SessionLimits limits;
    // The outcomes fit a per-service cap of 3 and a per-address cap of 2: two sessions from one
    // client fill the address but not the service.
    limits.Set(3, 2);
    const ListenService pop3 = Named("pop3");
    limits.Begin(pop3, ClientKeyOf(v4));
    limits.Begin(pop3, ClientKeyOf(v6));
    EXPECT_TRUE(limits.AddressFull(pop3, ClientKeyOf(v4)));
    EXPECT_FALSE(limits.AddressFull(Named("smtp"), ClientKeyOf(v4))) << "counted per service";
    EXPECT_FALSE(limits.ServiceFull(pop3));
    // Ending the IPv6 session lowers the shared count from 2 to 1, so the IPv4 key is under its
    // cap again.
    limits.End(pop3, ClientKeyOf(v6));
    EXPECT_FALSE(limits.AddressFull(pop3, ClientKeyOf(v4)));
}

// `listen_max_per_address`: a plain number, `service=N`, or both; smtp
// takes 50 unless told otherwise.
TEST(LauncherLimits, PerAddressLimitsReadPerService) {
    // A plain number sets every service and overrides smtp's default too, so "pop3=2, 4" gives
    // smtp 4. A service entry overrides that service only, in either order. Services not named
    // keep 10. Unlike the listen setting, a trailing comma is refused, as are zero, a repeated
    // service, two plain numbers and an empty value.
    const struct {
        const char *text;
        // An smtp of -1 marks a text that must be refused; the other columns are then unused.
        int smtp, submission, pop3, http;  // -1: refused
    } cases[] = {
        {"7", 7, 7, 7, 7},
        {"10,smtp=50", 50, 10, 10, 10},
        {"smtp=3", 3, 10, 10, 10},
        {"pop3=2, 4", 4, 4, 2, 4},
        {" http = 5 ,smtp=1", 1, 10, 10, 5},
        {"", -1, 0, 0, 0},
        {"0", -1, 0, 0, 0},
        {"ten", -1, 0, 0, 0},
        {"pop4=3", -1, 0, 0, 0},
        {"smtp=3,smtp=4", -1, 0, 0, 0},
        {"3,4", -1, 0, 0, 0},
        {"smtp=", -1, 0, 0, 0},
        {"5,", -1, 0, 0, 0},
    };
    for (const auto &c : cases) {
        if (c.smtp < 0) {
            try {
                ParsePerAddressLimits(c.text, "listen_max_per_address");
                ADD_FAILURE() << c.text;
            } catch (const Exception &e) {
                // The detail is the setting name passed as the second argument, '=', and the text
                // exactly as given, spaces included.
                EXPECT_EQ(e.Title() + ": " + e.Detail(),
                          std::string("Invalid launcher setting: listen_max_per_address=") + c.text);
            }
            continue;
        }
        const PerAddressLimits l = ParsePerAddressLimits(c.text, "listen_max_per_address");
        EXPECT_EQ(l[Index("smtp")], c.smtp) << c.text;
        EXPECT_EQ(l[Index("submission")], c.submission) << c.text;
        EXPECT_EQ(l[Index("pop3")], c.pop3) << c.text;
        EXPECT_EQ(l[Index("http")], c.http) << c.text;
    }
    // Without any setting imap takes 10, the same value the parsed cases leave on services they do
    // not name.
    const PerAddressLimits defaults = DefaultPerAddressLimits();
    EXPECT_EQ(defaults[Index("smtp")], 50);
    EXPECT_EQ(defaults[Index("imap")], 10);
}

// A head is whole at its first blank line, whether CRLF CRLF or LF LF; bytes after it do not
// matter, and a bare CR ends nothing. "\r\n" alone is whole as an empty request line. A head that
// reaches kHeadLimit bytes with no blank line also counts as whole.
TEST(LauncherHeads, AHeadIsWholeAtItsBlankLineOrAtTheLimit) {
    const struct {
        std::string data;
        HeadState state;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a.example.test\r\n\r\n", HeadState::Whole},
        {"GET / HTTP/1.0\n\n", HeadState::Whole},
        {"GET / HTTP/1.1\r\nHost: a.example.test\r\n", HeadState::Arriving},
        {"GET / HTTP/1.1\r\nHost: a.example.test\r\n\r", HeadState::Arriving},
        {"GET / HTTP/1.1\r\n\r\nleft over", HeadState::Whole},
        {"GET / HTT", HeadState::Arriving},
        {"", HeadState::Arriving},
        {"\r\n", HeadState::Whole},  // an empty request line: the child refuses it
        {"X\r\rX", HeadState::Arriving},
        {"GET / HTTP/1.1\r\nX: " + std::string(WaitingHeads::kHeadLimit, 'x'), HeadState::Whole},
    };
    // Only Whole against not Whole is compared, so any other state passes where Arriving is
    // listed.
    for (const auto &c : cases)
        EXPECT_EQ(ScanHead(c.data) == HeadState::Whole, c.state == HeadState::Whole) << c.data.substr(0, 40);
}

// Unit tests for Core::IPAddress: parsing and text forms, mapped IPv4 peers,
// the database and reversed forms, and subnet matching.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/ipaddress.h"

namespace {

using Core::IPAddress;

// Each case checks that toString and toCharBuff give the same text and that the family flag is
// right; IPv6 comes out compressed and lowercase, so "2001:0db8:0000::0001" reads "2001:db8::1",
// while a mapped address keeps its dotted IPv4 tail.
TEST(IPAddressTest, TextFormsRoundTrip) {
    struct Case {
        const char *text, *expected;
        bool isIPv6;
    };
    const Case cases[] = {
        {"192.0.2.5", "192.0.2.5", false},
        {"2001:0db8:0000::0001", "2001:db8::1", true},
        {"::1", "::1", true},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1", true},
        {"300.1.1.1", "0.0.0.0", false},  // unparsable: all-zero of its family
        {"zz::", "::", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const IPAddress address{std::string(c.text)};
        EXPECT_EQ(address.isIPv6, c.isIPv6);
        EXPECT_EQ(address.toString(), c.expected);
        char buffer[64];
        address.toCharBuff(buffer, sizeof(buffer));
        EXPECT_STREQ(buffer, c.expected);
    }
}

TEST(IPAddressTest, ConstructorsFromSocketParts) {
    // The integer constructor takes the address in network byte order, hence htonl; the in_addr
    // and in6_addr forms take what inet_pton fills in.
    EXPECT_EQ(IPAddress(htonl(0xC0000205u)).toString(), "192.0.2.5");
    in_addr v4{};
    inet_pton(AF_INET, "203.0.113.7", &v4);
    EXPECT_EQ(IPAddress(v4).toString(), "203.0.113.7");
    in6_addr v6{};
    inet_pton(AF_INET6, "2001:db8::42", &v6);
    const IPAddress address(v6);
    EXPECT_TRUE(address.isIPv6);
    EXPECT_EQ(address.toString(), "2001:db8::42");
}

TEST(IPAddressTest, ToCharBuffNeverWritesPastTheBuffer) {
    const IPAddress address(std::string("192.0.2.255"));
    char buffer[8];
    memset(buffer, '#', sizeof(buffer));
    // The 11-character text does not fit in 4 bytes, so the buffer must then hold an empty string,
    // and byte 4, just past the given size, must keep its '#'.
    address.toCharBuff(buffer, 4);  // too small for the text
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[4], '#');

    // A size of zero must not write past the buffer either.
    address.toCharBuff(buffer, 0);
    EXPECT_EQ(buffer[4], '#');
}

TEST(IPAddressTest, LocalhostAndMappedIPv4) {
    EXPECT_TRUE(IPAddress(std::string("127.0.0.1")).isLocalhost());
    EXPECT_TRUE(IPAddress(std::string("::1")).isLocalhost());
    EXPECT_FALSE(IPAddress(std::string("127.0.0.2")).isLocalhost());
    EXPECT_FALSE(IPAddress(std::string("::ffff:127.0.0.1")).isLocalhost());

    const IPAddress mapped(std::string("::ffff:192.0.2.1"));
    ASSERT_TRUE(mapped.isMappedIPv4());
    const IPAddress inner = mapped.mappedIPv4();
    EXPECT_FALSE(inner.isIPv6);
    EXPECT_EQ(inner.toString(), "192.0.2.1");

    // None of these is mapped: the form with zeros before the IPv4 part, fffe in place of ffff,
    // ffff in the wrong group, and a plain IPv4 address.
    for (const char *other : {"::192.0.2.1", "::fffe:c000:201", "0:0:0:1:0:ffff:c000:201",
                              "192.0.2.1"}) {
        EXPECT_FALSE(IPAddress(std::string(other)).isMappedIPv4()) << other;
    }
}

TEST(IPAddressTest, DatabaseAndReversedForms) {
    struct Case {
        const char *text, *db, *reversed;
    };
    const Case cases[] = {
        {"10.0.0.200", "-939524086", "200.0.0.10"},
        {"1.0.0.10", "167772161", "10.0.0.1"},
        {"255.255.255.255", "-1", "255.255.255.255"},
        {"0.0.0.0", "0", "0.0.0.0"},
        {"::1", "01000000000000000000000000000000",
         "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0"},
        {"4321:0:1:2:3:4:567:89ab", "ab896705040003000200010000002143",
         "b.a.9.8.7.6.5.0.4.0.0.0.3.0.0.0.2.0.0.0.1.0.0.0.0.0.0.0.1.2.3.4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const IPAddress address{std::string(c.text)};
        EXPECT_EQ(address.dbString(), c.db);
        EXPECT_EQ(address.toReversedString(), c.reversed);
    }
}

TEST(IPAddressTest, MatchesSubnets) {
    struct Case {
        const char *address, *rule;
        bool expected;
    };
    const Case cases[] = {
        // IPv4 prefix lengths and their edges
        {"10.1.2.3", "10.0.0.0/8", true},
        {"11.1.2.3", "10.0.0.0/8", false},
        {"203.0.113.9", "0.0.0.0/0", true},
        {"203.0.113.9", "198.51.100.0/0", true},
        {"10.0.0.1", "10.0.0.0/31", true},
        {"10.0.0.2", "10.0.0.0/31", false},
        {"10.1.2.3", "10.1.2.3/32", true},
        {"10.1.2.4", "10.1.2.3/32", false},
        // masks that are not prefix lengths compare all 32 bits
        {"10.1.2.3", "10.0.0.0/33", false},
        {"10.1.2.3", "10.1.2.3/33", true},
        {"10.1.2.3", "10.0.0.0/-1", false},
        {"10.1.2.3", "10.0.0.0/abc", false},
        {"10.1.2.3", "10.1.2.3/abc", true},
        // dotted netmasks
        {"10.1.2.3", "10.0.0.0/255.0.0.0", true},
        {"10.1.2.3", "10.1.2.0/255.255.255.0", true},
        {"10.1.3.3", "10.1.2.0/255.255.255.0", false},
        // an unparsable network behaves as 255.255.255.255
        {"255.1.2.3", "bogus/8", true},
        {"10.1.2.3", "bogus/8", false},
        // without a prefix: a single address
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.4", "10.1.2.3", false},

        {"2001:db8::1", "2001:db8::/32", true},
        {"2001:db9::1", "2001:db8::/32", false},
        {"2001:db8::1", "2001:db8::/129", false},
        {"2001:db8::1", "2001:db8::/-1", false},
        {"2001:db8::1", "2001:db8::/x", false},
        {"2001:db8::1", "zz::/0", false},
        {"2001:db8::1", "::/0", true},
        {"2001:db8:7fff::1", "2001:db8::/33", true},  // prefix inside a byte
        {"2001:db8:8000::1", "2001:db8::/33", false},
        {"2001:db8::1", "2001:db8::1/128", true},
        {"2001:db8::2", "2001:db8::1/128", false},
        {"2001:db8::1", "2001:db8::1", true},
        {"2001:db8::2", "2001:db8::1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.address << " in " << c.rule);
        EXPECT_EQ(IPAddress(std::string(c.address)).matches(c.rule), c.expected);
    }

    // The two-argument form is what the CIDR form splits into.
    EXPECT_TRUE(IPAddress(std::string("10.1.2.3")).matches("10.0.0.0", "255.0.0.0"));
    // 129 is past the 128 bits of IPv6, so the two-argument form gives false as well.
    EXPECT_FALSE(IPAddress(std::string("2001:db8::1")).matches("2001:db8::", "129"));
}

}  // namespace

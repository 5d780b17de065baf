// Unit tests for the web disk server's text rules: host name to address,
// request path to names, and the Content-Type a stored file is sent with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webdisk/http_text.h"

namespace {

TEST(WebdiskText, HostNamesBecomeAddressesOnlyBelowAConfiguredDomain) {
    const std::string domains = "other.test:example.test";
    const struct {
        const char *host, *address;
    } cases[] = {
        {"demo.example.test", "demo@example.test"},
        {"Demo.EXAMPLE.test", "Demo@EXAMPLE.test"},
        {"john.doe.example.test", "john.doe@example.test"},
        {"demo.other.test", "demo@other.test"},
        // No dot in front of the domain, no local part, or no domain at all:
        // the host stays as it is and is no user's address.
        {"demoexample.test", "demoexample.test"},
        {".example.test", ".example.test"},
        {"example.test", "example.test"},
        {"demo.example.org", "demo.example.org"},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(Webdisk::AddressForHost(c.host, domains), c.address) << c.host;
    EXPECT_EQ(Webdisk::AddressForHost("demo.example.test", ""), "demo.example.test");
}

TEST(WebdiskText, RequestPathsSplitIntoDecodedNames) {
    const struct {
        const char *path;
        bool ok;
        std::vector<std::string> parts;
        bool directory;
    } cases[] = {
        {"/www/", true, {"www"}, true},
        {"/www/index.html", true, {"www", "index.html"}, false},
        {"/www//a///b.css", true, {"www", "a", "b.css"}, false},
        {"/www/my%20file.txt", true, {"www", "my file.txt"}, false},
        {"/www/style.css?v=2", true, {"www", "style.css"}, false},
        {"/www/sub/?x=/y", true, {"www", "sub"}, true},
        {"/www/a%2Fb", true, {"www", "a/b"}, false},
        // Nothing that could navigate or smuggle a byte.
        {"/www/../x", false, {}, false},
        {"/www/./x", false, {}, false},
        {"/www/%2e%2e/x", false, {}, false},
        {"/www/a%00b", false, {}, false},
        {"/www/a%4", false, {}, false},
        {"/www/a%zz", false, {}, false},
        {"www/x", false, {}, false},
        {"", false, {}, false},
    };
    for (const auto &c : cases) {
        std::vector<std::string> parts;
        bool directory = false;
        EXPECT_EQ(Webdisk::SplitRequestPath(c.path, parts, directory), c.ok) << c.path;
        if (!c.ok) continue;
        EXPECT_EQ(parts, c.parts) << c.path;
        EXPECT_EQ(directory, c.directory) << c.path;
    }
}

TEST(WebdiskText, ContentTypesStayOneHeaderLine) {
    EXPECT_EQ(Webdisk::ReplyContentType("text/html"), "text/html");
    EXPECT_EQ(Webdisk::ReplyContentType("text/html; charset=latin1"), "text/html; charset=latin1");
    EXPECT_EQ(Webdisk::ReplyContentType("text/html\r\nSet-Cookie: a=b"), "text/html");
    EXPECT_EQ(Webdisk::ReplyContentType(" image/png\t"), "image/png");
    EXPECT_EQ(Webdisk::ReplyContentType(""), "application/octet-stream");
    EXPECT_EQ(Webdisk::ReplyContentType("\r\n"), "application/octet-stream");
}

}  // namespace

// The web disk HTTP server through the built-in launcher (`korvane --listen
// http=...`): a table of requests over raw connections, a real browser
// loading a page with its image and style sheet, the traffic count with and
// without the advertisement, the traffic limit, paced transfers and a
// client that stalls.  Files are stored as the webmail stores them: rows of
// vq60_diskfiles and blobs in both providers' formats.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "server_env.h"

using namespace krvtest;

namespace {

// The explicit length of 70 keeps every byte of the literal, including the embedded zero bytes
// that the plain C-string constructor would stop at.
const std::string kPNG(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06"
    "\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63\x64\xf8\xcf\x50\x0f\x00\x03\x86"
    "\x01\x80\x5a\x34\x7d\x6b\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    70);
// The page links style.css and logo.png by relative name; both are stored in the same "www"
// folder, so a browser resolving them asks this server for them.
const std::string kIndex =
    "<!DOCTYPE html>\n<html><head><title>Demo site</title><link rel=\"stylesheet\" href=\"style.css\"></head>\n"
    "<body><h1 id=\"title\">Welcome to the demo site</h1><img id=\"logo\" src=\"logo.png\" alt=\"logo\"></body>"
    "</html>\n";
const std::string kStyle = "h1 { color: rgb(0, 128, 0); }\n";

// One HTTP exchange: the request as given, everything until the server
// closes the connection.
struct Reply {
    // `status` is the first line without its CRLF, `head` runs through the CRLF that ends the last
    // header line, and `body` is everything after the blank line.
    std::string raw, status, head, body;
    // The header is matched as a whole line between two CRLFs. This works for the last header too,
    // because `head` keeps its closing CRLF, and the status line never matches because no CRLF
    // comes before it.
    bool HasHeader(const std::string &line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
};

// Returns a connected TCP socket, or -1 when the connection is refused; the caller owns the
// descriptor and must close it.
int Connect(const std::string &address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &remote.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof(remote)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Example: for "HTTP/1.1 200 OK\r\nA: b\r\n\r\nX" the blank line is found at 21, so head is the
// first 23 bytes and body is "X". Without a blank line, head is the whole reply and body is empty.
// An empty input gives an all-empty Reply.
Reply Split(const std::string &raw) {
    Reply r;
    r.raw = raw;
    const size_t end = raw.find("\r\n\r\n");
    r.head = raw.substr(0, end == std::string::npos ? raw.size() : end + 2);
    r.body = end == std::string::npos ? "" : raw.substr(end + 4);
    r.status = raw.substr(0, raw.find("\r\n"));
    return r;
}

class WebdiskHTTPTest : public ::testing::Test {
protected:
    // Each test gets its own environment and database. Group 2 shares and group 3 does not, so
    // user 5 serves nothing. User 4 has only "docs" and no "www". Folder 13, "wwwprivate", only
    // starts with "www" and must not count as the site folder.
    void SetUp() override {
        env_ = std::make_unique<ServerEnv>("webdisk");
        data_ = env_->base.File("data/");
        Shell("mkdir -p '" + data_ + "'");
        env_->db.Exec(
            "UPDATE vq60_prefs SET datafolder='" + data_ + "', domains='other.test:example.test';"
            "INSERT INTO vq60_gruppen (id,titel,share,webdisk,traffic,wd_open_kbs) VALUES "
            "(2,'Web','yes',10485760,-1,0),(3,'NoShare','no',10485760,-1,0);"
            "INSERT INTO vq60_users (id,email,gruppe) VALUES (2,'demo@example.test',2),"
            "(3,'other@example.test',2),(4,'nowww@example.test',2),(5,'noshare@example.test',3);"
            // The other user's folders come first, as the oldest rows.
            "INSERT INTO vq60_diskfolders (id,user,parent,titel) VALUES (5,3,0,'www'),(6,3,5,'secret'),"
            "(10,2,0,'www'),(11,2,10,'sub'),(12,2,0,'private'),(13,2,0,'wwwprivate'),(30,4,0,'docs'),(31,5,0,'www')");
        // demo: the site in "www" (blobs in the user database, the page
        // compressed, the style sheet as a file of its own), a page in
        // "www/sub", and files outside "www" that must never be served.
        AddFile(100, 2, 10, "index.html", "text/html", kIndex, 1, true);
        // Provider 1 stores the blob in the user database and provider 0 as a file of its own; the
        // site mixes both, so each reader path is exercised.
        AddFile(101, 2, 10, "logo.png", "image/png", kPNG, 1);
        AddFile(102, 2, 10, "style.css", "text/css", kStyle, 0);
        AddFile(103, 2, 11, "page.html", "text/html", "SUB-PAGE", 0);
        // The type carries a CR LF and a second header line. The "decoded space" case and the
        // check that follows the table require the reply to contain only "Content-Type:
        // text/plain" and never "X-Injected".
        AddFile(104, 2, 10, "my file.txt", "text/plain\r\nX-Injected: 1", "SPACED", 1);
        // An empty content type must come back as application/octet-stream.
        AddFile(105, 2, 10, "blank.bin", "", "BLANK", 1);
        // Files in folder -1, folder 0 and "www/sub" all share the name page.html. "GET
        // /page.html" must still be 404 without any "-PAGE" text, so only files directly in "www"
        // answer root paths.
        AddFile(106, 2, -1, "page.html", "text/html", "ROOT-PAGE", 1);
        AddFile(107, 2, 0, "page.html", "text/html", "TOP-PAGE", 1);
        AddFile(108, 2, 12, "private.txt", "text/plain", "PRIVATE", 1);
        AddFile(109, 2, 13, "secret.txt", "text/plain", "WWWPRIVATE-SECRET", 1);
        AddFile(110, 3, 5, "index.html", "text/html", "OTHER-INDEX", 0);
        AddFile(111, 3, 6, "secret.txt", "text/plain", "OTHER-SECRET", 0);
        AddFile(120, 4, 30, "index.html", "text/html", "NOWWW-INDEX", 0);
        AddFile(130, 5, 31, "index.html", "text/html", "NOSHARE-INDEX", 0);
        // Everything queued above is written in one call, before any test starts the launcher.
        StoreFiles();
    }

    // Queues a file of `user` in `folder`; StoreFiles() writes the queued
    // ones (blobs and rows, each in one go).
    void AddFile(int id, int user, int folder, const std::string &name, const std::string &type,
                 const std::string &content, int provider, bool compress = false) {
        // The source file is named after the id, so ids must be unique within one environment.
        const std::string source = "source-" + std::to_string(id);
        env_->base.WriteFile(source, content);
        // Each job is one single-quoted shell word, "provider:user:id:path", with ":z" appended
        // when the blob is to be stored compressed.
        blobJobs_ += " '" + std::to_string(provider) + ":" + std::to_string(user) + ":" + std::to_string(id) + ":" +
                     env_->base.File(source) + (compress ? ":z'" : "'");
        std::string escapedType;
        // CR and LF are written as backslash escapes inside the quoted SQL value, so the statement
        // text stays on one line while the column receives the control characters.
        for (char c : type) escapedType += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
        // `size` is the uncompressed length even for compressed blobs. The traffic expectations
        // use these lengths, e.g. 30000 for the compressed data.bin. Neither `name` nor the type
        // is quoted against single quotes.
        rows_ += std::string(rows_.empty() ? "" : ",") + "(" + std::to_string(id) + "," + std::to_string(user) + "," +
                 std::to_string(folder) + ",'" + name + "'," + std::to_string(content.size()) + ",'" + escapedType +
                 "'," + std::to_string(provider) + ")";
    }
    // An ASSERT failure here returns only from this helper. The test is still marked failed, but
    // the rows are then not inserted and the queues are not cleared.
    void StoreFiles() {
        ASSERT_EQ(Shell("python3 " KRV_SOURCE_DIR "/tests/support/webdisk_blob.py '" + data_ + "'" + blobJobs_), 0);
        env_->db.Exec("INSERT INTO vq60_diskfiles (id,user,ordner,dateiname,size,contenttype,blobstorage) VALUES " +
                      rows_);
        // Clearing the queues lets a test queue and store more files later without inserting the
        // SetUp rows a second time.
        blobJobs_.clear();
        rows_.clear();
    }

    // The launcher serving http on `address` (each test its own).
    void Start(const std::string &address, int timeout = 2, const std::vector<std::string> &extraArgs = {}) {
        // Each test listens on its own loopback address. The timeout goes into the configuration
        // as http_timeout, and the stalled-client test expects its default of 2 in the log text.
        address_ = address;
        port_ = FreePort();
        env_->WriteConfig({"http_timeout=" + std::to_string(timeout)});
        std::vector<std::string> args = {"--listen", "http=" + address_ + ":" + std::to_string(port_)};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        launcher_ = std::make_unique<Daemon>(args, env_->base.path());
        // Waits until `ss` reports a listening socket on the port, so the first connection cannot
        // race the launcher's start-up.
        ASSERT_TRUE(WaitFor([&] {
            return Capture("ss -Hltn 'sport = :" + std::to_string(port_) + "'").find("LISTEN") != std::string::npos;
        }));
    }

    // A refused connection yields an empty Reply, so the comparisons fail instead of the test
    // crashing. The reply is read until the server closes the connection or ReadAll's limit of
    // 10000 runs out.
    Reply Send(const std::string &request) {
        const int fd = Connect(address_, port_);
        if (fd < 0) return {};
        WriteAll(fd, request);
        Reply r = Split(ReadAll(fd, 10000));
        close(fd);
        return r;
    }
    Reply Get(const std::string &path, const std::string &host = "demo.example.test") {
        return Send("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: test\r\n\r\n");
    }
    // std::stoll throws if the query returns an empty result, e.g. for a user id with no row.
    int64_t TrafficDown(int user) {
        return std::stoll(env_->db.Scalar("SELECT traffic_down FROM vq60_users WHERE id=" + std::to_string(user)));
    }

    std::unique_ptr<ServerEnv> env_;
    std::string data_, address_, blobJobs_, rows_;
    int port_ = 0;
    std::unique_ptr<Daemon> launcher_;
};

}  // namespace

TEST_F(WebdiskHTTPTest, RequestsAreAnsweredFromTheOwnersWWWFolderOnly) {
    Start("127.0.14.1");
    // A 600-character header line and 150 header lines must each be refused with 400.
    const std::string longLine = "X-Long: " + std::string(600, 'a') + "\r\n";
    std::string manyLines;
    for (int i = 0; i < 150; ++i) manyLines += "X-Line-" + std::to_string(i) + ": x\r\n";
    const struct {
        std::string name, request, status, contains, never;
    } cases[] = {
        {"index page", "GET / HTTP/1.1\r\nHost: demo.example.test\r\n\r\n", "HTTP/1.1 200 OK", "Welcome", ""},
        {"host with port", "GET / HTTP/1.1\r\nHost: demo.example.test:8080\r\n\r\n", "HTTP/1.1 200 OK", "Welcome", ""},
        {"lower case", "get /style.css http/1.0\r\nhost: DEMO.example.test\r\n\r\n", "http/1.0 200 OK", kStyle, ""},
        {"POST", "POST /sub/page.html HTTP/1.0\r\nHost: demo.example.test\r\n\r\n", "HTTP/1.0 200 OK", "SUB-PAGE", ""},
        {"decoded space", "GET /my%20file.txt HTTP/1.1\r\nHost: demo.example.test\r\n\r\n", "HTTP/1.1 200 OK",
         "SPACED", "X-Injected"},
        {"PUT", "PUT / HTTP/1.1\r\nHost: demo.example.test\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "Invalid/unsupported request method", "Welcome"},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: demo.example.test\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "Invalid/unsupported protocol in HTTP request", "Welcome"},
        {"no protocol", "GET /\r\nHost: demo.example.test\r\n\r\n", "HTTP/1.1 400 Bad Request", "Invalid HTTP request",
         "Welcome"},
        {"over-long line", "GET / HTTP/1.1\r\n" + longLine + "Host: demo.example.test\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "Invalid HTTP request", "Welcome"},
        {"too many lines", "GET / HTTP/1.1\r\nHost: demo.example.test\r\n" + manyLines + "\r\n",
         "HTTP/1.1 400 Bad Request", "Invalid HTTP request", "Welcome"},
        {"unknown host", "GET / HTTP/1.1\r\nHost: nobody.example.test\r\n\r\n", "HTTP/1.1 404 Page Not Found",
         "The requested user subdomain cannot be found.", ""},
        {"group without sharing", "GET / HTTP/1.1\r\nHost: noshare.example.test\r\n\r\n",
         "HTTP/1.1 404 Page Not Found", "The requested user subdomain cannot be found.", "NOSHARE"},
        {"no host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Page Not Found",
         "The requested user subdomain cannot be found.", ""},
        {"missing middle folder", "GET /nosuch/page.html HTTP/1.1\r\nHost: demo.example.test\r\n\r\n",
         "HTTP/1.1 404 Page Not Found", "The requested file does not exist.", "-PAGE"},
        {"missing file", "GET /page.html HTTP/1.1\r\nHost: demo.example.test\r\n\r\n", "HTTP/1.1 404 Page Not Found",
         "The requested file does not exist.", "-PAGE"},
        {"folder outside www", "GET /private/private.txt HTTP/1.1\r\nHost: demo.example.test\r\n\r\n",
         "HTTP/1.1 404 Page Not Found", "", "PRIVATE"},
        {"user without www", "GET / HTTP/1.1\r\nHost: nowww.example.test\r\n\r\n", "HTTP/1.1 404 Page Not Found",
         "The requested file does not exist.", "NOWWW"},
        {"other user's folder", "GET /secret/secret.txt HTTP/1.1\r\nHost: demo.example.test\r\n\r\n",
         "HTTP/1.1 404 Page Not Found", "", "OTHER"},
        {"dot dot", "GET /../private/private.txt HTTP/1.1\r\nHost: demo.example.test\r\n\r\n",
         "HTTP/1.1 404 Page Not Found", "", "PRIVATE"},
        {"relative target", "GET private/secret.txt HTTP/1.1\r\nHost: demo.example.test\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "Invalid HTTP request", "SECRET"},
        {"absolute URL", "GET http://demo.example.test/index.html HTTP/1.1\r\nHost: demo.example.test\r\n\r\n",
         "HTTP/1.1 400 Bad Request", "Invalid HTTP request", "Welcome"},
        {"asterisk", "GET * HTTP/1.1\r\nHost: demo.example.test\r\n\r\n", "HTTP/1.1 400 Bad Request",
         "Invalid HTTP request", ""},
        {"escaped dot dot", "GET /sub/%2e%2e/index.html HTTP/1.1\r\nHost: demo.example.test\r\n\r\n",
         "HTTP/1.1 404 Page Not Found", "", "Welcome"},
        {"other user's site", "GET / HTTP/1.1\r\nHost: other.example.test\r\n\r\n", "HTTP/1.1 200 OK", "OTHER-INDEX",
         "Welcome"},
    };
    for (const auto &c : cases) {
        const Reply r = Send(c.request);
        EXPECT_EQ(r.status, c.status) << c.name << ":\n" << r.raw;
        // An empty `contains` always matches, because find("") returns 0; those cases check only
        // the status and the `never` text.
        EXPECT_NE(r.raw.find(c.contains), std::string::npos) << c.name << ":\n" << r.raw;
        if (!c.never.empty()) {
            EXPECT_EQ(r.raw.find(c.never), std::string::npos) << c.name << ":\n" << r.raw;
        }
        EXPECT_TRUE(r.HasHeader("Connection: close")) << c.name;
        // Every reply, error pages included, must state a length. Its digits start 16 characters
        // after the match, the length of "Content-Length: ". std::stoul stops at the CR, so e.g.
        // "Content-Length: 30\r\n" reads as 30.
        const size_t length = r.head.find("Content-Length: ");
        ASSERT_NE(length, std::string::npos) << c.name;
        EXPECT_EQ(std::stoul(r.head.substr(length + 16)), r.body.size()) << c.name;
    }

    Reply index = Get("/");
    // index.html was stored compressed, so an exact match shows it is served decompressed.
    EXPECT_EQ(index.body, kIndex);
    EXPECT_TRUE(index.HasHeader("Content-Type: text/html"));
    EXPECT_NE(index.head.find("\r\nServer: Korvane/"), std::string::npos);
    // Together with the next line this fetches /logo.png twice; the table above never asks for it,
    // which makes the log count below 2.
    EXPECT_TRUE(Get("/logo.png").HasHeader("Content-Type: image/png"));
    EXPECT_EQ(Get("/logo.png").body, kPNG);
    EXPECT_TRUE(Get("/my%20file.txt").HasHeader("Content-Type: text/plain"));
    EXPECT_TRUE(Get("/blank.bin").HasHeader("Content-Type: application/octet-stream"));
    // The same refusal in an inetd-style process.
    const RunResult inetd = RunKorvane({"--http"}, env_->base.path(),
                                       "GET private/secret.txt HTTP/1.0\r\nHost: demo.example.test\r\n\r\n");
    // rfind with position 0 is a starts-with check on the process's output.
    EXPECT_EQ(inetd.out.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << inetd.out;
    EXPECT_EQ(inetd.out.find("SECRET"), std::string::npos) << inetd.out;
    // A refused method is answered with 400 even without a Host header, and the error page body
    // starts with fixed HTML.
    const Reply bad = Send("PUT / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(bad.body.rfind("<html>\r\n<head>\r\n<title>Bad Request</title>\r\n</head>\r\n<body>\r\n<h1>Bad Request</h1>"
                             "\r\n<p>\r\nYour HTTP client made a request",
                             0),
              0u)
        << bad.body;
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE iComponent=8 AND szEntry LIKE "
                              "'%] demo.example.test - GET /logo.png HTTP/1.1'"),
              "2");
    // The ten 400 entries come from eight table cases (PUT, HTTP/2.0, no protocol, over-long line,
    // too many lines, relative target, absolute URL, asterisk), the inetd-style run, and the PUT
    // just above.
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE iComponent=8 AND szEntry LIKE "
                              "'%] Sending error page (Error 400: Bad Request)'"),
              "10");
}

// A real browser: the page, its image and its style sheet, by name through
// the host name the user's address makes.
TEST_F(WebdiskHTTPTest, ABrowserLoadsThePageWithItsImageAndStyleSheet) {
    Start("127.0.14.2");
    const std::string profile = env_->base.File("chromium");
    // The resolver rule sends demo.example.test to the test address, so the browser's Host header
    // carries the port, which the "host with port" case shows is ignored.
    const std::string dom = Capture(
        "HOME='" + profile + "' timeout 90 chromium --headless --no-sandbox --disable-gpu --no-first-run "
        "--user-data-dir='" + profile + "' --host-resolver-rules='MAP demo.example.test " + address_ +
        "' --dump-dom http://demo.example.test:" + std::to_string(port_) + "/ 2>/dev/null");
    EXPECT_NE(dom.find("<h1 id=\"title\">Welcome to the demo site</h1>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<img id=\"logo\" src=\"logo.png\""), std::string::npos) << dom;
    // The trailing space makes "/ " match only the root request and not "/logo.png" or
    // "/style.css". Each of the three must appear exactly once in the log.
    for (const char *file : {"/ ", "/logo.png ", "/style.css "})
        EXPECT_EQ(env_->db.Scalar(std::string("SELECT COUNT(*) FROM vq60_krv_logs WHERE iComponent=8 AND szEntry "
                                              "LIKE '%demo.example.test - GET ") + file + "HTTP/1.1'"),
                  "1")
            << file;
    // Every byte of the three files, and nothing else, is counted (the
    // browser does not wait for the server to write the count).
    const int64_t files = static_cast<int64_t>(kIndex.size() + kPNG.size() + kStyle.size());
    EXPECT_TRUE(WaitFor([&] { return TrafficDown(2) == files; })) << TrafficDown(2);
}

TEST_F(WebdiskHTTPTest, TrafficCountsTheFileBytesAndTheLimitStopsTheTransfer) {
    Start("127.0.14.3");
    ASSERT_EQ(Get("/logo.png").body, kPNG);
    ASSERT_EQ(Get("/style.css").body, kStyle);
    // 70 bytes of image plus the 30 bytes of kStyle give 100.
    EXPECT_EQ(TrafficDown(2), static_cast<int64_t>(kPNG.size() + kStyle.size()));

    // The advertisement goes after HTML files and is not counted.
    const std::string html(1000, 'h'), ad = "<p>" + std::string(43, 'a') + "</p>";
    ASSERT_EQ(ad.size(), 50u);
    AddFile(140, 2, 10, "ad.html", "text/html", html, 1);
    StoreFiles();
    // Resetting traffic_down to 0 makes the next sums start fresh.
    env_->db.Exec("INSERT INTO vq60_groupoptions (gruppe,module,`key`,value) VALUES (2,'Webdisk','wdhttpadsig','" + ad +
                  "'); UPDATE vq60_users SET traffic_down=0 WHERE id=2");
    Reply r = Get("/ad.html");
    // 1050 is the 1000-byte file plus the 50-byte advertisement.
    EXPECT_TRUE(r.HasHeader("Content-Length: 1050")) << r.head;
    EXPECT_EQ(r.body, html + ad);
    EXPECT_EQ(Get("/style.css").body, kStyle);
    // The advertisement's 50 bytes are not counted, so the total is 1000 plus 30. The style sheet
    // gets no advertisement because it is not HTML.
    EXPECT_EQ(TrafficDown(2), 1000 + static_cast<int64_t>(kStyle.size()));

    // Limits beyond 32 bits: used + file size above the limit is refused.
    env_->db.Exec("UPDATE vq60_gruppen SET traffic=5000000000 WHERE id=2; "
                  "UPDATE vq60_users SET traffic_up=4999999990, traffic_down=0 WHERE id=2");
    EXPECT_EQ(Get("/my%20file.txt").body, "SPACED");
    r = Get("/logo.png");
    // The status text is compared exactly as the server spells it.
    EXPECT_EQ(r.status, "HTTP/1.1 503 Bandwith Limit Exceeded");
    EXPECT_NE(r.body.find("There is no further information about this error available."), std::string::npos);
    // The refused image adds nothing; only the 6 bytes of my file.txt are counted.
    EXPECT_EQ(TrafficDown(2), 6);
    // The user's extra traffic raises the limit.
    env_->db.Exec("UPDATE vq60_users SET traffic_add=1000 WHERE id=2");
    EXPECT_EQ(Get("/logo.png").body, kPNG);
    EXPECT_EQ(TrafficDown(2), 6 + static_cast<int64_t>(kPNG.size()));
}

TEST_F(WebdiskHTTPTest, PacedTransfersArriveWhole) {
    Start("127.0.14.4");
    std::string content;
    // The bytes vary along the file, so a dropped, repeated or reordered chunk changes the body.
    for (int i = 0; i < 30000; ++i) content += static_cast<char>((i * 7919) % 256);
    AddFile(150, 2, 11, "data.bin", "application/octet-stream", content, 1, true);
    StoreFiles();
    // 100 KiB/s: chunks of 512 bytes.
    env_->db.Exec("UPDATE vq60_gruppen SET wd_open_kbs=100 WHERE id=2");
    const Reply r = Get("/sub/data.bin");
    EXPECT_EQ(r.status, "HTTP/1.1 200 OK");
    // EXPECT_TRUE instead of EXPECT_EQ makes a failure print only the size, not 30000 binary
    // bytes.
    EXPECT_TRUE(r.body == content) << r.body.size();
    // The compressed blob counts with its stored size of 30000, the uncompressed length.
    EXPECT_EQ(TrafficDown(2), 30000);
}

// Parallel downloads: the traffic that one of them takes is gone for the
// others before any byte is sent.
TEST_F(WebdiskHTTPTest, ParallelDownloadsCannotPassTheLimitTogether) {
    Start("127.0.14.6");
    const std::string content(100000, 'p');
    AddFile(160, 2, 10, "big.bin", "application/octet-stream", content, 1);
    StoreFiles();
    // Room for one download; each takes about half a second.
    env_->db.Exec("UPDATE vq60_gruppen SET traffic=150000, wd_open_kbs=200 WHERE id=2");
    std::vector<int> fds;
    for (int i = 0; i < 5; ++i) {
        fds.push_back(Connect(address_, port_));
        ASSERT_GE(fds.back(), 0);
    }
    // All five requests are written before any reply is read, so the downloads overlap in the
    // server.
    for (int fd : fds) WriteAll(fd, "GET /big.bin HTTP/1.1\r\nHost: demo.example.test\r\n\r\n");
    int served = 0, refused = 0;
    // Replies are read in connection order; a served reply takes until the paced transfer ends.
    for (int fd : fds) {
        const Reply r = Split(ReadAll(fd, 10000));
        close(fd);
        if (r.status == "HTTP/1.1 200 OK" && r.body == content) ++served;
        if (r.status == "HTTP/1.1 503 Bandwith Limit Exceeded") ++refused;
    }
    EXPECT_EQ(served, 1);
    EXPECT_EQ(refused, 4);
    // Only the served download is counted; the four refusals add nothing.
    EXPECT_EQ(TrafficDown(2), 100000);
}

// A client that never finishes its request head gets nothing and is
// dropped within the time limit: by the launcher, which has given it no
// process, and by an inetd-style process.
TEST_F(WebdiskHTTPTest, AStalledClientIsDroppedWithinTheTimeLimit) {
    Start("127.0.14.5");
    const auto stalled = [](int fd) {
        // The head is never ended with a blank line, so the server never has a whole request.
        WriteAll(fd, "GET / HTTP/1.1\r\nHost: demo.example.test\r\n");
        const auto start = std::chrono::steady_clock::now();
        // The read limit is far longer than the server's time limit. An empty reply within 6
        // seconds shows the server closed the connection on its own, without answering.
        const std::string got = ReadAll(fd, 15000);
        EXPECT_EQ(got, "");
        EXPECT_LE(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count(),
                  6);
    };
    const int fd = Connect(address_, port_);
    ASSERT_GE(fd, 0);
    stalled(fd);
    close(fd);
    EXPECT_TRUE(WaitFor([&] {
        return FileText(launcher_->errFile()).find("http: request head from 127.0.0.1 not complete within 2 s, "
                                                   "closed") != std::string::npos;
    })) << FileText(launcher_->errFile());

    // The inetd-style process serves one already-connected socket; after the time limit it must
    // exit with 0.
    SocketChild inetd = StartOnSocket({"--http"}, env_->base.path());
    stalled(inetd.client);
    EXPECT_EQ(inetd.Wait(), 0);
    EXPECT_EQ(TrafficDown(2), 0);
    // The timeout entry in the database comes only from the inetd-style process; the launcher
    // reported its drop on stderr.
    EXPECT_EQ(env_->db.Scalar("SELECT COUNT(*) FROM vq60_krv_logs WHERE iComponent=8 AND szEntry LIKE "
                              "'%Closing connection due to timeout'"),
              "1");
}

// Request heads that come in slowly from many addresses, more than there
// are processes for sessions, take none: a normal request is answered at
// once while they are all still open, and each is answered once whole.
TEST_F(WebdiskHTTPTest, SlowRequestHeadsLeaveTheServiceToNormalClients) {
    // A 20-second time limit keeps the slow heads open for the whole test. The 12 clients
    // outnumber the 10 allowed children, and each comes from its own source address.
    Start("127.0.14.7", 20, {"--max-children", "10"});
    std::vector<int> slow;
    for (int i = 1; i <= 12; ++i) {
        slow.push_back(ConnectFrom(address_, port_, "127.0.15." + std::to_string(i)));
        ASSERT_GE(slow.back(), 0);
        WriteAll(slow.back(), "GET /style.css HTTP/1.1\r\nHost: demo.example.test\r\n");
    }
    // The pause gives the launcher time to accept all twelve connections before the normal
    // request.
    usleep(300 * 1000);
    const auto start = std::chrono::steady_clock::now();
    const Reply normal = Get("/logo.png");
    // The normal request must be answered within 3 seconds, while every slow head is still open.
    EXPECT_LE(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count(), 3);
    EXPECT_EQ(normal.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(normal.body, kPNG);
    for (int fd : slow) {
        char byte;
        // recv with MSG_DONTWAIT returns -1 with EAGAIN on an open socket with no data; 0 would
        // mean the server had closed it.
        EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), -1) << "still open, nothing answered yet";
        EXPECT_EQ(errno, EAGAIN);
    }
    // Ending each head now must get each client its own answer, the style sheet.
    for (int fd : slow) WriteAll(fd, "User-Agent: slow\r\n\r\n");
    for (int fd : slow) {
        const Reply r = Split(ReadAll(fd, 10000));
        EXPECT_EQ(r.status, "HTTP/1.1 200 OK");
        EXPECT_EQ(r.body, kStyle);
        close(fd);
    }
}

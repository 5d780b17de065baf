// HTTP - the web disk's HTTP server: one request on standard input/output.
//
// Users whose group allows sharing publish the folder "www" of their web
// disk as a small web site under the host name made of their address with
// the "@" replaced by a dot.  One request per connection ("Connection:
// close"), GET and POST alike, no bodies, ranges or conditional requests.
// A request path is looked up strictly below the owner's "www" folder:
// every part must exist there, so a missing part is a 404 and never a file
// of another folder or another user.  The bytes sent are counted against
// the user's monthly traffic, and the transfer can be paced and an
// advertisement appended to HTML files (group settings).
//
// Reading the request head is bounded: the setting `http_timeout` (seconds,
// default kDefaultTimeout) for the whole head, lines of at most kLineLimit
// bytes and at most kMaxHeaderLines lines.  A client that stalls gets
// nothing; an over-long or surplus line is a 400.  Log lines use
// component 8 and begin with the peer address in brackets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Indexed by HTTP::parseError_; 0 is a valid request.
extern const char *const HTTPParseErrorMessages[4];

// The status codes of the error pages.
enum HTTPError {
    HTTP_BAD_REQUEST = 400,
    HTTP_UNAUTHORIZED = 401,
    HTTP_NOT_FOUND = 404,
    HTTP_INTERNAL_ERROR = 500,
    HTTP_BANDWIDTH_EXCEEDED = 503,
};

// One published file (a row of vq60_diskfiles).
struct WebdiskFileInfo {
    int id = 0;
    int64_t size = 0;          // bytes
    std::string contentType;   // as stored
    std::string fileName;
    int blobProvider = 0;      // 0 when blob storage is off
};

class HTTP {
public:
    static constexpr size_t kLineLimit = 511;      // line end included
    static constexpr int kMaxHeaderLines = 100;    // request line included
    static constexpr int kDefaultTimeout = 30;     // seconds for the request head

    HTTP();
    ~HTTP();
    HTTP(const HTTP &) = delete;
    HTTP &operator=(const HTTP &) = delete;

    // Reads the request head and answers it.
    void Run();
    // Parses one line of the request head; false when reading must stop.
    bool ProcessLine(char *line);
    // Answers a parsed, valid request.
    void ProcessRequest();
    // The file at `path` (request path with "/www" in front) of user
    // `userId`, or null.
    std::unique_ptr<WebdiskFileInfo> FindWebdiskFile(std::string path, int userId);
    // Status line, headers and the file's bytes; counts the traffic.
    void SendFile(WebdiskFileInfo *file);
    // An error page for `code`; `message` (may be null) is the detail line.
    void ErrorPage(HTTPError code, const char *message);
    // Status line and headers for a body of `length` bytes.
    void PrintHeaders(int code, const char *title, int64_t length, const char *type);


private:
    void Log(int severity, const char *format, ...) __attribute__((format(printf, 3, 4)));
    // Counts `bytes` of traffic ahead of sending them; false when the
    // limit does not allow them.
    bool ReserveTraffic(int64_t bytes);
    // Brings the count from the `reserved` bytes to the `sent` ones.
    void CountTraffic(int64_t sent, int64_t reserved);

    char *peer_ = nullptr;           // owned; "(unknown)" when not a socket
    int64_t trafficLimit_ = -1;      // bytes; -1 unlimited
    int64_t trafficUsed_ = 0;        // traffic_up + traffic_down
    int speedLimit_ = -1;            // KiB per second; -1 unpaced
    int userId_ = 0;
    int method_ = 0;                 // 0 GET, 1 POST
    int parseError_ = 1;
    int lineCount_ = 0;
    std::string adText_;             // group option wdhttpadsig
    std::string path_;
    std::string host_;               // without port
    std::string protocol_ = "HTTP/1.1";
    std::string userAgent_;

    int timeoutSeconds_ = kDefaultTimeout;
    bool timeout_ = false;  // the client kept the session waiting too long
    bool quit_ = false;     // a stop request ended the session
};

// Requests the stop of the session (session_stop.h).
void HTTP_SignalHandler(int signal);

// The --http run mode: one request on standard input/output.
void RunHTTPServer();

namespace Core {
struct Protocol;
// HTTP as the entry point registers it (http_protocol.cpp).
Protocol HTTPProtocol();
}  // namespace Core

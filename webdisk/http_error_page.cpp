// Error pages and the status line with the headers every reply carries.
#include <string>

#include "core/session_io.h"
#include "http.h"
#include "version.h"

namespace {

// One page per status code: `title` goes into the status line, the page's title and its heading,
// and `text` is the fixed paragraph shown under it.
struct ErrorText {
    int code;
    const char *title, *text;
};

// Looked up by ErrorPage through the numeric value of HTTPError, so each code here must equal one
// of that enum's values to be found.
const ErrorText kErrors[] = {
    {400, "Bad Request",
     "Your HTTP client made a request this server cannot understand. Please try again with an other HTTP client "
     "or contact the server's administator."},
    {401, "Unauthorized",
     "You are not allowed to access this page. Please try again or contact the servers's administator, if you "
     "think this is an error of the server."},
    {404, "Page Not Found",
     "The requested page does not exist. Please check the URL and try again or contact the server's "
     "administrator."},
    {500, "Internal Server Error",
     "This server cannot process your request now because of internal technical problems. Please try again "
     "later or contact the server's administrator."},
    {503, "Bandwith Limit Exceeded",
     "The bandwith limit of this host has exceeded for this month. Please try again next month."},
};
// Taken when no entry matches the code; its title then also becomes the reason phrase of the
// status line.
const ErrorText kUnknownError = {0, "Unknown error", "An unknown error occured."};

// Sent in the Server header of every reply and in the address line of every error page; fixed when
// the program is built.
const char kServer[] = "Korvane/" KORVANE_VERSION " (x86_64)";

}  // namespace

// The status line repeats the version of the request line (protocol_, "HTTP/1.1" until a request
// line is parsed). `length` must be the exact body size, because the client gets no other end of
// the body. Example: code 404 gives "HTTP/1.0 404 Page Not Found" for a 1.0 request.
void HTTP::PrintHeaders(int code, const char *title, int64_t length, const char *type) {
    my_printf("%s %03d %s\r\n", protocol_.c_str(), code, title);
    my_printf("Server: %s\r\n", kServer);
    my_printf("Connection: close\r\n");
    my_printf("Content-Length: %lld\r\n", static_cast<long long>(length));
    my_printf("Content-Type: %s\r\n", type);
    my_printf("\r\n");
}

// The body is built whole before the headers so that its byte count can be announced. The first
// entry whose code matches is kept, because later entries no longer pass the pointer test.
void HTTP::ErrorPage(HTTPError code, const char *message) {
    const ErrorText *error = &kUnknownError;
    for (const ErrorText &e : kErrors)
        if (e.code == code) error = &e;
    const std::string title = error->title;
    const std::string body = "<html>\r\n<head>\r\n<title>" + title + "</title>\r\n</head>\r\n<body>\r\n<h1>" + title +
                             "</h1>\r\n<p>\r\n" + error->text + "</p>\r\n<p>\r\n" +
                             (message ? message : "There is no further information about this error available.") +
                             "</p>\r\n<address>" + kServer + "</address></body>\r\n</html>\r\n";
    Log(1, "Sending error page (Error %d: %s)", static_cast<int>(code), error->title);
    PrintHeaders(code, error->title, static_cast<int64_t>(body.size()), "text/html");
    // The page follows the headers at once, and the flush sends it before the session returns.
    my_fwrite(body.data(), 1, body.size(), stdout);
    my_fflush(stdout);
}

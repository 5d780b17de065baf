// The web disk HTTP session: construction and teardown, reading the request
// head under its time and size bounds, and parsing its lines.
#include <signal.h>
#include <stdio.h>
#include <strings.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/session_io.h"
#include "core/session_stop.h"
#include "core/utils.h"
#include "http.h"

const char *const HTTPParseErrorMessages[4] = {
    "No error (valid request)",
    "Invalid HTTP request",
    "Invalid/unsupported protocol in HTTP request",
    "Invalid/unsupported request method",
};

namespace {

constexpr int kComponent = 8;

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && Core::Utils::EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// The words of a line, separated by spaces or tabs.
std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        const size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

std::string_view WithoutLineEnd(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

}  // namespace

// SIGINT, SIGTERM, SIGHUP and SIGUSR1: the session ends at its next wait
// for the client (at once when it waits).
void HTTP_SignalHandler(int) { Core::RequestStop(); }

HTTP::HTTP() {
    const char *peer = utils->GetPeerAddress(false);
    const char *text = peer ? peer : "(unknown)";
    const size_t size = strlen(text) + 1;
    peer_ = static_cast<char *>(Core::Utils::SafeMalloc(size));
    memcpy(peer_, text, size);
}

HTTP::~HTTP() { free(peer_); }

void HTTP::Log(int severity, const char *format, ...) {
    const std::string prefix = std::string("[") + peer_ + "] ";
    va_list args;
    va_start(args, format);
    Core::LogV(kComponent, severity, prefix.c_str(), format, args);
    va_end(args);
}

void HTTP::Run() {
    const char *timeout = cfg->Get("http_timeout");
    if (timeout && *timeout) timeoutSeconds_ = atoi(timeout);
    if (timeoutSeconds_ <= 0) timeoutSeconds_ = kDefaultTimeout;

    Core::InstallStopHandlers(HTTP_SignalHandler);
    signal(SIGPIPE, SIG_IGN);

    parseError_ = 1;
    lineCount_ = 0;
    // One deadline for the whole head: a client cannot keep the process by
    // trickling lines.  A client that stops reading the reply ends it after
    // the timeout (per wait).
    Core::Stream &client = ServerStream();
    client.SetIdleLimit(timeoutSeconds_ * 1000);
    client.SetDeadline(timeoutSeconds_ * 1000);
    std::string line;
    for (;;) {
        const LineRead read = ReadBoundedLine(line, kLineLimit);
        if (read == LineRead::Closed) break;
        if (read == LineRead::TooLong || lineCount_ >= kMaxHeaderLines) {
            Log(1, read == LineRead::TooLong ? "Request line too long" : "Too many header lines");
            parseError_ = 1;
            break;
        }
        if (!ProcessLine(line.data())) break;
    }
    client.ClearDeadline();
    timeout_ = client.EndReason() == Core::StreamEnd::TimedOut;
    quit_ = client.EndReason() == Core::StreamEnd::Stopped;

    if (timeout_ || quit_) {
        // Nothing is answered to a request that never arrived whole.
        Log(1, timeout_ ? "Closing connection due to timeout" : "Closing connection due to set quit flag");
        return;
    }
    if (parseError_ != 0)
        ErrorPage(HTTP_BAD_REQUEST, HTTPParseErrorMessages[parseError_]);
    else
        ProcessRequest();
    my_fflush(stdout);
}

bool HTTP::ProcessLine(char *line) {
    const std::string_view text(line);
    if (text.empty() || text == "\r" || text == "\r\n" || text == "\n") return false;

    if (lineCount_ == 0) {
        if (StartsWithIgnoringCase(text, "GET "))
            method_ = 0;
        else if (StartsWithIgnoringCase(text, "POST "))
            method_ = 1;
        else {
            parseError_ = 3;
            return false;
        }
        const std::vector<std::string_view> words = Words(WithoutLineEnd(text));
        if (words.size() < 3) {
            parseError_ = 1;
            return false;
        }
        if (!Core::Utils::EqualsIgnoringCase(words[2], "HTTP/1.0") &&
            !Core::Utils::EqualsIgnoringCase(words[2], "HTTP/1.1")) {
            parseError_ = 2;
            return false;
        }
        // Only a path from the root ("/..."): anything else would be glued
        // onto "/www" and name a folder beside it ("private/x" is
        // "/wwwprivate/x"); absolute URLs and "*" are no files either.
        if (words[1].front() != '/') {
            parseError_ = 1;
            return false;
        }
        path_ = std::string(words[1]);
        protocol_ = std::string(words[2]);
        parseError_ = 0;
    } else {
        const size_t space = text.find(' ');
        const std::string_view name = text.substr(0, space);
        if (space != std::string_view::npos && !name.empty() && name.back() == ':') {
            // The value: after the name and the one character following it.
            std::string_view value = text.substr(std::min(text.size(), space + 1));
            while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' '))
                value.remove_suffix(1);
            if (Core::Utils::EqualsIgnoringCase(name, "Host:"))
                host_ = std::string(value.substr(0, value.find(':')));
            else if (Core::Utils::EqualsIgnoringCase(name, "User-Agent:"))
                userAgent_ = std::string(value);
        }
    }
    ++lineCount_;
    return true;
}

void RunHTTPServer() {
    HTTP server;
    server.Run();
}

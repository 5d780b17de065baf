// Core::Exception - the one exception type for fatal and reportable errors.
//
// Thrown by value, caught by reference at the entry point, which shows it
// to the peer in the protocol's words (the fatal-error writer each protocol
// registers, protocol.h; else Output) and to the system log, then ends the
// process with status 1.
#pragma once

#include <cstdio>
#include <string>

namespace Core {

class Exception {
public:
    Exception(const char *title, const char *detail);
    explicit Exception(const char *detail);
    Exception(const std::string &title, const std::string &detail)
        : Exception(title.c_str(), detail.c_str()) {}

    const std::string &Title() const { return title_; }
    const std::string &Detail() const { return detail_; }
    // Title, ": " when the title is not empty, detail.
    std::string Text() const;

    // Fatal-error replies, written with plain stdio to `out`.  OutputLine:
    // `headline`, with `details` a space and Text(), then CR LF.  Output:
    // the plain form of the modes that have no client.
    void OutputLine(const char *headline, bool details, FILE *out) const;
    void Output(FILE *out = stdout) const;

private:
    std::string title_;
    std::string detail_;
};

}  // namespace Core

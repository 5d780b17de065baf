// Core::Exception and the fatal-error texts each protocol shows its peer.
#include "exception.h"

namespace Core {

Exception::Exception(const char *title, const char *detail)
    : title_(title ? title : ""), detail_(detail ? detail : "") {}

Exception::Exception(const char *detail) : detail_(detail ? detail : "") {}

std::string Exception::Text() const {
    return title_.empty() ? detail_ : title_ + ": " + detail_;
}

void Exception::SMTPOutput(bool details, FILE *out) const {
    fprintf(out, "421-The service encountered an internal error and is temporarily\r\n");
    fprintf(out, "421%cunavailable.\r\n", details ? '-' : ' ');
    if (details) {
        fprintf(out, "421-Error details: %s%c\r\n", title_.c_str(), title_.empty() ? ' ' : ':');
        fprintf(out, "421 \t%s\r\n", detail_.c_str());
    }
    fflush(out);
}

static void ShortForm(FILE *out, const char *headline, bool details, const std::string &title,
                      const std::string &detail) {
    fputs(headline, out);
    if (details)
        fprintf(out, " %s%s%s", title.c_str(), title.empty() ? "" : ": ", detail.c_str());
    fputs("\r\n", out);
    fflush(out);
}

void Exception::IMAPOutput(bool details, FILE *out) const {
    ShortForm(out, "* BYE The service is temporarily unavailable.", details, title_, detail_);
}

void Exception::POP3Output(bool details, FILE *out) const {
    ShortForm(out, "-ERR The service is temporarily unavailable.", details, title_, detail_);
}

void Exception::FTPOutput(bool details, FILE *out) const {
    ShortForm(out, "421 The service is temporarily unavailable.", details, title_, detail_);
}

void Exception::Output(FILE *out) const {
    fprintf(out, "Error while running Korvane:\n\t%s%s%s\n\n", title_.c_str(),
            title_.empty() ? "" : ": ", detail_.c_str());
    fflush(out);
}

}  // namespace Core

// Core::Exception and the shapes of its fatal-error replies.
#include "exception.h"

namespace Core {

// A null title or detail is stored as empty text, so Text and both Output methods never meet a
// null pointer.
Exception::Exception(const char *title, const char *detail)
    : title_(title ? title : ""), detail_(detail ? detail : "") {}

Exception::Exception(const char *detail) : detail_(detail ? detail : "") {}

std::string Exception::Text() const {
    // A title "Database" with detail "no connection" gives "Database: no connection"; an empty
    // title gives the detail alone.
    return title_.empty() ? detail_ : title_ + ": " + detail_;
}

void Exception::OutputLine(const char *headline, bool details, FILE *out) const {
    fputs(headline, out);
    if (details) fprintf(out, " %s", Text().c_str());
    // The line ends with CR LF even when details are off.
    fputs("\r\n", out);
    fflush(out);
}

void Exception::Output(FILE *out) const {
    fprintf(out, "Error while running Korvane:\n\t%s%s%s\n\n", title_.c_str(),
            title_.empty() ? "" : ": ", detail_.c_str());
    fflush(out);
}

}  // namespace Core

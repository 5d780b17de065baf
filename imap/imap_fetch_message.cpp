// The message FETCH works on: the source as read, its header text (the
// lines up to and including the first empty line; the whole source when
// there is none) and its body, with the header fields parsed raw (no
// decoding of encoded words).
#include <string>
#include <utility>

#include "imap_fetch.h"

FetchMessage::FetchMessage(std::string source) : source_(std::move(source)), fields_(std::make_unique<Mail>()) {
    size_t start = 0;
    size_t bodyStart = source_.size();
    while (start < source_.size()) {
        size_t end = source_.find('\n', start);
        const size_t next = end == std::string::npos ? source_.size() : end + 1;
        std::string line = source_.substr(start, next - start);
        if (line == "\r\n" || line == "\n") {
            bodyStart = next;
            break;
        }
        fields_->Parse(line.data());
        start = next;
    }
    header_ = source_.substr(0, bodyStart);
    body_ = source_.substr(bodyStart);
}

const char *FetchMessage::RawHeader(const char *name) const { return fields_->GetRawHeader(name); }

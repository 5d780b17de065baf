// The message FETCH works on: the source as read, parsed into its tree of
// MIME parts only when an item needs the parts or the header fields.  The
// tree shares the source, so a parsed message holds its bytes once.
#include <string>
#include <utility>

#include "imap_fetch.h"

FetchMessage::FetchMessage(std::string source, bool parse) {
    if (parse) {
        root_ = MailParser::Parse(std::move(source));
        source_ = root_->source;
    } else {
        source_ = std::make_shared<const std::string>(std::move(source));
    }
}

// SMTPDataReader: line ends across pieces, the end of the data,
// dot-unstuffing, the header section with its bounds, and the size limit.
#include "smtp_data_reader.h"

#include <strings.h>

#include <cstring>

#include "core/utils.h"

namespace {

void StripLineEnd(std::string &s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

bool StartsWithNoCase(const std::string &s, const char *prefix) {
    return strncasecmp(s.c_str(), prefix, strlen(prefix)) == 0;
}

}  // namespace

// Must run before the first Take of each message. It empties the buffers and every per-message
// flag. A limit of 0 or less selects kHardMessageCap.
void SMTPDataReader::Start(int sizeLimit) {
    Drop();
    limit_ = sizeLimit > 0 ? static_cast<size_t>(sizeLimit) : kHardMessageCap;
    tooBig_ = false;
    headersComplete_ = false;
    headersTooLarge_ = false;
    sawDate_ = false;
    sawMessageId_ = false;
    receivedCount_ = 0;
    headerBytes_ = 0;
    headerLines_ = 0;
    field_.clear();
    atLineStart_ = true;
    afterCRLF_ = true;
    pendingCR_ = false;
}

void SMTPDataReader::Drop() {
    // Swapping with empty objects releases the memory, not only the contents.
    std::string().swap(body_);
    Headers().swap(headers_);
}

SMTPDataReader::Step SMTPDataReader::Take(const std::string &line) {
    const size_t n = line.size();
    // A piece is a whole line or part of a longer one. atLineStart_, afterCRLF_ and pendingCR_
    // carry the line-end state over to the next piece.
    const bool startsLine = atLineStart_, afterCRLF = afterCRLF_;
    const bool endsLine = n > 0 && line[n - 1] == '\n';
    // A piece that is only the LF completes the CR that ended the last one.
    const bool crBeforeLF = n >= 2 ? line[n - 2] == '\r' : pendingCR_;
    atLineStart_ = endsLine;
    afterCRLF_ = endsLine && crBeforeLF;
    pendingCR_ = !endsLine && n > 0 && line[n - 1] == '\r';

    // The end marker counts only as a whole line after a CRLF, so ".\r\n" after a bare LF or in
    // the middle of a line is data.
    if (startsLine && afterCRLF && line == ".\r\n") return Step::End;
    // After either overflow, pieces are read and discarded up to the end marker, so the client
    // still gets one reply.
    if (tooBig_ || headersTooLarge_) return Step::More;

    // The limit covers raw bytes (line ends and stuffed dots included) of the header section plus
    // the body kept so far.
    if (limit_ < n + headerBytes_ + body_.size()) {
        tooBig_ = true;
        return Step::More;
    }

    std::string text = line;
    if (!headersComplete_) {
        // The first empty line ends the header section and is stored nowhere.
        if (startsLine && (text.empty() || text == "\n" || text == "\r\n")) {
            headersComplete_ = true;
            return Step::More;
        }
        // Lines are counted only when a piece starts a line, so a long line split over pieces
        // counts once while all its bytes count.
        if (startsLine) ++headerLines_;
        if (headerLines_ > kMaxHeaderLines || headerBytes_ + n > kMaxHeaderBytes) {
            headersTooLarge_ = true;
            return Step::More;
        }
        headerBytes_ += n;
        StripLineEnd(text);
        if (!startsLine) {
            // The rest of an over-long header line.
            if (!headers_.empty()) headers_.back().second += text;
            return Step::More;
        }
        size_t colon = text.find(':'), blank = text.find_first_of(" \t");
        // A colon before any blank starts a new field; a line starting with a blank folds into the
        // last field; any other line is dropped.
        if (colon != std::string::npos && (blank == std::string::npos || colon < blank)) {
            std::string name = text.substr(0, colon), value = text.substr(colon + 1);
            Core::Utils::Trim(name, " \r\n\t");
            Core::Utils::Trim(value, " \r\n\t");
            headers_.emplace_back(name, value);
        } else if (text[0] == ' ' || text[0] == '\t') {
            if (!headers_.empty()) headers_.back().second += "\r\n" + text;
        }
        // The length minimums require something after each name; for example, "Date: 1" has 7
        // characters and is noted, while "Date:" alone is not.
        if (text.size() > 6) {
            if (StartsWithNoCase(text, "date:")) {
                sawDate_ = true;
            } else if (text.size() >= 13 && StartsWithNoCase(text, "message-id:")) {
                sawMessageId_ = true;
            } else if (text.size() > 10 && StartsWithNoCase(text, "received:")) {
                ++receivedCount_;
            } else if (StartsWithNoCase(text, "from:")) {
                field_ = std::move(text);
                return Step::FromField;
            }
        }
        return Step::More;
    }

    StripLineEnd(text);
    // One leading dot is removed at a line start, and each stored line ends in CRLF whatever line
    // end it arrived with.
    if (startsLine && text.size() > 1 && text[0] == '.') text.erase(0, 1);
    body_ += text;
    if (endsLine) body_ += "\r\n";
    return Step::More;
}

// One pass over a message source for the keys that look into it: TEXT
// anywhere in the source, BODY in the body of the root part, HEADER and the
// SENT* keys in the root part's header fields.
//
// The source comes in chunks and is never held whole.  The header and body
// are found as MailParser finds those of the root, byte by byte through the
// header only:
//   - a part that begins with an empty line has no header fields;
//   - otherwise its header ends at the first "\r\n\r\n" of the part, or,
//     when the rest of the source holds none, at its first "\n\n", or, when
//     there is none either, the whole part is read as header lines (and is
//     the body as well);
//   - a part whose Content-Type is message/rfc822 (and not multipart/)
//     stands for the part that its body is, down to MailParser::kMaxDepth.
// Only the end of the source tells that a part has no "\r\n\r\n", so after
// an LF-only empty line the header lines go on being read for the CRLF
// case, while the part the LF case gives is read on beside it (the second
// Part below); whichever case the source ends in gives the result.
//
// BODY texts are found anywhere in the source until the body start is
// known; a text is in the body when a match starts at the body start or
// later (the body reaches to the end of the source).  Only the header
// lines of the fields asked for (and Content-Type) are kept, so memory
// grows with those fields, not with the message.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/utils.h"
#include "imap_search.h"
#include "mime/mail_parser.h"

namespace IMAPSearch {

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr uint32_t kCRLFCRLF = 0x0D0A0D0A;

// The lines of a header section, fed byte by byte, as ParseHeaderLines in
// the MIME parser hands them to Mail::Parse, but only those of the fields
// asked for: the lines that start one of them and the continuation lines
// that follow.  Mail::Parse reads a line only up to a NUL byte, and a line
// starts a field when a colon comes before any blank or tab.
class HeaderLines {
public:
    explicit HeaderLines(const std::vector<std::string> &fields) : fields_(fields) {
        for (const std::string &field : fields_) longest_ = std::max(longest_, field.size());
    }

    void Put(char c) {
        if (c == '\n') {
            EndLine();
            return;
        }
        ++length_;
        switch (kind_) {
        case Kind::Undecided:
            if (c == ':') {
                current_ = Wanted(line_);
                kind_ = current_ ? Kind::Keep : Kind::Skip;
            } else if (c == ' ' || c == '\t' || c == '\0') {
                kind_ = current_ ? Kind::Keep : Kind::Skip;  // a continuation line
                if (c == '\0') ended_ = true;
            } else if (line_.size() >= longest_ && !current_) {
                // No field asked for has so long a name, and no field asked
                // for is being continued: whatever the line is, it is skipped.
                kind_ = Kind::Skip;
                return;
            }
            if (kind_ != Kind::Skip && !ended_) line_ += c;
            return;
        case Kind::Keep:
            if (c == '\0') ended_ = true;
            if (!ended_) line_ += c;
            return;
        case Kind::Skip: return;
        }
    }

    // The source ended; a line without a line end counts as well.
    void End() { EndLine(); }

    size_t Count() const { return kept_.size(); }

    // The header fields of the first `count` lines kept.
    std::unique_ptr<Mail> Build(size_t count) const {
        auto mail = std::make_unique<Mail>();
        for (size_t i = 0; i < count && i < kept_.size(); ++i) {
            std::string line = kept_[i];
            mail->Parse(line.data());
        }
        return mail;
    }

private:
    enum class Kind { Undecided, Keep, Skip };

    bool Wanted(const std::string &name) const {
        for (const std::string &field : fields_)
            if (Core::Utils::EqualsIgnoringCase(name, field)) return true;
        return false;
    }

    void EndLine() {
        // Empty lines are never handed on; a line that held no colon, blank,
        // tab or NUL is a continuation line.
        if (length_ > 0 && (kind_ == Kind::Keep || (kind_ == Kind::Undecided && current_))) kept_.push_back(line_);
        line_.clear();
        length_ = 0;
        kind_ = Kind::Undecided;
        ended_ = false;
    }

    const std::vector<std::string> &fields_;
    size_t longest_ = 0;
    std::vector<std::string> kept_;
    std::string line_;     // the kept part of the line being read
    size_t length_ = 0;    // its bytes so far
    Kind kind_ = Kind::Undecided;
    bool ended_ = false;   // a NUL came: Mail::Parse reads no further
    bool current_ = false; // the field being continued is one asked for
};

// Whether a part with these header fields stands for the part its body is.
bool Encloses(Mail &mail, int depth) {
    const char *type = mail.GetRawHeader("content-type");
    if (type == nullptr || depth >= MailParser::kMaxDepth) return false;
    return strcasestr(type, "multipart/") == nullptr && strcasestr(type, "message/rfc822") != nullptr;
}

// One part of the source, from its start to the end of its header.
struct Part {
    enum class Event { None, NoHeader, CRLF, LF };

    Part(int64_t start, int depth, const std::vector<std::string> &fields)
        : start(start), depth(depth), lines(fields) {}

    // Byte `c` at `pos`; on an event, `bodyStart` is where the body begins.
    Event Put(char c, int64_t pos, int64_t &bodyStart) {
        bodyStart = pos + 1;
        if (seen == 0) {
            seen = 1;
            if (c == '\n') return Event::NoHeader;
            if (c == '\r') {
                pendingCR = true;
                return Event::None;
            }
        } else if (pendingCR) {
            pendingCR = false;
            ++seen;
            if (c == '\n') return Event::NoHeader;
            Scan('\r');
        } else {
            ++seen;
        }
        return Scan(c);
    }

    // The source ended.
    void End() {
        if (pendingCR) Scan('\r');
        pendingCR = false;
        lines.End();
    }

    Event Scan(char c) {
        const uint32_t next = (last << 8) | static_cast<unsigned char>(c);
        // The line this "\r\n" would end is not part of the header.
        if (next == kCRLFCRLF) return Event::CRLF;
        const bool lf = c == '\n' && (last & 0xFF) == '\n';
        last = next;
        lines.Put(c);
        return lf ? Event::LF : Event::None;
    }

    const int64_t start;
    const int depth;
    HeaderLines lines;
    int64_t seen = 0;
    bool pendingCR = false;  // the part began with "\r"
    uint32_t last = 0;       // the last four bytes
    bool sawLF = false;      // an "\n\n" came (the first one decided the LF case)
};

}  // namespace

struct SourceScan::Structure {
    explicit Structure(const std::vector<std::string> &fields) : fields(fields) {
        primary = std::make_unique<Part>(0, 0, fields);
    }

    void Put(char c, int64_t pos) {
        int64_t body = 0;
        switch (primary->Put(c, pos, body)) {
        case Part::Event::None: break;
        case Part::Event::NoHeader: Settle(body, std::make_unique<Mail>()); return;
        case Part::Event::CRLF: {
            std::unique_ptr<Mail> mail = primary->lines.Build(primary->lines.Count());
            lfCase.reset();
            if (Encloses(*mail, primary->depth)) {
                primary = std::make_unique<Part>(body, primary->depth + 1, fields);
                lfHeader.reset();
            } else {
                Settle(body, std::move(mail));
            }
            return;
        }
        case Part::Event::LF:
            if (!primary->sawLF) {
                primary->sawLF = true;
                Follow(primary->depth, body, primary->lines.Build(primary->lines.Count()));
            }
            break;
        }
        if (!lfCase || lfCase->start > pos) return;
        switch (lfCase->Put(c, pos, body)) {
        case Part::Event::None:
        case Part::Event::CRLF: break;
        case Part::Event::NoHeader: Follow(lfCase->depth, body, std::make_unique<Mail>()); break;
        case Part::Event::LF: Follow(lfCase->depth, body, lfCase->lines.Build(lfCase->lines.Count())); break;
        }
    }

    // The source ended at `end`.
    void End(int64_t end) {
        if (done) return;
        primary->End();
        if (!primary->sawLF) {
            // No empty line: the whole part is header lines and body.
            Settle(primary->start, primary->lines.Build(primary->lines.Count()));
        } else if (lfCase) {
            lfCase->End();
            Settle(std::min(lfCase->start, end), lfCase->lines.Build(lfCase->lines.Count()));
        } else {
            Settle(lfBodyStart, std::move(lfHeader));
        }
    }

    // The LF case reached the header end of a part at `depth`.
    void Follow(int depth, int64_t body, std::unique_ptr<Mail> mail) {
        if (Encloses(*mail, depth)) {
            lfCase = std::make_unique<Part>(body, depth + 1, fields);
        } else {
            lfCase.reset();
            lfBodyStart = body;
            lfHeader = std::move(mail);
        }
    }

    void Settle(int64_t body, std::unique_ptr<Mail> mail) {
        done = true;
        bodyStart = body;
        header = std::move(mail);
        primary.reset();
        lfCase.reset();
        lfHeader.reset();
    }

    const std::vector<std::string> &fields;
    std::unique_ptr<Part> primary;  // the part being read, CRLF case
    // The part the LF case leads to, being read, or (none) the result of
    // the LF case.  It never sees a "\r\n\r\n": the primary part sees it
    // first, and that ends the LF case.
    std::unique_ptr<Part> lfCase;
    int64_t lfBodyStart = 0;
    std::unique_ptr<Mail> lfHeader;
    bool done = false;              // the result:
    int64_t bodyStart = 0;
    std::unique_ptr<Mail> header;
};

SourceScan::SourceScan(const IMAPSearchRequest &request)
    : request_(request),
      finder_([&] {
          std::vector<std::string> patterns;
          for (const IMAPSearchText &text : request.texts) patterns.push_back(text.pattern);
          return patterns;
      }()),
      found_(request.texts.size(), false),
      lastStart_(request.texts.size(), -1) {
    for (size_t i = 0; i < request.texts.size(); ++i) found_[i] = request.texts[i].pattern.empty();
    if (request.needsStructure) {
        fields_ = request.fields;
        fields_.push_back("content-type");
        structure_ = std::make_unique<Structure>(fields_);
    }
}

SourceScan::~SourceScan() = default;

void SourceScan::Feed(std::string_view chunk) {
    finder_.Feed(chunk);
    if (structure_ && !structure_->done)
        for (size_t i = 0; i < chunk.size() && !structure_->done; ++i) structure_->Put(chunk[i], offset_ + i);
    offset_ += static_cast<int64_t>(chunk.size());

    for (size_t i = 0; i < found_.size(); ++i) {
        if (found_[i]) continue;
        if (!request_.texts[i].body) {
            found_[i] = finder_.FindFrom(i, 0) >= 0;
        } else if (structure_->done) {
            const int64_t body = structure_->bodyStart;
            found_[i] = lastStart_[i] >= body || finder_.FindFrom(i, body) >= 0;
        } else {
            lastStart_[i] = std::max(lastStart_[i], finder_.FindLast(i));
        }
    }
}

bool SourceScan::Complete() const {
    if (structure_ && !structure_->done) return false;
    return std::all_of(found_.begin(), found_.end(), [](bool found) { return found; });
}

std::unique_ptr<IMAPSearchMessage> SourceScan::Finish() {
    auto message = std::make_unique<IMAPSearchMessage>();
    if (structure_) {
        structure_->End(offset_);
        for (size_t i = 0; i < found_.size(); ++i)
            if (request_.texts[i].body && !found_[i]) found_[i] = lastStart_[i] >= structure_->bodyStart;
        if (!request_.fields.empty()) message->header = std::move(structure_->header);
    }
    message->found = found_;
    return message;
}

std::unique_ptr<IMAPSearchMessage> ReadMessage(FILE *file, const IMAPSearchRequest &request) {
    SourceScan scan(request);
    std::vector<char> buffer(kChunk);
    while (!scan.Complete()) {
        const size_t n = fread(buffer.data(), 1, buffer.size(), file);
        if (n == 0) break;
        scan.Feed(std::string_view(buffer.data(), n));
    }
    return scan.Finish();
}

}  // namespace IMAPSearch

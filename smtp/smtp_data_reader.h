// SMTPDataReader - the message data of one DATA command, taken piece by
// piece as the session reads it, into a header list and a body.
//
// The data ends only with a line "." that follows a CR LF line end: a
// bare-LF ".", or a "." piece that continues an over-long line, is data.
// A CR LF may be split between two pieces of the reader; it still ends its
// line as CR LF.  NUL bytes are kept as data.  Dot-unstuffing and header
// parsing happen only at line starts.  With no configured size limit a hard
// cap still bounds what is held in memory, and the header section has
// bounds of its own on lines and bytes, since every header line costs a
// list entry; past them the message is refused at its end.
//
// The reader does no I/O and knows nothing of the session: it only notes
// what the session decides on (Date, Message-ID and Received fields, the
// From fields, the bounds that were exceeded).
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

class SMTPDataReader {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // Message data is read in pieces of at most this many bytes.
    static constexpr size_t kPieceLimit = 1000;
    // Bound on what one message may hold in memory when no size limit is set.
    static constexpr size_t kHardMessageCap = 64u * 1024 * 1024;
    // Bounds on the header section: physical lines, and bytes with line ends.
    static constexpr int kMaxHeaderLines = 10000;
    static constexpr size_t kMaxHeaderBytes = 1024 * 1024;

    // What one piece was.
    enum class Step {
        More,       // data; the message goes on
        FromField,  // a From header line (see Field()); the message goes on
        End,        // the line "." that ends the data
    };

    // Starts a new message; `sizeLimit` <= 0 means none is configured.
    void Start(int sizeLimit);
    // Takes the next piece: a line with its line end, or a part of a longer
    // line (without an LF), as Core::Stream::ReadLinePiece hands it out.
    Step Take(const std::string &piece);
    // Forgets the message, and the memory it took.
    void Drop();

    bool TooBig() const { return tooBig_; }
    bool HeadersTooLarge() const { return headersTooLarge_; }
    bool SawDate() const { return sawDate_; }
    bool SawMessageId() const { return sawMessageId_; }
    int ReceivedCount() const { return receivedCount_; }
    // The header line of the last FromField, without its line end.
    const std::string &Field() const { return field_; }

    // The message so far; the session may change both before it queues it.
    Headers &headers() { return headers_; }
    std::string &body() { return body_; }

private:
    size_t limit_ = kHardMessageCap;
    bool tooBig_ = false;
    bool headersComplete_ = false;
    bool headersTooLarge_ = false;  // over the bound on header lines or bytes
    bool sawDate_ = false;
    bool sawMessageId_ = false;
    int receivedCount_ = 0;
    size_t headerBytes_ = 0;
    int headerLines_ = 0;
    std::string field_;
    Headers headers_;
    std::string body_;
    // Where the reader stands: the previous piece ended a line, and that
    // line ended with CR LF (only then may "." end the data); the previous
    // piece ended with a CR whose LF may open the next piece.
    bool atLineStart_ = true;
    bool afterCRLF_ = true;
    bool pendingCR_ = false;
};

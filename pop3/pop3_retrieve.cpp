// RETR and TOP: the message source, dot-stuffed at the start of every
// line, sent as stored.  The source is opened before "+OK" is sent, so a
// message whose source is missing gets "-ERR" and never a reply that a
// client could take for the message.  Every write is checked: a message
// counts as retrieved only when all of it reached the connection.  Their
// guard in the command table (pop3_command_table.cpp) has seen the numeric
// arguments.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/globals.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "pop3.h"
#include "store/mail_store.h"

namespace {

constexpr size_t kReadChunk = 4094;

// Reads up to `size` bytes through the next "\n" (kept); NUL bytes are
// ordinary data.  Returns the number of bytes read, 0 at the end.
size_t ReadChunk(FILE *fp, char *buffer, size_t size) {
    size_t n = 0;
    int c;
    while (n < size && (c = getc(fp)) != EOF) {
        buffer[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    return n;
}

bool IsEmptyLine(const char *chunk, size_t n) {
    return n == 0 || (n == 1 && (chunk[0] == '\n' || chunk[0] == '\r')) ||
           (n == 2 && chunk[0] == '\r' && chunk[1] == '\n');
}

// Gathers the reply into blocks, so that a large message costs few
// writes, and checks each write.  Once one fell short the client is gone:
// nothing more is written.
class ReplyWriter {
public:
    static constexpr size_t kBlock = 64 * 1024;

    ReplyWriter() { block_.reserve(kBlock + kReadChunk + 1); }
    void Add(const char *data, size_t n) {
        block_.append(data, n);
        if (block_.size() >= kBlock) Flush();
    }
    // False once a write fell short.
    bool Flush() {
        if (!failed_ && !block_.empty())
            failed_ = my_fwrite(block_.data(), 1, block_.size(), stdout) != block_.size() ||
                      my_fflush(stdout) != 0;
        block_.clear();
        return !failed_;
    }
    bool Failed() const { return failed_; }

private:
    std::string block_;
    bool failed_ = false;
};

}  // namespace

bool POP3::SendMessage(const POP3Msg &msg, const char *okLine, int bodyLines) {
    Core::FilePtr fp = mailbox_->OpenSource(msg.mailId);
    if (!fp) {
        Log(2, "Cannot open message %d", msg.mailId);
        my_printf("-ERR Cannot open message\r\n");
        return false;
    }
    ReplyWriter out;
    out.Add(okLine, strlen(okLine));

    char chunk[kReadChunk + 1];
    bool atLineStart = true, inBody = false;
    // The last two bytes sent; the "+OK" line ended with CRLF.
    char beforeLast = '\r', last = '\n';
    int sentBodyLines = 0;
    size_t n;
    while (!out.Failed() && (n = ReadChunk(fp.get(), chunk, kReadChunk)) > 0) {
        bool startsLine = atLineStart;
        bool endsLine = chunk[n - 1] == '\n';
        if (bodyLines >= 0 && startsLine && inBody && sentBodyLines >= bodyLines) break;
        if (startsLine && chunk[0] == '.') out.Add(".", 1);
        out.Add(chunk, n);
        // A CRLF may be split between two reads: "\r" ends one, "\n" is the next.
        beforeLast = n >= 2 ? chunk[n - 2] : last;
        last = chunk[n - 1];
        atLineStart = endsLine;
        if (endsLine) {
            if (inBody) ++sentBodyLines;
            if (startsLine && IsEmptyLine(chunk, n)) inBody = true;
        }
    }
    // The dot line must follow a CRLF.  A source that ends with one is
    // followed by ".\r\n"; after a bare LF or an incomplete last line a
    // CRLF comes first.  The message itself stays byte for byte.
    const char *end = beforeLast == '\r' && last == '\n' ? ".\r\n" : "\r\n.\r\n";
    out.Add(end, strlen(end));
    if (!out.Flush()) {
        Log(2, "Connection lost while sending message %d", msg.mailId);
        lost_ = true;
        return false;
    }
    return true;
}

void POP3::Retr(const Core::CommandLine &command) {
    Log(1, "RETR");
    POP3Msg *m = Message(Core::LeadingInt(command.Arg(0)).value_or(0));
    if (!m) {
        my_printf("-ERR Invalid message\r\n");
        return;
    }
    char ok[64];
    snprintf(ok, sizeof(ok), "+OK %u octets\r\n", static_cast<unsigned>(m->size));
    if (!SendMessage(*m, ok, -1)) return;
    Log(1, "Retrieved message %d", m->mailId);
    ++fetched_;
}

void POP3::Top(const Core::CommandLine &command) {
    Log(1, "TOP");
    const int lines = Core::LeadingInt(command.Arg(1)).value_or(0);
    POP3Msg *m = Message(Core::LeadingInt(command.Arg(0)).value_or(0));
    if (!m) {
        my_printf("-ERR Invalid message\r\n");
        return;
    }
    char ok[96];
    snprintf(ok, sizeof(ok), "+OK Header and first %d lines follow\r\n", lines);
    if (!SendMessage(*m, ok, lines < 0 ? 0 : lines)) return;
    Log(1, "Partialy retrieved message %d (headers + %d lines)", m->mailId, lines);
    ++partiallyFetched_;
}

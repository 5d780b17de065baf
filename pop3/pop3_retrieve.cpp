// RETR and TOP: the message source, dot-stuffed at the start of every
// line, sent as stored.  The source is opened before "+OK" is sent, so a
// message whose source is missing gets "-ERR" and never a reply that a
// client could take for the message.
#include <cstdio>
#include <cstring>

#include "core/globals.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "pop3.h"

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

}  // namespace

bool POP3::SendMessage(const POP3Msg &msg, const char *okLine, int bodyLines) {
    FILE *fp = utils->GetMessageFP(msg.mailId, userId_, node_.get());
    if (!fp) {
        Log(2, "Cannot open message %d", msg.mailId);
        my_printf("-ERR Cannot open message\r\n");
        return false;
    }
    my_printf("%s", okLine);

    char chunk[kReadChunk + 1];
    bool atLineStart = true, inBody = false, lastWasNewline = true;
    int sentBodyLines = 0;
    size_t n;
    while ((n = ReadChunk(fp, chunk, kReadChunk)) > 0) {
        bool startsLine = atLineStart;
        bool endsLine = chunk[n - 1] == '\n';
        if (bodyLines >= 0 && startsLine && inBody && sentBodyLines >= bodyLines) break;
        if (startsLine && chunk[0] == '.') my_fwrite(".", 1, 1, stdout);
        my_fwrite(chunk, 1, n, stdout);
        lastWasNewline = endsLine;
        atLineStart = endsLine;
        if (endsLine) {
            if (inBody) ++sentBodyLines;
            if (startsLine && IsEmptyLine(chunk, n)) inBody = true;
        }
    }
    fclose(fp);
    // A source whose last line is complete ends with ".\r\n"; otherwise the
    // line is completed first.  The message itself stays byte for byte.
    my_printf(lastWasNewline ? ".\r\n" : "\r\n.\r\n");
    my_fflush(stdout);
    return true;
}

void POP3::Retr(char *line) {
    Log(1, "RETR");
    int number;
    if (sscanf(line, "%*s %d", &number) != 1) {
        Log(1, "Invalid parameters for RETR");
        my_printf("-ERR Syntax: RETR [msgnr]\r\n");
        return;
    }
    POP3Msg *m = Message(number);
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

void POP3::Top(char *line) {
    Log(1, "TOP");
    int number, lines;
    if (sscanf(line, "%*s %d %d", &number, &lines) != 2) {
        Log(1, "Invalid parameters for TOP");
        my_printf("-ERR Syntax: TOP [msgnr] [lines]\r\n");
        return;
    }
    POP3Msg *m = Message(number);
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

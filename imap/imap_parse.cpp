// The command-line tokenizer (ParseLine, with literals), the list parser
// (ParseList) and the small text helpers every IMAP command shares.
//
// The dispatch finds the tag, the command word and UID's subcommand with
// the servers' Core::Tokenize (blank-separated words).  The arguments are
// read here: IMAP's quoted strings with escapes, parenthesized groups and
// literals that continue the command on further lines, read from the
// client under bounds, are more than words between blanks can express.
//
// A literal is read only after its size passed the bounds: before login 8
// KiB per literal and 24 KiB for the whole command, after login the larger
// of `smtp_size_limit` and 20 MiB per literal and that plus 1 MiB for the
// whole command.  A size that is empty, not decimal, zero or over a bound
// is refused before anything of the literal is read or allocated.  A
// literal within its bounds is read into one block of its announced size,
// so that it is never copied again while it grows; the block's pages
// become resident only as the bytes arrive.  A caller that asks for it
// (APPEND) gets a literal over kSpoolLiteralAbove written in pieces into
// an unlinked temporary file instead, so that a large message is never
// held in memory.  A literal the input ends inside is dropped whole
// (InputEnded; a spool file is closed, and so gone, with it), never used
// cut short.  The continuation lines behind a
// literal have the length bound of a command line.  A refusal sends
// "* NO Parameter too big" and throws CommandRefused; the session answers
// the command with a tagged BAD.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/config.h"
#include "core/exception.h"
#include "core/globals.h"
#include "core/session_io.h"
#include "core/stream.h"
#include "imap_helper.h"

namespace IMAPHelper {

namespace {

// A continuation line after a literal, line end included (the session's
// command lines have the same bound).
constexpr size_t kContinuationLimit = 8191;
constexpr size_t kPreLoginLiteral = 8 * 1024;
constexpr size_t kPreLoginCommand = 24 * 1024;
constexpr size_t kMinLiteralLimit = 20 * 1024 * 1024;
constexpr size_t kCommandSlack = 1024 * 1024;
// More digits than this are over every bound anyway, and with no more the
// value cannot overflow.
constexpr size_t kMaxSizeDigits = 12;
// A spooled literal is read and written in pieces of this size.
constexpr size_t kSpoolPiece = 64 * 1024;

// The size between "{" and "}", or 0 when it is not a plain decimal number
// within 1..limit.
size_t LiteralSize(const std::string &digits, size_t limit) {
    if (digits.empty() || digits.size() > kMaxSizeDigits) return 0;
    size_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<size_t>(c - '0');
    }
    return value <= limit ? value : 0;
}

// `size` bytes of the client's literal, read piece by piece into an
// unlinked temporary file, positioned at its start.  When the file cannot
// be made or written the rest of the literal is still read (and dropped),
// so that the command goes on in step, and the result is null.  A literal
// the input ends inside throws InputEnded; the file goes with it.
std::unique_ptr<FILE, int (*)(FILE *)> SpoolLiteral(Core::Stream &client, size_t size) {
    std::unique_ptr<FILE, int (*)(FILE *)> file(tmpfile(), fclose);
    std::unique_ptr<char[]> piece(new char[kSpoolPiece]);
    for (size_t left = size; left > 0;) {
        const size_t want = left < kSpoolPiece ? left : kSpoolPiece;
        const size_t n = client.ReadExact(piece.get(), want);
        if (n < want) throw InputEnded();
        if (file && fwrite(piece.get(), 1, n, file.get()) != n) file.reset();
        left -= n;
    }
    if (file && fflush(file.get()) != 0) file.reset();
    if (file) rewind(file.get());
    return file;
}

// A second large literal in one command: the one spooled before goes back
// into its token, so that the spool always holds the last.
void Unspool(SpooledLiteral &spool, std::vector<std::string> &tokens) {
    if (!spool.file) return;  // not kept: the command fails anyway
    std::string &bytes = tokens.at(spool.token);
    bytes.resize(spool.size);
    if (fread(bytes.data(), 1, spool.size, spool.file.get()) != spool.size) bytes.clear();
    spool.file.reset();
}

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsTagChar(char c) {
    return c > ' ' && c < 0x7f && !strchr("(){%*\"\\+", c);
}

}  // namespace

CommandLimits LimitsFor(bool authenticated) {
    if (!authenticated) return {kPreLoginLiteral, kPreLoginCommand};
    size_t literal = kMinLiteralLimit;
    try {
        const char *configured = cfg->Get("smtp_size_limit");
        const long long value = configured ? strtoll(configured, nullptr, 10) : 0;
        if (value > 0 && static_cast<unsigned long long>(value) > literal) literal = static_cast<size_t>(value);
    } catch (const Core::Exception &) {
        // not configured: the fixed bound
    }
    return {literal, literal + kCommandSlack};
}

std::vector<std::string> ParseLine(const char *line, bool authenticated) {
    return ParseLine(line, LimitsFor(authenticated), ServerStream());
}

std::vector<std::string> ParseLine(const char *line, bool authenticated, SpooledLiteral &spool) {
    return ParseLine(line, LimitsFor(authenticated), ServerStream(), &spool);
}

std::vector<std::string> ParseLine(const char *line, const CommandLimits &limits, Core::Stream &client) {
    return ParseLine(line, limits, client, nullptr);
}

std::vector<std::string> ParseLine(const char *line, const CommandLimits &limits, Core::Stream &client,
                                   SpooledLiteral *spool) {
    std::vector<std::string> tokens;
    std::string text = line ? line : "";
    std::string token;
    size_t used = text.size();
    size_t pos = 0;
    bool firstLine = true;
    bool quoted = false, escaped = false, inSize = false;
    int depth = 0;

    for (;;) {
        bool literal = false;
        for (; pos < text.size(); ++pos) {
            const char c = text[pos];
            if (c == '\r') continue;
            if (escaped) {
                token += c;
                escaped = false;
                continue;
            }
            if (c == '\\') {
                escaped = true;
                continue;
            }
            if (c == '"') {
                quoted = !quoted;
                continue;
            }
            if (!quoted) {
                if (c == '(') {
                    ++depth;
                    token += c;
                    continue;
                }
                if (c == ')') {
                    if (depth > 0) --depth;
                    token += c;
                    continue;
                }
                if (c == '{') {
                    // The digits that follow are the token until "}".
                    inSize = true;
                    token.clear();
                    continue;
                }
                if (c == '}' && inSize) {
                    literal = true;
                    break;
                }
            }
            if ((c == ' ' && !quoted && depth == 0) || (c == '\n' && !quoted)) {
                if (firstLine || !token.empty()) tokens.push_back(token);
                token.clear();
                inSize = false;
                continue;
            }
            token += c;
        }
        if (!literal) break;

        // A literal: its size is checked before any of it is read.
        inSize = false;
        const size_t size = LiteralSize(token, limits.literal);
        token.clear();
        if (size == 0 || used > limits.command || size > limits.command - used) {
            client.Printf("* NO Parameter too big\r\n");
            throw CommandRefused("Parameter too big");
        }
        client.Printf("+ Ok, reading %zu bytes\r\n", size);
        if (spool && size > kSpoolLiteralAbove) {
            Unspool(*spool, tokens);
            spool->file = SpoolLiteral(client, size);
            spool->failed = spool->failed || !spool->file;
            spool->size = size;
            spool->token = tokens.size();
            tokens.emplace_back();
        } else {
            std::string bytes;
            bytes.reserve(size);
            if (client.ReadExact(bytes, size) < size) throw InputEnded();
            tokens.push_back(std::move(bytes));
        }
        used += size;

        // The command goes on on the next line (the end of input is an
        // empty line), after the blank that follows the literal.
        std::string next;
        const Core::LineRead read = client.ReadLine(next, kContinuationLimit);
        if (read == Core::LineRead::TooLong) throw CommandRefused("Line too long");
        if (read == Core::LineRead::Closed) next.clear();
        if (used > limits.command || next.size() > limits.command - used) {
            client.Printf("* NO Parameter too big\r\n");
            throw CommandRefused("Parameter too big");
        }
        used += next.size();
        text = std::move(next);
        pos = 1;
        firstLine = false;
    }
    return tokens;
}

std::string LineTag(std::string_view line) {
    size_t end = 0;
    while (end < line.size() && IsTagChar(line[end])) ++end;
    if (end == 0 || end == line.size()) return "";
    const char after = line[end];
    return after == ' ' || after == '\r' || after == '\n' ? std::string(line.substr(0, end)) : "";
}

std::vector<std::string> ParseList(const char *text) {
    std::vector<std::string> items;
    std::string item;
    int depth = 0;
    for (const char *p = text ? text : ""; *p; ++p) {
        const char c = *p;
        if (c == '\r') continue;
        if (c == '(' || c == '[') {
            if (depth > 0) item += c;
            ++depth;
        } else if (c == ')' || c == ']') {
            if (depth > 0) --depth;
            if (depth == 0) {
                items.push_back(item);
                item.clear();
            } else {
                item += c;
            }
        } else if (c == ' ' && depth < 2) {
            items.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    return items;
}

bool IsList(const char *text) {
    if (!text) return false;
    const size_t length = strlen(text);
    return length > 2 && text[0] == '(' && text[length - 1] == ')';
}

std::string Trim(const std::string &text) {
    size_t begin = 0, end = text.size();
    while (begin < end && IsTrimmed(text[begin])) ++begin;
    while (end > begin && IsTrimmed(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string RTrim(const std::string &text) {
    size_t end = text.size();
    while (end > 0 && IsTrimmed(text[end - 1])) --end;
    return text.substr(0, end);
}

void PrintLiteralString(const std::string &text) {
    my_printf("{%zu}\r\n", text.size());
    my_fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace IMAPHelper

// Fuzz target: the SMTP DATA reader (SMTPDataReader), fed as the session
// feeds it: pieces from Core::Stream::ReadLinePiece over memory.
//
// The first byte picks the memory piece size, the second the session's
// size limit (none, or small enough to be reached); the rest is what the
// client sends after DATA.  Checked against the whole lines of the input:
//   - the data ends exactly at the first line ".\r\n" that follows a CR LF
//     line end (or opens the data), however the reader cut the lines;
//   - the message held stays within the size limit (give or take the CR
//     added to a bare LF) and the header bounds,
//     and every LF in it is part of a CR LF;
//   - with no bound exceeded and no line longer than a piece, the body is
//     its lines with the line ends removed, one leading "." removed and
//     CR LF appended;
//   - Start() forgets everything: the same input read again gives the same
//     message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/stream.h"
#include "smtp/smtp_data_reader.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// Every LF of `text` follows a CR.
bool OnlyCRLF(std::string_view text) {
    for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
        if (at == 0 || text[at - 1] != '\r') return false;
    return true;
}

// What the reader made of one input.
struct Outcome {
    bool ended = false;
    size_t consumed = 0;  // bytes read through the end of the data
    bool tooBig = false, headersTooLarge = false;
    int received = 0;
    SMTPDataReader::Headers headers;
    std::string body;
};

Outcome Read(SMTPDataReader &reader, const std::string &data, size_t piece, int sizeLimit) {
    Core::Stream stream(Core::Stream::MemoryInput{data, piece});
    reader.Start(sizeLimit);
    Outcome out;
    std::string line;
    while (stream.ReadLinePiece(line, SMTPDataReader::kPieceLimit)) {
        FUZZ_CHECK(line.size() <= SMTPDataReader::kPieceLimit);
        const SMTPDataReader::Step step = reader.Take(line);
        if (step == SMTPDataReader::Step::FromField) FUZZ_CHECK(reader.Field().size() > 6);
        const size_t limit = sizeLimit > 0 ? static_cast<size_t>(sizeLimit) : SMTPDataReader::kHardMessageCap;
        // The limit is checked against the piece as received; a bare LF
        // stored as CR LF may take the body one byte past it.
        FUZZ_CHECK(reader.body().size() <= limit + 1);
        FUZZ_CHECK(reader.headers().size() <= static_cast<size_t>(SMTPDataReader::kMaxHeaderLines));
        if (step == SMTPDataReader::Step::End) {
            out.ended = true;
            break;
        }
    }
    out.consumed = stream.counters().bytesIn;
    out.tooBig = reader.TooBig();
    out.headersTooLarge = reader.HeadersTooLarge();
    out.received = reader.ReceivedCount();
    out.headers = reader.headers();
    out.body = reader.body();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    if (size < 2) return 0;
    const size_t piece = bytes[0] & 0x80 ? Core::Stream::kReadChunk : 1 + bytes[0] % 23;
    const int sizeLimit = bytes[1] == 0 ? 0 : bytes[1] * 13;
    const std::string data(reinterpret_cast<const char *>(bytes) + 2, size - 2);
    const std::string_view text(data);

    SMTPDataReader reader;
    const Outcome out = Read(reader, data, piece, sizeLimit);

    // The model over whole lines: where the data ends, and the body.
    bool afterCRLF = true, inBody = false, longLine = false, ended = false;
    size_t end = 0;
    std::string body;
    for (size_t at = 0; at < text.size();) {
        const size_t lf = text.find('\n', at);
        if (lf == std::string_view::npos) break;
        const std::string_view line = text.substr(at, lf + 1 - at);
        at = lf + 1;
        if (afterCRLF && line == ".\r\n") {
            ended = true;
            end = at;
            break;
        }
        afterCRLF = line.size() >= 2 && line[line.size() - 2] == '\r';
        longLine = longLine || line.size() > SMTPDataReader::kPieceLimit;
        if (!inBody) {
            inBody = line == "\n" || line == "\r\n";
            continue;
        }
        std::string_view content = line;
        while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
        if (content.size() > 1 && content[0] == '.') content.remove_prefix(1);
        body.append(content);
        body += "\r\n";
    }
    FUZZ_CHECK(out.ended == ended);
    if (ended) FUZZ_CHECK(out.consumed == end);
    FUZZ_CHECK(OnlyCRLF(out.body));
    for (const auto &[name, value] : out.headers) {
        FUZZ_CHECK(name.find(':') == std::string::npos && OnlyCRLF(name) && OnlyCRLF(value));
        FUZZ_CHECK(name.find_first_of(" \t\r\n") != 0);
    }
    if (ended && !longLine && !out.tooBig && !out.headersTooLarge) FUZZ_CHECK(out.body == body);

    // The same input after Start() again, in pieces of another size.
    const Outcome again = Read(reader, data, piece % 7 + 1, sizeLimit);
    FUZZ_CHECK(again.ended == out.ended && again.consumed == out.consumed && again.tooBig == out.tooBig &&
            again.headersTooLarge == out.headersTooLarge && again.received == out.received &&
            again.headers == out.headers && again.body == out.body);
    return 0;
}

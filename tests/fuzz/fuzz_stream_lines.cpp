// Fuzz target: the bounded readers of Core::Stream over memory.
//
// The first bytes of the input choose the size of the memory pieces (so
// that a line, a CR LF or an exact read falls across reads in every way),
// the line limit and a program of reads; the rest is what the stream hands
// out.  Every read is checked against a plain model of the input: what a
// reader returns and how far it consumed, the bound, the line end, and that
// after the end of input nothing more is read.  What was read is echoed
// through the corked output and must come out unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/stream.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// Where a bounded reader must stop: the offset just past the line end, or
// npos when the input has no further LF.
size_t LineEnd(std::string_view data, size_t from) {
    const size_t lf = data.find('\n', from);
    return lf == std::string_view::npos ? lf : lf + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    if (size < 4) return 0;
    // Small pieces most of the time; now and then a whole chunk.
    const size_t piece = bytes[0] & 0x80 ? Core::Stream::kReadChunk : 1 + bytes[0] % 17;
    const size_t limit = 1 + bytes[1] % 64;
    const uint16_t program = static_cast<uint16_t>(bytes[2] | bytes[3] << 8);
    const std::string data(reinterpret_cast<const char *>(bytes) + 4, size - 4);
    const std::string_view model(data);

    Core::Stream stream(Core::Stream::MemoryInput{data, piece});
    std::string echoed, text;
    size_t pos = 0;
    for (unsigned step = 0; step < 4 * data.size() + 8; ++step) {
        FUZZ_CHECK(stream.counters().bytesIn == pos);
        const unsigned op = (program >> (2 * (step % 8))) & 3;
        const size_t end = LineEnd(model, pos);
        if (op == 0) {
            const Core::LineRead read = stream.ReadLine(text, limit);
            if (end == std::string_view::npos) {
                FUZZ_CHECK(read == Core::LineRead::Closed && text.empty());
                pos = data.size();
            } else if (end - pos <= limit) {
                FUZZ_CHECK(read == Core::LineRead::Complete && text == model.substr(pos, end - pos));
                pos = end;
            } else {
                FUZZ_CHECK(read == Core::LineRead::TooLong && text.empty());
                pos = end;
            }
        } else if (op == 1) {
            const bool got = stream.ReadLinePiece(text, limit);
            const size_t take = end == std::string_view::npos ? data.size() - pos : end - pos;
            if (take <= limit && end != std::string_view::npos) {
                FUZZ_CHECK(got && text == model.substr(pos, take));
                pos = end;
            } else if (data.size() - pos >= limit) {
                FUZZ_CHECK(got && text == model.substr(pos, limit) && text.find('\n') == std::string::npos);
                pos += limit;
            } else {
                FUZZ_CHECK(!got && text.empty());
                pos = data.size();
            }
        } else {
            // An exact read of a size taken from the program and the step.
            const size_t want = (step * 7 + program) % (2 * limit + 1);
            const size_t expect = std::min(want, data.size() - pos);
            size_t got;
            if (op == 2) {
                got = stream.ReadExact(text, want);
            } else {
                text.assign(want, '\xAA');
                got = stream.ReadExact(text.data(), want);
                text.resize(got);
            }
            FUZZ_CHECK(got == expect && text == model.substr(pos, expect));
            pos += expect;
        }
        stream.Write(text);
        echoed += text;
        if (pos == data.size() && step % 3 == 0) break;
    }
    FUZZ_CHECK(stream.Flush() && stream.MemoryOutput() == echoed);
    // The end of input is final.
    if (pos == data.size()) {
        FUZZ_CHECK(stream.ReadLine(text, limit) == Core::LineRead::Closed);
        FUZZ_CHECK(stream.ReadExact(text, 1) == 0 && stream.Buffered() == 0);
    }
    return 0;
}

// Fuzz target: IMAP command lines through the tokenizer, with the literals
// and continuation lines it reads from the client, and its tokens through
// the list parser.
//
// The first byte picks the memory piece size and one of the bounds below;
// the rest is the client's input: the command lines are read with the
// session's line bound, each is tokenized with the rest of the input as
// what the client sends next.  For every command:
//   - a refusal is "Parameter too big" (announced to the client as the
//     last thing sent) or "Line too long";
//   - a literal is cut (InputEnded) only by the end of the input;
//   - every literal announced is within 1..the literal bound, and the
//     command read no more than the command bound (but for a last line
//     the end of the input cut off);
//   - the tokens together are no longer than what the command read, and
//     no list item is longer than the token it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/stream.h"
#include "imap/imap_helper.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr size_t kLineLimit = 8191;
const IMAPHelper::CommandLimits kBounds[] = {
    {8 * 1024, 24 * 1024},  // before login
    {64, 200},              // small, so that the bounds are reached often
    {1, 4096},
};

bool EndsWith(const std::string &text, const std::string &end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The sizes announced with "+ Ok, reading %zu bytes" in `sent`.
std::vector<size_t> Announced(const std::string &sent) {
    static const char kPrefix[] = "+ Ok, reading ";
    std::vector<size_t> sizes;
    for (size_t at = sent.find(kPrefix); at != std::string::npos; at = sent.find(kPrefix, at + 1))
        sizes.push_back(strtoull(sent.c_str() + at + sizeof(kPrefix) - 1, nullptr, 10));
    return sizes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    if (size < 1) return 0;
    const size_t piece = 1 + (bytes[0] >> 2) % 40;
    const IMAPHelper::CommandLimits limits = kBounds[(bytes[0] & 3) % 3];
    Core::Stream client(
        Core::Stream::MemoryInput{std::string(reinterpret_cast<const char *>(bytes) + 1, size - 1), piece});

    std::string line;
    for (;;) {
        const Core::LineRead read = client.ReadLine(line, kLineLimit);
        if (read == Core::LineRead::Closed) break;
        if (read == Core::LineRead::TooLong) continue;
        // The session hands the tokenizer a C string.
        const std::string text(line.c_str());
        const size_t sentBefore = client.MemoryOutput().size();
        const uint64_t inBefore = client.counters().bytesIn;
        std::vector<std::string> tokens;
        std::string refused;
        try {
            tokens = IMAPHelper::ParseLine(text.c_str(), limits, client);
        } catch (const IMAPHelper::CommandRefused &e) {
            refused = e.what();
            FUZZ_CHECK(refused == "Parameter too big" || refused == "Line too long");
        } catch (const IMAPHelper::InputEnded &) {
            // A literal the input cut: nothing of the command is used.
            FUZZ_CHECK(client.counters().bytesIn == size - 1);
            break;
        }
        client.Flush();
        const std::string sent = client.MemoryOutput().substr(sentBefore);
        const uint64_t readMore = client.counters().bytesIn - inBefore;
        if (refused == "Parameter too big") FUZZ_CHECK(EndsWith(sent, "* NO Parameter too big\r\n"));
        const std::vector<size_t> literals = Announced(sent);
        size_t literalBytes = 0;
        for (size_t n : literals) {
            FUZZ_CHECK(n >= 1 && n <= limits.literal);
            literalBytes += n;
        }
        // What the command read: its line, the literals announced, and the
        // continuation lines; within the bound once anything was read.
        if (!literals.empty()) FUZZ_CHECK(text.size() + literalBytes <= limits.command);
        if (!refused.empty()) continue;
        // (A line the end of the input cut off is read and dropped: it
        // counts only there.)
        const bool inputEnded = client.counters().bytesIn == size - 1;
        if (!literals.empty())
            FUZZ_CHECK(text.size() + readMore <= limits.command + (inputEnded ? kLineLimit : 0));
        size_t total = 0;
        for (const std::string &t : tokens) {
            total += t.size();
            size_t items = 0;
            for (const std::string &item : IMAPHelper::ParseList(t.c_str())) items += item.size();
            FUZZ_CHECK(items <= t.size());
            IMAPHelper::IsList(t.c_str());
            FUZZ_CHECK(IMAPHelper::Trim(t).size() <= t.size());
        }
        FUZZ_CHECK(total <= text.size() + readMore);
    }
    return 0;
}

// Fuzz target: command lines of POP3 and SMTP, from the bounded line read
// through the tokenizer to the choice the command tables make.
//
// The first byte picks the protocol and the memory piece size; the rest is
// the client's input, read line by line through a Core::Stream over memory
// with the protocol's line limit.  For every line:
//   - Tokenize: the verb is the first word clipped to the verb limit and
//     folded to upper case, the arguments are the other words, whole, none
//     empty or holding a blank, all of them views into the line before any
//     NUL byte;
//   - LeadingInt (the number guard of DELE, RETR and TOP) agrees with
//     strtol clamped to int;
//   - the real table (POP3::Commands(), SMTP::Commands()): Find and Resolve
//     in every state agree with the rows, and Dispatch, run through a table
//     of the same rows whose handlers record what ran, picks the empty
//     handler, the unknown sentinel or exactly the resolved row.
// The real handlers and guards are not run: they need the session's
// configuration and database.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_table.h"
#include "core/stream.h"
#include "core/tokenizer.h"
#include "pop3/pop3.h"
#include "smtp/smtp.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// The line limits of the two sessions (line end included).
constexpr size_t kPOP3LineLimit = 511;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool Inside(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// What %d would read: strtol over the word, held to the range of int.
std::optional<int> ReferenceInt(std::string_view word) {
    size_t at = word.size() > 0 && (word[0] == '+' || word[0] == '-') ? 1 : 0;
    if (at >= word.size() || word[at] < '0' || word[at] > '9') return std::nullopt;
    const std::string text(word);
    errno = 0;
    const long value = strtol(text.c_str(), nullptr, 10);
    if (value < INT_MIN) return INT_MIN;
    if (value > INT_MAX) return INT_MAX;
    return static_cast<int>(value);
}

// What the recording table's handlers saw.
struct Recorder {
    std::string ran;  // a row's name, "unknown" or "empty"
};

void CheckTokens(const Core::CommandLine &command, std::string_view line, size_t verbLimit) {
    const std::string_view text = line.substr(0, line.find('\0'));
    std::vector<std::string_view> words;
    for (size_t at = 0; at < text.size();) {
        while (at < text.size() && IsBlank(text[at])) ++at;
        size_t end = at;
        while (end < text.size() && !IsBlank(text[end])) ++end;
        if (end > at) words.push_back(text.substr(at, end - at));
        at = end;
    }
    FUZZ_CHECK(command.line.data() == line.data() && command.line.size() == line.size());
    FUZZ_CHECK(command.Empty() == words.empty());
    if (words.empty()) return;
    FUZZ_CHECK(command.typedVerb == words[0].substr(0, verbLimit));
    FUZZ_CHECK(Inside(command.typedVerb, text));
    FUZZ_CHECK(command.verb.size() == command.typedVerb.size());
    for (size_t i = 0; i < command.verb.size(); ++i) {
        const char c = command.typedVerb[i];
        FUZZ_CHECK(command.verb[i] == (c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    }
    FUZZ_CHECK(command.args.size() == words.size() - 1);
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        FUZZ_CHECK(command.args[i] == words[i + 1] && Inside(command.args[i], text));
        FUZZ_CHECK(Core::LeadingInt(command.args[i]) == ReferenceInt(command.args[i]));
    }
    FUZZ_CHECK(command.Arg(command.args.size()).empty());
    const Core::CommandLine shifted = command.Shifted();
    FUZZ_CHECK(shifted.args.size() + (command.args.empty() ? 0 : 1) == command.args.size());
}

template <typename Session>
void CheckTable(const Core::CommandTable<Session> &table, const Core::CommandLine &command,
                const std::vector<unsigned> &states) {
    // The same rows, with handlers that record which ran.
    std::vector<Core::CommandRow<Recorder>> rows;
    for (const auto &row : table.Rows()) {
        FUZZ_CHECK(!row.name.empty() && row.proceed != nullptr);
        rows.push_back({row.name, row.states, nullptr, row.flags,
                        [](Recorder &r, const Core::CommandLine &c) { r.ran = c.verb; return true; }});
    }
    const Core::CommandTable<Recorder> recording{
        rows,
        [](Recorder &r, const Core::CommandLine &) { r.ran = "unknown"; return true; },
        [](Recorder &r, const Core::CommandLine &) { r.ran = "empty"; return true; },
    };

    const auto *found = table.Find(command.verb);
    if (found) FUZZ_CHECK(found->name == command.verb);
    for (unsigned state : states) {
        const auto *resolved = table.Resolve(command.verb, state);
        FUZZ_CHECK(resolved == nullptr || resolved == found);
        FUZZ_CHECK((resolved != nullptr) == (found && (found->states & Core::InState(state))));
        Recorder recorder;
        FUZZ_CHECK(recording.Dispatch(recorder, command, state));
        FUZZ_CHECK(recorder.ran == (command.Empty() ? "empty" : resolved ? std::string(resolved->name) : "unknown"));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    if (size < 1) return 0;
    const bool smtp = bytes[0] & 1;
    const size_t piece = 1 + (bytes[0] >> 1) % 40;
    Core::Stream stream(Core::Stream::MemoryInput{std::string(reinterpret_cast<const char *>(bytes) + 1, size - 1), piece});

    const size_t lineLimit = smtp ? SMTP::kAuthLineLimit : kPOP3LineLimit;
    const size_t verbLimit = smtp ? SMTP::kVerbLimit : POP3::kVerbLimit;
    std::string line;
    for (;;) {
        const Core::LineRead read = stream.ReadLine(line, lineLimit);
        if (read == Core::LineRead::Closed) break;
        if (read == Core::LineRead::TooLong) {
            FUZZ_CHECK(line.empty());
            continue;
        }
        FUZZ_CHECK(line.size() <= lineLimit && line.back() == '\n');
        const Core::CommandLine command = Core::Tokenize(line, verbLimit);
        CheckTokens(command, line, verbLimit);
        if (smtp)
            CheckTable(SMTP::Commands(), command,
                       {SMTP::CONNECTED, SMTP::AFTER_HELO, SMTP::AFTER_EHLO, SMTP::MAIL_GIVEN, SMTP::IN_DATA,
                        SMTP::CLOSING});
        else
            CheckTable(POP3::Commands(), command, {POP3::AUTHORIZATION, POP3::TRANSACTION});
    }
    return 0;
}

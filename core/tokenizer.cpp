// The command line tokenizer of the line protocols: words, verb folding,
// and the %d-style reading of numeric arguments.
#include "tokenizer.h"

#include <climits>

namespace Core {

namespace {

// The characters C's isspace() reports in the "C" locale, which are the
// ones %s stops at.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string UpperASCII(std::string_view word) {
    std::string out(word);
    for (char &c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

void SetVerb(CommandLine &command, std::string_view word) {
    command.typedVerb = Clip(word, command.verbLimit);
    command.verb = UpperASCII(command.typedVerb);
}

}  // namespace

CommandLine Tokenize(std::string_view line, size_t verbLimit) {
    CommandLine command;
    command.line = line;
    command.verbLimit = verbLimit > 0 ? verbLimit : 1;

    const std::string_view text = line.substr(0, line.find('\0'));
    bool first = true;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && IsBlank(text[at])) ++at;
        if (at == text.size()) break;
        size_t end = at;
        while (end < text.size() && !IsBlank(text[end])) ++end;
        const std::string_view word = text.substr(at, end - at);
        if (first)
            SetVerb(command, word);
        else
            command.args.push_back(word);
        first = false;
        at = end;
    }
    return command;
}

CommandLine CommandLine::Shifted() const {
    CommandLine next;
    next.line = line;
    next.verbLimit = verbLimit;
    if (args.empty()) return next;
    SetVerb(next, args.front());
    next.args.assign(args.begin() + 1, args.end());
    return next;
}

std::optional<int> LeadingInt(std::string_view word) {
    size_t at = 0;
    bool negative = false;
    if (at < word.size() && (word[at] == '+' || word[at] == '-')) negative = word[at++] == '-';
    if (at == word.size() || word[at] < '0' || word[at] > '9') return std::nullopt;

    // Accumulate as a negative number, whose range includes INT_MIN.
    long long value = 0;
    for (; at < word.size() && word[at] >= '0' && word[at] <= '9'; ++at) {
        value = value * 10 - (word[at] - '0');
        if (value < INT_MIN) return negative ? INT_MIN : INT_MAX;
    }
    if (negative) return static_cast<int>(value);
    return value < -static_cast<long long>(INT_MAX) ? INT_MAX : static_cast<int>(-value);
}

}  // namespace Core

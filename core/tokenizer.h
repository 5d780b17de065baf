// Splitting a command line of the line protocols (POP3, SMTP) into words.
//
// Tokenize() is a pure function: it reads the line and returns its words as
// views into it, with no I/O and no configuration.  Words are separated by
// the blanks that C's %s stops at (space, tab, CR, LF, VT, FF), so a line
// splits exactly as the sessions always split it.  A NUL byte ends the words,
// as it ends a C string; handlers that must refuse NUL bytes (MAIL, RCPT)
// look at the whole line, which CommandLine keeps.
//
// The command word is folded to upper case for the table lookup and kept as
// typed for replies that echo it.  Both are clipped to the protocol's verb
// limit (POP3 echoes at most 5 characters of an unknown word, SMTP reads at
// most 10).  The other words are kept whole; a handler that takes at most N
// characters of an argument clips it with Clip().
//
// Ownership: the views point into the line handed to Tokenize(); a
// CommandLine must not outlive that line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Core {

struct CommandLine {
    std::string_view line;                // the whole line as received, line end included
    std::string verb;                     // the first word in upper case, clipped to verbLimit
    std::string_view typedVerb;           // the first word as typed, clipped to verbLimit
    std::vector<std::string_view> args;   // the other words, whole
    size_t verbLimit = 0;

    // No word at all: an empty or blank line.
    bool Empty() const { return typedVerb.empty(); }
    // Argument i (0 is the word after the verb), or empty when there is none.
    std::string_view Arg(size_t i) const { return i < args.size() ? args[i] : std::string_view(); }
    // The line seen one word later: the first argument becomes the verb.
    // Used for commands that carry a subcommand (IMAP's UID FETCH).
    CommandLine Shifted() const;
};

// The words of `line`; the command word is clipped to `verbLimit`
// characters (at least 1).
CommandLine Tokenize(std::string_view line, size_t verbLimit);
inline CommandLine Tokenize(const char *line, size_t verbLimit) {
    return Tokenize(std::string_view(line), verbLimit);
}
// The words point into the line, so a temporary line would leave them
// dangling.
CommandLine Tokenize(std::string &&line, size_t verbLimit) = delete;

// The first `limit` characters of `word`.
inline std::string_view Clip(std::string_view word, size_t limit) { return word.substr(0, limit); }

// The integer at the start of `word`, as %d reads it: an optional sign and
// at least one digit; what follows the digits is ignored.  A value beyond
// the range of int is held at INT_MIN or INT_MAX, so it can never turn into
// a small number.  Nothing when the word does not start with a number.
std::optional<int> LeadingInt(std::string_view word);

}  // namespace Core

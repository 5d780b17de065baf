// The command table of the line protocols: one static table per protocol
// lists every command word, and Dispatch() runs a tokenized line through it.
//
// A row holds
//   name     the command word in upper case;
//   states   the session states in which the word is a command at all
//            (bit n = state n); in any other state it is an unknown word;
//   check    optional guard, run before proceed: state and syntax.  It sends
//            its own error reply and answers Refused, or answers Unknown when
//            the command is not offered in this session (STARTTLS inside TLS,
//            AUTH before EHLO), which takes the unknown-command path;
//   flags    CommandFlag bits (what the session does around the command);
//   proceed  the handler; false when the session ends with the command;
//   sub      optional nested table keyed by the next word (IMAP's UID
//            FETCH/SEARCH/STORE/COPY); the row's check runs first, then the
//            line goes on, one word later, through the nested table.
//
// Every word that no row accepts, in every table, lands on the table's one
// `unknown` handler, the sentinel, which sends the protocol's refusal; a
// line without any word goes to `empty`.  Rows and tables are constexpr
// data of static storage; handlers are plain function pointers (capture-free
// lambdas), so tables need no construction at run time.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/tokenizer.h"

namespace Core {

// A set of session states: bit n stands for state n.
using StateSet = uint32_t;
inline constexpr StateSet kAnyState = ~StateSet{0};
constexpr StateSet InState(unsigned state) { return StateSet{1} << state; }

// What a command's guard decided.
enum class Verdict {
    Proceed,  // run the command
    Refused,  // the guard has sent the error reply; nothing more happens
    Unknown,  // not offered in this session: handled as an unknown word
};

enum CommandFlag : uint32_t {
    kNoFlags = 0,
    // The arguments carry credentials: the echo of the line in the log
    // shows no more than the protocol allows (never a password).
    kSecretArguments = 1u << 0,
    // IMAP: the changes made by other sessions are not merged in before the
    // command runs (LOGOUT, and IDLE, which reports them itself).
    kSkipsChangeCheck = 1u << 1,
    // IMAP: the command takes or answers message sequence numbers (FETCH,
    // STORE, SEARCH), so no untagged EXPUNGE or EXISTS may change them
    // before its reply: the numbers stay as the client last saw them.  Its
    // UID form may be told of changes first.
    kUsesSequenceNumbers = 1u << 2,
    // IMAP: the command itself may expunge messages (EXPUNGE, CLOSE, UID
    // EXPUNGE), so the changes of other sessions are merged in before it,
    // and it must never be a command that keeps sequence numbers.
    kMayExpunge = 1u << 3,
};

template <typename Session>
class CommandTable;

template <typename Session>
struct CommandRow {
    using Check = Verdict (*)(Session &, const CommandLine &);
    using Proceed = bool (*)(Session &, const CommandLine &);

    std::string_view name;
    StateSet states = kAnyState;
    Check check = nullptr;
    uint32_t flags = kNoFlags;
    Proceed proceed = nullptr;
    const CommandTable<Session> *sub = nullptr;

    bool Has(CommandFlag flag) const { return (flags & flag) != 0; }
};

template <typename Session>
class CommandTable {
public:
    using Row = CommandRow<Session>;
    using Handler = bool (*)(Session &, const CommandLine &);

    constexpr CommandTable(std::span<const Row> rows, Handler unknown, Handler empty)
        : rows_(rows), unknown_(unknown), empty_(empty) {}

    // The row named `verb` (upper case), whatever the state; null when the
    // word is no command of this table.
    const Row *Find(std::string_view verb) const {
        for (const Row &row : rows_)
            if (row.name == verb) return &row;
        return nullptr;
    }

    // The row that takes `verb` in `state`; null when the word goes to the
    // unknown-command path.  Guards are not consulted.
    const Row *Resolve(std::string_view verb, unsigned state) const {
        const Row *row = Find(verb);
        return row && (row->states & InState(state)) ? row : nullptr;
    }

    // Runs one tokenized line in `state`: the empty handler for a blank
    // line, the sentinel for a word no row takes, else the row's check and
    // its proceed (or its nested table).  The result is the handler's: false
    // when the session ends; a refusal by the guard goes on.
    bool Dispatch(Session &session, const CommandLine &command, unsigned state) const {
        if (command.Empty()) return empty_(session, command);
        const Row *row = Resolve(command.verb, state);
        if (!row) return unknown_(session, command);
        if (row->check) {
            switch (row->check(session, command)) {
            case Verdict::Proceed: break;
            case Verdict::Refused: return true;
            case Verdict::Unknown: return unknown_(session, command);
            }
        }
        if (row->sub) return row->sub->Dispatch(session, command.Shifted(), state);
        return row->proceed(session, command);
    }

    std::span<const Row> Rows() const { return rows_; }

private:
    std::span<const Row> rows_;
    Handler unknown_;
    Handler empty_;
};

}  // namespace Core

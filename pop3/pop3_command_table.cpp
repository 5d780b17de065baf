// The POP3 command table: every command word, the states that accept it,
// its guard and its handler, and ProcessLine(), which runs a received line
// through the table.  Where each handler lives:
//
//   CAPA, NOOP, STLS          pop3_capa_noop_stls.cpp
//   USER, PASS                pop3_login.cpp (the relay of USER: pop3_redirect.cpp)
//   STAT, LIST, UIDL,
//   DELE, RSET                pop3_maildrop.cpp
//   RETR, TOP                 pop3_retrieve.cpp
//   QUIT                      pop3_quit.cpp
//
// A word that is no command, or not one in the session's state (STLS inside
// TLS or after login, LIST before login), is answered "-ERR Unknown command:"
// with the word as typed, at most 5 characters of it.
#include <string>

#include "core/globals.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "pop3.h"

namespace {

using Core::CommandLine;
using Core::InState;
using Core::Verdict;

constexpr int kMaxFailedLogins = 3;

constexpr Core::StateSet kBeforeLogin = InState(POP3::AUTHORIZATION);
constexpr Core::StateSet kAfterLogin = InState(POP3::TRANSACTION);

// The line without its line end, for the log.
std::string Chomp(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return std::string(line);
}

}  // namespace

const Core::CommandTable<POP3> &POP3::Commands() {
    using Row = Core::CommandRow<POP3>;
    // name, states, check, flags, proceed
    static constexpr Row kRows[] = {
        {"CAPA", Core::kAnyState, nullptr, Core::kNoFlags,
         [](POP3 &s, const CommandLine &) { s.Capa(); return true; }},
        {"STLS", kBeforeLogin,
         [](POP3 &s, const CommandLine &) { return !s.tls_ && utils->TLSAvailable() ? Verdict::Proceed : Verdict::Unknown; },
         Core::kNoFlags, [](POP3 &s, const CommandLine &) { s.STLS(); return true; }},
        {"QUIT", Core::kAnyState, nullptr, Core::kNoFlags,
         [](POP3 &s, const CommandLine &) { s.Quit(); return false; }},
        {"NOOP", Core::kAnyState, nullptr, Core::kNoFlags,
         [](POP3 &s, const CommandLine &) { s.Noop(); return true; }},
        {"USER", kBeforeLogin, nullptr, Core::kNoFlags,
         [](POP3 &s, const CommandLine &c) { return s.User(c); }},
        {"PASS", kBeforeLogin, nullptr, Core::kSecretArguments,
         [](POP3 &s, const CommandLine &c) { s.Pass(c); return true; }},
        {"RSET", kAfterLogin, nullptr, Core::kNoFlags,
         [](POP3 &s, const CommandLine &) { s.Rset(); return true; }},
        {"STAT", kAfterLogin, nullptr, Core::kNoFlags,
         [](POP3 &s, const CommandLine &) { s.Stat(); return true; }},
        {"LIST", kAfterLogin, nullptr, Core::kNoFlags,
         [](POP3 &s, const CommandLine &c) { s.List(c); return true; }},
        {"UIDL", kAfterLogin, nullptr, Core::kNoFlags,
         [](POP3 &s, const CommandLine &c) { s.Uidl(c); return true; }},
        {"DELE", kAfterLogin,
         [](POP3 &s, const CommandLine &c) { return s.NeedNumbers(c, 1, "DELE [msgnr]"); },
         Core::kNoFlags, [](POP3 &s, const CommandLine &c) { s.Dele(c); return true; }},
        {"RETR", kAfterLogin,
         [](POP3 &s, const CommandLine &c) { return s.NeedNumbers(c, 1, "RETR [msgnr]"); },
         Core::kNoFlags, [](POP3 &s, const CommandLine &c) { s.Retr(c); return true; }},
        {"TOP", kAfterLogin,
         [](POP3 &s, const CommandLine &c) { return s.NeedNumbers(c, 2, "TOP [msgnr] [lines]"); },
         Core::kNoFlags, [](POP3 &s, const CommandLine &c) { s.Top(c); return true; }},
    };
    static constexpr Core::CommandTable<POP3> kTable{
        kRows,
        // unknown
        [](POP3 &s, const CommandLine &c) {
            const std::string word(c.typedVerb);
            s.Log(1, "Unknown command: %s", word.c_str());
            my_printf("-ERR Unknown command: %s\r\n", word.c_str());
            return true;
        },
        // empty
        [](POP3 &, const CommandLine &) {
            my_printf("-ERR Syntax error\r\n");
            return true;
        },
    };
    return kTable;
}

Core::Verdict POP3::NeedNumbers(const CommandLine &command, size_t count, const char *usage) {
    for (size_t i = 0; i < count; ++i) {
        if (Core::LeadingInt(command.Arg(i))) continue;
        Log(1, "%s", command.verb.c_str());
        Log(1, "Invalid parameters for %s", command.verb.c_str());
        my_printf("-ERR Syntax: %s\r\n", usage);
        return Verdict::Refused;
    }
    return Verdict::Proceed;
}

bool POP3::ProcessLine(char *line) {
    const CommandLine command = Core::Tokenize(line, kVerbLimit);

    // Never the password: of PASS only the word itself is echoed.
    const Core::CommandTable<POP3>::Row *row = Commands().Find(command.verb);
    if (row && row->Has(Core::kSecretArguments))
        Log(8, "Data: %s", std::string(command.typedVerb).c_str());
    else
        Log(8, "Data: %s", Chomp(command.line).c_str());

    if (!Commands().Dispatch(*this, command, CurrentState())) return false;
    return failedLogins_ < kMaxFailedLogins;
}

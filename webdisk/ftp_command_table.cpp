// The FTP command table: USER, PASS and ACCT before the login, nothing
// after it (what follows a login is the plugins' business), and
// ProcessLine(), which runs a received line through the table.  The
// handlers live in ftp_login.cpp.
//
// Command words are matched ignoring case.  A word that is no command, or
// any word after the login, is answered "500 Unknown command:" with the
// word as typed, at most 5 characters of it.
#include <string>
#include <string_view>

#include "core/session_io.h"
#include "ftp.h"

namespace {

using Core::CommandLine;

constexpr int kMaxFailedLogins = 3;

constexpr Core::StateSet kBeforeLogin = Core::InState(FTP::NOT_LOGGED_IN);

// The line without its line end, for the log.
std::string Chomp(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return std::string(line);
}

}  // namespace

const Core::CommandTable<FTP> &FTP::Commands() {
    using Row = Core::CommandRow<FTP>;
    // name, states, check, flags, proceed.  USER and PASS take the line
    // itself, which is ProcessLine()'s own buffer.
    static constexpr Row kRows[] = {
        {"USER", kBeforeLogin, nullptr, Core::kNoFlags,
         [](FTP &s, const CommandLine &c) { s.User(const_cast<char *>(c.line.data())); return true; }},
        {"PASS", kBeforeLogin, nullptr, Core::kSecretArguments,
         [](FTP &s, const CommandLine &c) { s.Pass(const_cast<char *>(c.line.data())); return true; }},
        {"ACCT", kBeforeLogin, nullptr, Core::kNoFlags,
         [](FTP &s, const CommandLine &) { s.Acct(); return true; }},
    };
    static constexpr Core::CommandTable<FTP> kTable{
        kRows,
        // unknown: not a recognised command line after all
        [](FTP &s, const CommandLine &c) {
            const std::string word(c.typedVerb);
            --s.commandCount_;
            s.Log(1, "Unknown command: %s", word.c_str());
            my_printf("500 Unknown command: %s\r\n", word.c_str());
            return true;
        },
        // empty
        [](FTP &, const CommandLine &) {
            my_printf("500 Syntax error\r\n");
            return true;
        },
    };
    return kTable;
}

bool FTP::ProcessLine(char *line) {
    const CommandLine command = Core::Tokenize(line, kVerbLimit);

    // Never the password: of a PASS line only the word itself is logged,
    // before the login and after it.
    const Core::CommandTable<FTP>::Row *row = Commands().Find(command.verb);
    if (row && row->Has(Core::kSecretArguments))
        Log(8, "Data: %s", std::string(command.typedVerb).c_str());
    else
        Log(8, "Data: %s", Chomp(command.line).c_str());

    if (!command.Empty()) ++commandCount_;
    Commands().Dispatch(*this, command, CurrentState());
    return failedLogins_ < kMaxFailedLogins;
}

// Unit tests for the command table: lookup, state gating, guards, the
// unknown-command sentinel and nested tables, driven through a small
// IMAP-shaped table without a process; and the verb × state map of the real
// POP3 and SMTP tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/command_table.h"
#include "core/tokenizer.h"
#include "pop3/pop3.h"
#include "smtp/smtp.h"

namespace {

using Core::CommandLine;
using Core::InState;
using Core::Verdict;

// Records what the handlers did, in order.
struct FakeSession {
    bool tls = false;
    std::vector<std::string> out;
};

using Row = Core::CommandRow<FakeSession>;
using Table = Core::CommandTable<FakeSession>;

enum { NOT_AUTHENTICATED = 0, AUTHENTICATED = 1, SELECTED = 2 };
constexpr Core::StateSet kLoggedIn = InState(AUTHENTICATED) | InState(SELECTED);

Verdict NeedsNumber(FakeSession &s, const CommandLine &c) {
    if (Core::LeadingInt(c.Arg(0))) return Verdict::Proceed;
    s.out.push_back("BAD Syntax: " + c.verb);
    return Verdict::Refused;
}

bool Ran(FakeSession &s, const CommandLine &c) {
    s.out.push_back("ran " + c.verb);
    return true;
}

constexpr Row kUidRows[] = {
    {"FETCH", InState(SELECTED), nullptr, Core::kSkipsChangeCheck,
     [](FakeSession &s, const CommandLine &) { s.out.push_back("ran UID FETCH"); return true; }},
    {"COPY", InState(SELECTED), NeedsNumber, Core::kNoFlags,
     [](FakeSession &s, const CommandLine &) { s.out.push_back("ran UID COPY"); return true; }},
};
constexpr Table kUid{
    kUidRows,
    [](FakeSession &s, const CommandLine &c) { s.out.push_back("NO UID failed: " + c.verb); return true; },
    [](FakeSession &s, const CommandLine &) { s.out.push_back("BAD no subcommand"); return true; },
};

constexpr Row kRows[] = {
    {"NOOP", Core::kAnyState, nullptr, Core::kNoFlags, Ran},
    {"LOGIN", InState(NOT_AUTHENTICATED), nullptr, Core::kSecretArguments, Ran},
    {"STARTTLS", InState(NOT_AUTHENTICATED),
     [](FakeSession &s, const CommandLine &) { return s.tls ? Verdict::Unknown : Verdict::Proceed; },
     Core::kNoFlags, Ran},
    {"LIST", kLoggedIn, nullptr, Core::kNoFlags, Ran},
    {"FETCH", InState(SELECTED), nullptr, Core::kSkipsChangeCheck, Ran},
    {"COPY", InState(SELECTED), NeedsNumber, Core::kNoFlags, Ran},
    {"UID", InState(SELECTED),
     [](FakeSession &s, const CommandLine &c) {
         if (!c.Arg(0).empty()) return Verdict::Proceed;
         s.out.push_back("BAD Syntax: UID");
         return Verdict::Refused;
     },
     Core::kNoFlags, nullptr, &kUid},
    {"LOGOUT", Core::kAnyState, nullptr, Core::kNoFlags,
     [](FakeSession &s, const CommandLine &) { s.out.push_back("ran LOGOUT"); return false; }},
};
constexpr Table kTable{
    kRows,
    [](FakeSession &s, const CommandLine &c) {
        s.out.push_back("NO Command unknown: " + std::string(c.typedVerb));
        return true;
    },
    [](FakeSession &s, const CommandLine &) { s.out.push_back("BAD Syntax error"); return true; },
};

TEST(CommandTable, DispatchesByWordStateAndGuard) {
    struct Case {
        const char *line;
        unsigned state;
        bool tls;
        std::vector<std::string> out;
        bool goesOn = true;
    };
    const Case cases[] = {
        {"noop\r\n", NOT_AUTHENTICATED, false, {"ran NOOP"}},
        {"NoOp\r\n", SELECTED, false, {"ran NOOP"}},
        {"login a b\r\n", NOT_AUTHENTICATED, false, {"ran LOGIN"}},
        // A word outside its states takes the unknown path, as typed.
        {"login a b\r\n", AUTHENTICATED, false, {"NO Command unknown: login"}},
        {"LIST\r\n", NOT_AUTHENTICATED, false, {"NO Command unknown: LIST"}},
        {"LIST\r\n", AUTHENTICATED, false, {"ran LIST"}},
        {"LIST\r\n", SELECTED, false, {"ran LIST"}},
        // A guard may withdraw the command for this session...
        {"STARTTLS\r\n", NOT_AUTHENTICATED, false, {"ran STARTTLS"}},
        {"STARTTLS\r\n", NOT_AUTHENTICATED, true, {"NO Command unknown: STARTTLS"}},
        // ...or refuse it with its own reply, and nothing runs.
        {"COPY\r\n", SELECTED, false, {"BAD Syntax: COPY"}},
        {"COPY x\r\n", SELECTED, false, {"BAD Syntax: COPY"}},
        {"COPY 1\r\n", SELECTED, false, {"ran COPY"}},
        // The state gate comes before the guard.
        {"COPY\r\n", AUTHENTICATED, false, {"NO Command unknown: COPY"}},
        // Nested table: the row's guard, then the next word through it.
        {"UID\r\n", SELECTED, false, {"BAD Syntax: UID"}},
        {"uid fetch 1:*\r\n", SELECTED, false, {"ran UID FETCH"}},
        {"UID COPY\r\n", SELECTED, false, {"BAD Syntax: COPY"}},
        {"UID COPY 1\r\n", SELECTED, false, {"ran UID COPY"}},
        {"UID EXPUNGE\r\n", SELECTED, false, {"NO UID failed: EXPUNGE"}},
        {"UID FETCH 1\r\n", AUTHENTICATED, false, {"NO Command unknown: UID"}},
        {"BOGUS\r\n", SELECTED, false, {"NO Command unknown: BOGUS"}},
        {"", NOT_AUTHENTICATED, false, {"BAD Syntax error"}},
        {"   \r\n", SELECTED, false, {"BAD Syntax error"}},
        {"LOGOUT\r\n", SELECTED, false, {"ran LOGOUT"}, false},
    };
    for (const Case &c : cases) {
        FakeSession session;
        session.tls = c.tls;
        const bool goesOn = kTable.Dispatch(session, Core::Tokenize(c.line, 19), c.state);
        EXPECT_EQ(session.out, c.out) << c.line << " in state " << c.state;
        EXPECT_EQ(goesOn, c.goesOn) << c.line << " in state " << c.state;
    }
}

TEST(CommandTable, FlagsAreFoundWhateverTheState) {
    ASSERT_NE(kTable.Find("LOGIN"), nullptr);
    EXPECT_TRUE(kTable.Find("LOGIN")->Has(Core::kSecretArguments));
    EXPECT_FALSE(kTable.Find("LOGIN")->Has(Core::kSkipsChangeCheck));
    EXPECT_TRUE(kTable.Find("FETCH")->Has(Core::kSkipsChangeCheck));
    EXPECT_EQ(kTable.Resolve("LOGIN", SELECTED), nullptr);
    EXPECT_EQ(kTable.Find("login"), nullptr);  // rows match the folded word only
}

// Rows that accept `line` in each state, "" for the unknown path.
template <typename Session>
std::vector<std::string> AcceptedIn(const Core::CommandTable<Session> &table, const char *line, size_t verbLimit,
                                    const std::vector<unsigned> &states) {
    const CommandLine command = Core::Tokenize(line, verbLimit);
    std::vector<std::string> rows;
    for (unsigned state : states) {
        const auto *row = table.Resolve(command.verb, state);
        rows.push_back(row ? std::string(row->name) : "");
    }
    return rows;
}

TEST(POP3Commands, EachWordIsACommandOnlyInItsStates) {
    struct Case {
        const char *line;
        const char *beforeLogin, *afterLogin;
    };
    const Case cases[] = {
        {"capa", "CAPA", "CAPA"},   {"quit", "QUIT", "QUIT"},   {"noop", "NOOP", "NOOP"},
        {"stls", "STLS", ""},       {"user x", "USER", ""},     {"PASS x", "PASS", ""},
        {"rset", "", "RSET"},       {"stat", "", "STAT"},       {"list 1", "", "LIST"},
        {"uidl", "", "UIDL"},       {"dele 1", "", "DELE"},     {"retr 1", "", "RETR"},
        {"top 1 0", "", "TOP"},     {"apop x y", "", ""},       {"auth", "", ""},
        {"retrieve 1", "", ""},     {"capab", "", ""},          {"list1", "", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AcceptedIn(POP3::Commands(), c.line, POP3::kVerbLimit, {POP3::AUTHORIZATION, POP3::TRANSACTION}),
                  (std::vector<std::string>{c.beforeLogin, c.afterLogin}))
            << c.line;
}

// SMTP gates no word by state in the table: each command applies its own
// state rules and replies (MAIL before HELO gets 503, not "Unrecognized").
TEST(SMTPCommands, EveryCommandWordIsTakenInEveryDispatchedState) {
    const std::vector<unsigned> states = {SMTP::CONNECTED, SMTP::AFTER_HELO, SMTP::AFTER_EHLO, SMTP::MAIL_GIVEN,
                                          SMTP::CLOSING};
    for (const char *word : {"HELO", "EHLO", "STARTTLS", "NOOP", "QUIT", "AUTH", "MAIL", "RCPT", "DATA", "RSET"}) {
        EXPECT_EQ(AcceptedIn(SMTP::Commands(), word, SMTP::kVerbLimit, states),
                  std::vector<std::string>(states.size(), word))
            << word;
    }
    for (const char *line : {"VRFY user", "EXPN list", "TURN", "starttlsxyz", "MAILFROM:<a@b>", "HELP"})
        EXPECT_EQ(AcceptedIn(SMTP::Commands(), line, SMTP::kVerbLimit, states),
                  std::vector<std::string>(states.size(), ""))
            << line;
}

// Only these lines carry credentials; the log echo of all others is whole.
TEST(ProtocolCommands, OnlyLoginCommandsHaveSecretArguments) {
    for (const auto &row : POP3::Commands().Rows())
        EXPECT_EQ(row.Has(Core::kSecretArguments), row.name == "PASS") << row.name;
    for (const auto &row : SMTP::Commands().Rows())
        EXPECT_EQ(row.Has(Core::kSecretArguments), row.name == "AUTH") << row.name;
}

}  // namespace

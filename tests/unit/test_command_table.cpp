// Unit tests for the command table: lookup, state gating, guards, the
// unknown-command sentinel and nested tables, driven through a small
// IMAP-shaped table without a process; and the verb × state map of the real
// POP3, SMTP and IMAP tables, with IMAP's sequence-number flags.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/command_table.h"
#include "core/tokenizer.h"
#include "imap/imap.h"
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

// IMAP words by state (before login, logged in, selected), the UID
// subcommands, and whether other sessions' changes are merged in before the
// word: never before the commands that keep sequence numbers or skip the
// check, always before the UID forms and words that are no command.
TEST(IMAPCommands, EachWordIsACommandOnlyInItsStatesAndKeepsItsNumbers) {
    struct Case {
        const char *line;
        const char *before, *loggedIn, *selected;
        bool merges;
    };
    const Case cases[] = {
        {"capability", "CAPABILITY", "CAPABILITY", "CAPABILITY", true},
        {"noop", "NOOP", "NOOP", "NOOP", true},
        {"logout", "LOGOUT", "LOGOUT", "LOGOUT", false},
        {"login a b", "LOGIN", "", "", true},
        {"authenticate plain", "AUTHENTICATE", "", "", true},
        {"starttls", "STARTTLS", "", "", true},
        {"append INBOX {3}", "", "APPEND", "APPEND", true},
        {"list \"\" *", "", "LIST", "LIST", true},
        {"lsub \"\" *", "", "LSUB", "LSUB", true},
        {"create a", "", "CREATE", "CREATE", true},
        {"delete a", "", "DELETE", "DELETE", true},
        {"rename a b", "", "RENAME", "RENAME", true},
        {"subscribe a", "", "SUBSCRIBE", "SUBSCRIBE", true},
        {"unsubscribe a", "", "UNSUBSCRIBE", "UNSUBSCRIBE", true},
        {"status a (MESSAGES)", "", "STATUS", "STATUS", true},
        {"select a", "", "SELECT", "SELECT", true},
        {"examine a", "", "EXAMINE", "EXAMINE", true},
        {"getquota a", "", "GETQUOTA", "GETQUOTA", true},
        {"getquotaroot a", "", "GETQUOTAROOT", "GETQUOTAROOT", true},
        {"setquota a ()", "", "SETQUOTA", "SETQUOTA", true},
        {"idle", "", "IDLE", "IDLE", false},
        {"xapplepushservice", "", "XAPPLEPUSHSERVICE", "XAPPLEPUSHSERVICE", true},
        {"check", "", "", "CHECK", true},
        {"close", "", "", "CLOSE", true},
        {"expunge", "", "", "EXPUNGE", true},
        {"copy 1 a", "", "", "COPY", true},
        {"fetch 1 FLAGS", "", "", "FETCH", false},
        {"store 1 FLAGS ()", "", "", "STORE", false},
        {"search ALL", "", "", "SEARCH", false},
        {"uid fetch 1 FLAGS", "", "", "UID", true},
        {"move 1 a", "", "", "", true},
        {"fetchx 1", "", "", "", true},
        {"enable x", "", "", "", true},
    };
    const std::vector<unsigned> states = {IMAP::NOT_AUTHENTICATED, IMAP::AUTHENTICATED, IMAP::SELECTED};
    for (const Case &c : cases) {
        EXPECT_EQ(AcceptedIn(IMAP::Commands(), c.line, 19, states),
                  (std::vector<std::string>{c.before, c.loggedIn, c.selected}))
            << c.line;
        EXPECT_EQ(IMAP::MergesChangesBefore(Core::Tokenize(c.line, 19).verb), c.merges) << c.line;
    }

    // UID: only in the selected state, and only these subcommands.
    const auto *uid = IMAP::Commands().Find("UID");
    ASSERT_NE(uid, nullptr);
    ASSERT_NE(uid->sub, nullptr);
    for (const char *word : {"FETCH", "SEARCH", "STORE", "COPY", "EXPUNGE"}) {
        const auto *row = uid->sub->Resolve(word, IMAP::SELECTED);
        ASSERT_NE(row, nullptr) << word;
        // The UID forms may see changes first: they name messages by UID.
        EXPECT_FALSE(row->Has(Core::kUsesSequenceNumbers)) << word;
    }
    for (const char *word : {"MOVE", "CHECK", "UID", "LIST"})
        EXPECT_EQ(uid->sub->Resolve(word, IMAP::SELECTED), nullptr) << word;
    // The commands that expunge never keep the client's numbers.
    for (const char *word : {"EXPUNGE", "CLOSE"}) {
        EXPECT_TRUE(IMAP::Commands().Find(word)->Has(Core::kMayExpunge)) << word;
        EXPECT_TRUE(IMAP::MergesChangesBefore(word)) << word;
    }
    EXPECT_TRUE(uid->sub->Find("EXPUNGE")->Has(Core::kMayExpunge));
}

// Only these lines carry credentials; the log echo of all others is whole.
TEST(ProtocolCommands, OnlyLoginCommandsHaveSecretArguments) {
    for (const auto &row : POP3::Commands().Rows())
        EXPECT_EQ(row.Has(Core::kSecretArguments), row.name == "PASS") << row.name;
    for (const auto &row : SMTP::Commands().Rows())
        EXPECT_EQ(row.Has(Core::kSecretArguments), row.name == "AUTH") << row.name;
    for (const auto &row : IMAP::Commands().Rows())
        EXPECT_EQ(row.Has(Core::kSecretArguments), row.name == "LOGIN" || row.name == "AUTHENTICATE") << row.name;
}

}  // namespace

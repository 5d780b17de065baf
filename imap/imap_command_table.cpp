// The IMAP command table: every command word, the session states that
// accept it, its guard, its flags and its handler, and the nested table of
// UID.  Where each handler lives: see imap.h.
//
// Handlers get the whole command line, tag included, and tokenize it
// themselves with IMAPHelper::ParseLine: IMAP's arguments are quoted
// strings, literals and parenthesized lists, which Core::Tokenize's blank-
// separated words cannot express.  The table is reached through
// Core::Tokenize's words: the tag, the command word and, for UID, the
// subcommand, each word as the blanks delimit it.  The UID forms get the
// line from the word UID on (the line minus the tag and one blank), so
// that their arguments keep the positions they have in the plain form.
//
// Flags (core/command_table.h): FETCH, STORE and SEARCH keep the sequence
// numbers the client last saw (no EXPUNGE or EXISTS before their reply);
// LOGOUT and IDLE skip the change check; EXPUNGE, CLOSE and UID EXPUNGE
// may expunge; LOGIN and AUTHENTICATE carry credentials.
//
// A word no row takes in the session's state is answered "<tag> NO Command
// unknown: <word>" (at most 19 characters of it); so are STARTTLS inside
// TLS or where no TLS is offered, and XAPPLEPUSHSERVICE without push.  UID
// without a subcommand gets "<tag> BAD Syntax: UID [FETCH|SEARCH|COPY|STORE]
// [args]", UID with an unknown one "<tag> NO UID failed: Bad command".
#include <string>
#include <string_view>

#include "core/globals.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "imap.h"

namespace {

using Core::CommandLine;
using Core::InState;
using Core::Verdict;
using Row = Core::CommandRow<IMAP>;

constexpr Core::StateSet kBeforeLogin = InState(IMAP::NOT_AUTHENTICATED);
constexpr Core::StateSet kLoggedIn = InState(IMAP::AUTHENTICATED) | InState(IMAP::SELECTED);
constexpr Core::StateSet kSelected = InState(IMAP::SELECTED);

constexpr uint32_t kSecret = Core::kSecretArguments;
constexpr uint32_t kKeepsNumbers = Core::kUsesSequenceNumbers;
constexpr uint32_t kExpunges = Core::kMayExpunge;
constexpr uint32_t kNoCheck = Core::kSkipsChangeCheck;
constexpr uint32_t kNone = Core::kNoFlags;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The session's own line buffer, which the handlers take as it is.
char *Whole(const CommandLine &c) { return const_cast<char *>(c.line.data()); }

// The line from the word after the tag on: past the tag and one blank.
char *AfterTag(const CommandLine &c) {
    size_t at = 0;
    while (at < c.line.size() && IsBlank(c.line[at])) ++at;
    while (at < c.line.size() && !IsBlank(c.line[at])) ++at;
    return Whole(c) + (at < c.line.size() ? at + 1 : at);
}

Verdict TLSOffered(IMAP &s, const CommandLine &) {
    return !s.tls_ && utils->TLSAvailable() ? Verdict::Proceed : Verdict::Unknown;
}

Verdict PushOffered(IMAP &s, const CommandLine &) { return s.push_ ? Verdict::Proceed : Verdict::Unknown; }

Verdict HasSubcommand(IMAP &s, const CommandLine &c) {
    if (!c.Arg(0).empty()) return Verdict::Proceed;
    my_printf("%s BAD Syntax: UID [FETCH|SEARCH|COPY|STORE] [args]\r\n", s.tag_.c_str());
    return Verdict::Refused;
}

// name, states, check, flags, proceed
constexpr Row kUIDRows[] = {
    {"FETCH", kSelected, nullptr, kNone,
     [](IMAP &s, const CommandLine &c) { s.Fetch(AfterTag(c), true); return true; }},
    {"SEARCH", kSelected, nullptr, kNone,
     [](IMAP &s, const CommandLine &c) { s.Search(AfterTag(c), true); return true; }},
    {"STORE", kSelected, nullptr, kNone,
     [](IMAP &s, const CommandLine &c) { s.Store(AfterTag(c), true); return true; }},
    {"COPY", kSelected, nullptr, kNone, [](IMAP &s, const CommandLine &c) { s.Copy(AfterTag(c), true); return true; }},
    {"EXPUNGE", kSelected, nullptr, kExpunges,
     [](IMAP &s, const CommandLine &c) { s.UIDExpunge(AfterTag(c)); return true; }},
};

constexpr Core::CommandTable<IMAP> kUIDTable{
    kUIDRows,
    // unknown subcommand
    [](IMAP &s, const CommandLine &) {
        my_printf("%s NO UID failed: Bad command\r\n", s.tag_.c_str());
        return true;
    },
    // empty: the guard of UID answers a missing subcommand
    [](IMAP &, const CommandLine &) { return true; },
};

constexpr Row kRows[] = {
    {"CAPABILITY", Core::kAnyState, nullptr, kNone, [](IMAP &s, const CommandLine &) { s.Capability(); return true; }},
    {"NOOP", Core::kAnyState, nullptr, kNone, [](IMAP &s, const CommandLine &) { s.Noop(); return true; }},
    {"LOGOUT", Core::kAnyState, nullptr, kNoCheck, [](IMAP &s, const CommandLine &) { s.Logout(); return true; }},
    {"AUTHENTICATE", kBeforeLogin, nullptr, kSecret,
     [](IMAP &s, const CommandLine &c) { s.Authenticate(Whole(c)); return true; }},
    {"LOGIN", kBeforeLogin, nullptr, kSecret, [](IMAP &s, const CommandLine &c) { s.Login(Whole(c)); return true; }},
    {"STARTTLS", kBeforeLogin, &TLSOffered, kNone,
     [](IMAP &s, const CommandLine &c) { s.StartTLS(Whole(c)); return true; }},
    {"APPEND", kLoggedIn, nullptr, kNone, [](IMAP &s, const CommandLine &c) { s.Append(Whole(c)); return true; }},
    {"LIST", kLoggedIn, nullptr, kNone, [](IMAP &s, const CommandLine &c) { s.List(Whole(c), false); return true; }},
    {"LSUB", kLoggedIn, nullptr, kNone, [](IMAP &s, const CommandLine &c) { s.List(Whole(c), true); return true; }},
    {"CREATE", kLoggedIn, nullptr, kNone, [](IMAP &s, const CommandLine &c) { s.Create(Whole(c)); return true; }},
    {"SUBSCRIBE", kLoggedIn, nullptr, kNone,
     [](IMAP &s, const CommandLine &c) { s.Subscribe(Whole(c), false); return true; }},
    {"UNSUBSCRIBE", kLoggedIn, nullptr, kNone,
     [](IMAP &s, const CommandLine &c) { s.Subscribe(Whole(c), true); return true; }},
    {"DELETE", kLoggedIn, nullptr, kNone, [](IMAP &s, const CommandLine &c) { s.Delete(Whole(c)); return true; }},
    {"STATUS", kLoggedIn, nullptr, kNone, [](IMAP &s, const CommandLine &c) { s.Status(Whole(c)); return true; }},
    {"RENAME", kLoggedIn, nullptr, kNone, [](IMAP &s, const CommandLine &c) { s.Rename(Whole(c)); return true; }},
    {"SELECT", kLoggedIn, nullptr, kNone,
     [](IMAP &s, const CommandLine &c) { s.Select(Whole(c), false); return true; }},
    {"EXAMINE", kLoggedIn, nullptr, kNone,
     [](IMAP &s, const CommandLine &c) { s.Select(Whole(c), true); return true; }},
    {"GETQUOTA", kLoggedIn, nullptr, kNone, [](IMAP &s, const CommandLine &c) { s.GetQuota(Whole(c)); return true; }},
    {"GETQUOTAROOT", kLoggedIn, nullptr, kNone,
     [](IMAP &s, const CommandLine &c) { s.GetQuotaRoot(Whole(c)); return true; }},
    {"SETQUOTA", kLoggedIn, nullptr, kNone, [](IMAP &s, const CommandLine &c) { s.SetQuota(Whole(c)); return true; }},
    {"IDLE", kLoggedIn, nullptr, kNoCheck, [](IMAP &s, const CommandLine &c) { s.Idle(Whole(c)); return true; }},
    {"XAPPLEPUSHSERVICE", kLoggedIn, &PushOffered, kNone,
     [](IMAP &s, const CommandLine &c) { s.XApplePushService(Whole(c)); return true; }},
    {"CHECK", kSelected, nullptr, kNone, [](IMAP &s, const CommandLine &) { s.Check(); return true; }},
    {"CLOSE", kSelected, nullptr, kExpunges, [](IMAP &s, const CommandLine &) { s.Close(); return true; }},
    {"EXPUNGE", kSelected, nullptr, kExpunges, [](IMAP &s, const CommandLine &) { s.Expunge(false); return true; }},
    {"STORE", kSelected, nullptr, kKeepsNumbers,
     [](IMAP &s, const CommandLine &c) { s.Store(Whole(c), false); return true; }},
    {"COPY", kSelected, nullptr, kNone, [](IMAP &s, const CommandLine &c) { s.Copy(Whole(c), false); return true; }},
    {"FETCH", kSelected, nullptr, kKeepsNumbers,
     [](IMAP &s, const CommandLine &c) { s.Fetch(Whole(c), false); return true; }},
    {"SEARCH", kSelected, nullptr, kKeepsNumbers,
     [](IMAP &s, const CommandLine &c) { s.Search(Whole(c), false); return true; }},
    {"UID", kSelected, &HasSubcommand, kNone, nullptr, &kUIDTable},
};

// A command that may expunge has the changes of others merged in first.
constexpr bool ExpungersMerge(std::span<const Row> rows) {
    for (const Row &row : rows)
        if ((row.flags & kExpunges) && (row.flags & (kKeepsNumbers | kNoCheck))) return false;
    return true;
}
static_assert(ExpungersMerge(kRows) && ExpungersMerge(kUIDRows));

constexpr Core::CommandTable<IMAP> kTable{
    kRows,
    // unknown: the word as typed, clipped
    [](IMAP &s, const CommandLine &c) {
        const std::string word(c.typedVerb);
        s.Log(1, "Unknown command: %s", word.c_str());
        my_printf("%s NO Command unknown: %s\r\n", s.tag_.c_str(), word.c_str());
        return true;
    },
    // empty: a line without a command word
    [](IMAP &, const CommandLine &c) {
        const std::string tag = IMAPHelper::LineTag(c.line);
        if (tag.empty())
            my_printf("* BAD Syntax error\r\n");
        else
            my_printf("%s BAD Syntax error\r\n", tag.c_str());
        return true;
    },
};

}  // namespace

const Core::CommandTable<IMAP> &IMAP::Commands() { return kTable; }

bool IMAP::MergesChangesBefore(std::string_view verb) {
    const Row *row = kTable.Find(verb);
    return !row || !(row->Has(Core::kUsesSequenceNumbers) || row->Has(Core::kSkipsChangeCheck));
}

// The SMTP command table: every command word, its guard and its handler,
// and ProcessLine(), which hands a received line to the message data or
// runs it through the table.  Where each handler lives:
//
//   HELO, EHLO                smtp_helo.cpp
//   RSET, NOOP, QUIT          smtp_rset_noop_quit.cpp
//   MAIL, RCPT                smtp_envelope.cpp
//   DATA                      smtp_data.cpp
//   AUTH, STARTTLS            smtp_auth.cpp
//
// Every command word is taken in every state the loop dispatches in (the
// data state reads message lines instead); each handler applies its own
// state rules and replies.  STARTTLS inside TLS or without TLS, and AUTH
// without EHLO or with AUTH switched off, are unknown words.  All refusals,
// the unknown word's included, go through Error() and so count for the
// error delay and the hard limit.
#include <string>

#include "core/config.h"
#include "core/globals.h"
#include "core/utils.h"
#include "smtp.h"

using Core::CommandLine;
using Core::Verdict;

namespace {

// The longest mechanism word echoed in the log of an AUTH line.
constexpr size_t kLoggedMechanismLimit = 32;

}  // namespace

const Core::CommandTable<SMTP> &SMTP::Commands() {
    using Row = Core::CommandRow<SMTP>;
    // name, states, check, flags, proceed
    static constexpr Row kRows[] = {
        {"HELO", Core::kAnyState, [](SMTP &s, const CommandLine &c) { return s.CheckHelo(c, false); },
         Core::kNoFlags, [](SMTP &s, const CommandLine &c) { s.Helo(c, false); return true; }},
        {"EHLO", Core::kAnyState, [](SMTP &s, const CommandLine &c) { return s.CheckHelo(c, true); },
         Core::kNoFlags, [](SMTP &s, const CommandLine &c) { s.Helo(c, true); return true; }},
        {"STARTTLS", Core::kAnyState,
         [](SMTP &s, const CommandLine &) { return !s.tls_ && utils->TLSAvailable() ? Verdict::Proceed : Verdict::Unknown; },
         Core::kNoFlags, [](SMTP &s, const CommandLine &) { s.StartTLS(); return true; }},
        {"NOOP", Core::kAnyState, nullptr, Core::kNoFlags,
         [](SMTP &s, const CommandLine &) { s.Noop(); return true; }},
        {"QUIT", Core::kAnyState, nullptr, Core::kNoFlags,
         [](SMTP &s, const CommandLine &) { s.Quit(); return false; }},
        {"AUTH", Core::kAnyState,
         [](SMTP &s, const CommandLine &) {
             return s.esmtp_ && Core::ConfigInt("smtp_auth_enabled") == 1 ? Verdict::Proceed : Verdict::Unknown;
         },
         Core::kSecretArguments, [](SMTP &s, const CommandLine &c) { s.Auth(c); return true; }},
        {"MAIL", Core::kAnyState, [](SMTP &s, const CommandLine &c) { return s.CheckMail(c); }, Core::kNoFlags,
         [](SMTP &s, const CommandLine &c) { s.Mail(c); return true; }},
        {"RCPT", Core::kAnyState, [](SMTP &s, const CommandLine &c) { return s.CheckRcpt(c); }, Core::kNoFlags,
         [](SMTP &s, const CommandLine &c) { s.Rcpt(c); return true; }},
        {"DATA", Core::kAnyState, nullptr, Core::kNoFlags,
         [](SMTP &s, const CommandLine &) { s.Data(); return true; }},
        {"RSET", Core::kAnyState, nullptr, Core::kNoFlags,
         [](SMTP &s, const CommandLine &) { s.Rset(false); return true; }},
    };
    static constexpr Core::CommandTable<SMTP> kTable{
        kRows,
        // unknown
        [](SMTP &s, const CommandLine &) {
            s.Error(500, "5.5.1 Unrecognized command");
            return true;
        },
        // empty
        [](SMTP &s, const CommandLine &) {
            s.Error(500, "5.5.2 Syntax error");
            return true;
        },
    };
    return kTable;
}

bool SMTP::ProcessLine(const std::string &line) {
    if (state_ == IN_DATA) {
        if (logMask_ & 8) Log(8, "Data: %s", line.c_str());
        return ProcessDataLine(line);
    }

    const CommandLine command = Core::Tokenize(line, kVerbLimit);
    if (logMask_ & 8) {
        // A line with credentials only up to its mechanism word.
        const Core::CommandTable<SMTP>::Row *row = Commands().Find(command.verb);
        if (row && row->Has(Core::kSecretArguments)) {
            std::string shown(command.typedVerb);
            if (!command.Arg(0).empty()) shown += " " + std::string(Core::Clip(command.Arg(0), kLoggedMechanismLimit));
            Log(8, "Data: %s", shown.c_str());
        } else {
            Log(8, "Data: %s", line.c_str());
        }
    }

    if (!command.Empty()) ++commandCount_;
    return Commands().Dispatch(*this, command, static_cast<unsigned>(state_));
}

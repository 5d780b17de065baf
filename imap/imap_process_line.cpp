// ProcessLine: the echo of the line in the log, tag and command word, the
// `last_imap` stamp, the merge of changes other sessions made, and the
// dispatch through the command table (imap_command_table.cpp) by session
// state.
//
// The changes of other sessions are merged in before every command but
// those that keep the client's sequence numbers (FETCH, STORE, SEARCH) and
// those that skip the check (LOGOUT, IDLE); the word decides, whatever the
// state, and the UID forms are merged before.
//
// The echo never shows the arguments of LOGIN and AUTHENTICATE; the log
// writer escapes control characters, so client text cannot start a line of
// its own there.  A command whose literal the tokenizer refused is
// answered "<tag> BAD <reason>"; every BAD reply carries the tag when the
// line has one.
#include <algorithm>
#include <ctime>
#include <string>

#include "core/account.h"
#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/session_io.h"
#include "core/tokenizer.h"
#include "imap.h"
#include "store/mail_store.h"
#include "store/mailbox_notice.h"

namespace {

// The command word and the UID subcommand are read up to this length.
constexpr size_t kWordLimit = 19;
// The tag is kept whole (the line is bounded).
constexpr size_t kTagLimit = 8192;
// `last_imap` is stamped at most once a minute.
constexpr time_t kLastImapInterval = 59;

// The line without its line end, for the log.
std::string Chomp(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return std::string(line);
}

// The words of a line after its tag: the command word clipped to
// kWordLimit, and every later word (UID's subcommand) clipped the same way.
Core::CommandLine AfterTheTag(const Core::CommandLine &tagged) {
    Core::CommandLine command = tagged.Shifted();
    command.verbLimit = kWordLimit;
    command.typedVerb = Core::Clip(command.typedVerb, kWordLimit);
    command.verb.resize(std::min(command.verb.size(), kWordLimit));
    return command;
}

}  // namespace

bool IMAP::ProcessLine(char *line) {
    const Core::CommandLine tagged = Core::Tokenize(line, kTagLimit);
    const Core::CommandLine command = AfterTheTag(tagged);

    // The echo: the line without its line end, and for LOGIN and
    // AUTHENTICATE only the tag and the command word.
    const Core::CommandRow<IMAP> *row = command.Empty() ? nullptr : Commands().Find(command.verb);
    if (row && row->Has(Core::kSecretArguments))
        Log(8, "Data: %s",
            std::string(command.line.data(), command.typedVerb.data() + command.typedVerb.size()).c_str());
    else
        Log(8, "Data: %s", Chomp(command.line).c_str());

    if (command.Empty()) return Commands().Dispatch(*this, command, state_);
    tag_.assign(tagged.typedVerb);

    if (state_ == AUTHENTICATED || state_ == SELECTED) {
        const time_t now = time(nullptr);
        if (lastImapUpdate_ < now - kLastImapInterval) {
            Core::RecordLogin(*db, Core::LoginService::IMAP, userId_);
            lastImapUpdate_ = now;
        }
        if (MergesChangesBefore(command.verb)) MergeChanges();
    }

    // The sessions waiting for this user's changes are told once, when
    // the command is over.
    Core::MailboxNoticeBatch notices;
    try {
        Commands().Dispatch(*this, command, state_);
    } catch (const IMAPHelper::CommandRefused &refused) {
        Log(1, "Command refused: %s", refused.what());
        my_printf("%s BAD %s\r\n", tag_.c_str(), refused.what());
    } catch (const IMAPHelper::InputEnded &ended) {
        // Nobody is left to answer: the session ends at its next read.
        Log(1, "Command dropped: %s", ended.what());
    }
    return state_ != LOGGED_OUT;
}

void IMAP::RefreshMessageList(int mailbox) {
    if (state_ != SELECTED || !messages_ || mailbox == mailboxGeneration_) return;
    Log(8, "Refreshing mail list (mailbox generation changed)");
    IMAPMsgList fresh = LoadMessages(selectedFolder_);
    mailboxGeneration_ = mailbox;
    IMAPHelper::ReportDelta(db, *messages_, fresh);
    *messages_ = std::move(fresh);
}

void IMAP::MergeChanges() {
    int mailbox = 0, structure = 0;
    Mailbox().Generations(&mailbox, &structure);
    RefreshMessageList(mailbox);
    if (folders_ && structure != structureGeneration_) {
        *folders_ = IMAPHelper::FetchFolders(Mailbox().Folders(), userId_);
        structureGeneration_ = structure;
    }
}

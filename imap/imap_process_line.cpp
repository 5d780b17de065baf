// ProcessLine: the echo of the line in the log, tag and command word, the
// `last_imap` stamp, the merge of changes other sessions made (before every
// command but FETCH, STORE, SEARCH, LOGOUT and IDLE, so that message
// numbers stay as the client saw them during those), and the dispatch by
// session state.
//
// The echo never shows the arguments of LOGIN and AUTHENTICATE; the log
// writer escapes control characters, so client text cannot start a line of
// its own there.  A command whose literal the tokenizer refused is
// answered "<tag> BAD <reason>"; every BAD reply carries the tag when the
// line has one.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "imap.h"
#include "store/mailbox_notice.h"

namespace {

// The command word and the third word are read up to this length.
constexpr size_t kWordLimit = 19;
// `last_imap` is stamped at most once a minute.
constexpr time_t kLastImapInterval = 59;

constexpr unsigned kNotAuthenticated = 1u << IMAP::NOT_AUTHENTICATED;
constexpr unsigned kAuthenticated = 1u << IMAP::AUTHENTICATED;
constexpr unsigned kSelected = 1u << IMAP::SELECTED;
constexpr unsigned kAnyState = ~0u;

// One command: the states it is offered in, an optional further
// condition, and its handler (which gets the whole line).
struct Command {
    const char *name;
    unsigned states;
    bool (*offered)(IMAP &);
    void (*run)(IMAP &, char *line);
};

bool TLSOffered(IMAP &s) { return !s.tls_ && utils->TLSAvailable(); }
bool PushOffered(IMAP &s) { return s.push_; }

const Command kCommands[] = {
    {"CAPABILITY", kAnyState, nullptr, [](IMAP &s, char *) { s.Capability(); }},
    {"NOOP", kAnyState, nullptr, [](IMAP &s, char *) { s.Noop(); }},
    {"LOGOUT", kAnyState, nullptr, [](IMAP &s, char *) { s.Logout(); }},
    {"AUTHENTICATE", kNotAuthenticated, nullptr, [](IMAP &s, char *l) { s.Authenticate(l); }},
    {"LOGIN", kNotAuthenticated, nullptr, [](IMAP &s, char *l) { s.Login(l); }},
    {"STARTTLS", kNotAuthenticated, &TLSOffered, [](IMAP &s, char *l) { s.StartTLS(l); }},
    {"APPEND", kAuthenticated | kSelected, nullptr, [](IMAP &s, char *l) { s.Append(l); }},
    {"LIST", kAuthenticated | kSelected, nullptr, [](IMAP &s, char *l) { s.List(l, false); }},
    {"LSUB", kAuthenticated | kSelected, nullptr, [](IMAP &s, char *l) { s.List(l, true); }},
    {"CREATE", kAuthenticated | kSelected, nullptr, [](IMAP &s, char *l) { s.Create(l); }},
    {"SUBSCRIBE", kAuthenticated | kSelected, nullptr, [](IMAP &s, char *l) { s.Subscribe(l, false); }},
    {"UNSUBSCRIBE", kAuthenticated | kSelected, nullptr, [](IMAP &s, char *l) { s.Subscribe(l, true); }},
    {"DELETE", kAuthenticated | kSelected, nullptr, [](IMAP &s, char *l) { s.Delete(l); }},
    {"STATUS", kAuthenticated | kSelected, nullptr, [](IMAP &s, char *l) { s.Status(l); }},
    {"RENAME", kAuthenticated | kSelected, nullptr, [](IMAP &s, char *l) { s.Rename(l); }},
    {"SELECT", kAuthenticated | kSelected, nullptr, [](IMAP &s, char *l) { s.Select(l, false); }},
    {"EXAMINE", kAuthenticated | kSelected, nullptr, [](IMAP &s, char *l) { s.Select(l, true); }},
    {"GETQUOTA", kAuthenticated | kSelected, nullptr, [](IMAP &s, char *l) { s.GetQuota(l); }},
    {"GETQUOTAROOT", kAuthenticated | kSelected, nullptr, [](IMAP &s, char *l) { s.GetQuotaRoot(l); }},
    {"SETQUOTA", kAuthenticated | kSelected, nullptr, [](IMAP &s, char *l) { s.SetQuota(l); }},
    {"IDLE", kAuthenticated | kSelected, nullptr, [](IMAP &s, char *l) { s.Idle(l); }},
    {"XAPPLEPUSHSERVICE", kAuthenticated | kSelected, &PushOffered,
     [](IMAP &s, char *l) { s.XApplePushService(l); }},
    {"CHECK", kSelected, nullptr, [](IMAP &s, char *) { s.Check(); }},
    {"CLOSE", kSelected, nullptr, [](IMAP &s, char *) { s.Close(); }},
    {"EXPUNGE", kSelected, nullptr, [](IMAP &s, char *) { s.Expunge(false); }},
    {"STORE", kSelected, nullptr, [](IMAP &s, char *l) { s.Store(l, false); }},
    {"COPY", kSelected, nullptr, [](IMAP &s, char *l) { s.Copy(l, false); }},
    {"FETCH", kSelected, nullptr, [](IMAP &s, char *l) { s.Fetch(l, false); }},
    {"SEARCH", kSelected, nullptr, [](IMAP &s, char *l) { s.Search(l, false); }},
};

// The subcommands of UID; they get the line from the word UID on.
const Command kUIDCommands[] = {
    {"FETCH", kSelected, nullptr, [](IMAP &s, char *l) { s.Fetch(l, true); }},
    {"SEARCH", kSelected, nullptr, [](IMAP &s, char *l) { s.Search(l, true); }},
    {"STORE", kSelected, nullptr, [](IMAP &s, char *l) { s.Store(l, true); }},
    {"COPY", kSelected, nullptr, [](IMAP &s, char *l) { s.Copy(l, true); }},
    {"EXPUNGE", kSelected, nullptr, [](IMAP &s, char *l) { s.UIDExpunge(l); }},
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The blank-separated words of the line, at most `count` of them.
struct Word {
    size_t begin = 0, end = 0;
};
std::vector<Word> Words(const char *line, size_t count) {
    std::vector<Word> words;
    const size_t length = strlen(line);
    for (size_t at = 0; at < length && words.size() < count;) {
        while (at < length && IsBlank(line[at])) ++at;
        if (at >= length) break;
        Word w{at, at};
        while (w.end < length && !IsBlank(line[w.end])) ++w.end;
        words.push_back(w);
        at = w.end;
    }
    return words;
}

std::string Clip(const char *line, const Word &w, size_t limit) {
    return std::string(line + w.begin, std::min(w.end - w.begin, limit));
}

bool SkipsChangeCheck(const std::string &command) {
    for (const char *name : {"FETCH", "STORE", "SEARCH", "LOGOUT", "IDLE"})
        if (strcasecmp(command.c_str(), name) == 0) return true;
    return false;
}

const Command *Find(const Command *begin, const Command *end, const std::string &word) {
    for (const Command *c = begin; c != end; ++c)
        if (strcasecmp(c->name, word.c_str()) == 0) return c;
    return nullptr;
}

}  // namespace

bool IMAP::ProcessLine(char *line) {
    const std::vector<Word> words = Words(line, 3);
    const std::string command = words.size() >= 2 ? Clip(line, words[1], kWordLimit) : "";

    // The echo: the line without its line end, and for LOGIN and
    // AUTHENTICATE only the tag and the command word.
    if (strcasecmp(command.c_str(), "LOGIN") == 0 || strcasecmp(command.c_str(), "AUTHENTICATE") == 0) {
        Log(8, "Data: %s", std::string(line, words[1].end).c_str());
    } else {
        std::string shown(line);
        while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
        Log(8, "Data: %s", shown.c_str());
    }

    if (words.size() < 2) {
        const std::string tag = IMAPHelper::LineTag(line);
        if (tag.empty())
            my_printf("* BAD Syntax error\r\n");
        else
            my_printf("%s BAD Syntax error\r\n", tag.c_str());
        return true;
    }
    tag_.assign(line + words[0].begin, words[0].end - words[0].begin);
    const std::string third = words.size() >= 3 ? Clip(line, words[2], kWordLimit) : "";

    if (state_ == AUTHENTICATED || state_ == SELECTED) {
        const time_t now = time(nullptr);
        if (lastImapUpdate_ < now - kLastImapInterval) {
            db->Query("UPDATE `vq60_users` SET `last_imap`=UNIX_TIMESTAMP() WHERE `id`='%d'", userId_);
            lastImapUpdate_ = now;
        }
        if (!SkipsChangeCheck(command)) MergeChanges();
    }

    const Command *run = nullptr;
    char *argumentLine = line;
    if (strcasecmp(command.c_str(), "UID") == 0 && state_ == SELECTED) {
        if (third.empty()) {
            my_printf("%s BAD Syntax: UID [FETCH|SEARCH|COPY|STORE] [args]\r\n", tag_.c_str());
            return true;
        }
        run = Find(std::begin(kUIDCommands), std::end(kUIDCommands), third);
        if (!run) {
            my_printf("%s NO UID failed: Bad command\r\n", tag_.c_str());
            return true;
        }
        // The line minus the tag and one blank: the arguments keep the
        // positions they have in the plain form.
        argumentLine = line + words[0].end + 1;
    } else {
        run = Find(std::begin(kCommands), std::end(kCommands), command);
        if (run && (!(run->states & (1u << state_)) || (run->offered && !run->offered(*this)))) run = nullptr;
    }
    if (!run) {
        Log(1, "Unknown command: %s", command.c_str());
        my_printf("%s NO Command unknown: %s\r\n", tag_.c_str(), command.c_str());
        return true;
    }

    // The sessions waiting for this user's changes are told once, when
    // the command is over.
    Core::MailboxNoticeBatch notices;
    try {
        run->run(*this, argumentLine);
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
    IMAPMsgList fresh = IMAPHelper::FetchMessages(db, selectedFolder_, userId_, messageLimit_, node_.get(), readOnly_);
    mailboxGeneration_ = mailbox;
    IMAPHelper::ReportDelta(db, *messages_, fresh);
    *messages_ = std::move(fresh);
}

void IMAP::MergeChanges() {
    int mailbox = 0, structure = 0;
    IMAPHelper::GetGeneration(db, userId_, &mailbox, &structure);
    RefreshMessageList(mailbox);
    if (folders_ && structure != structureGeneration_) {
        *folders_ = IMAPHelper::FetchFolders(db, userId_);
        structureGeneration_ = structure;
    }
}

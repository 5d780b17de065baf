// IMAP - one IMAP4rev1 session (with QUOTA, IDLE and UIDPLUS) on standard
// input/output.
//
// The session owns the folder list (loaded at login from the folder side
// of the mail store, MailStore::Folders), the message list of the selected
// folder and the storage node client of users placed on one.
// Other sessions, the webmail and local delivery change the same mailbox;
// the user's generation counters tell the session when to reload, and the
// delta report tells the client.  All client I/O goes through the session
// I/O layer, so it works unchanged after STARTTLS or --ssl.  Log lines
// (component 4) begin with the peer address in brackets; passwords and the
// arguments of LOGIN and AUTHENTICATE are never logged.
//
// Where the commands live:
//   session, command loop, timers      imap_session.cpp
//   command table (states, flags)      imap_command_table.cpp
//   dispatch, change check             imap_process_line.cpp
//   LOGIN, AUTHENTICATE                imap_login.cpp
//   CAPABILITY, NOOP, CHECK, LOGOUT,
//   STARTTLS                           imap_capability_noop_logout.cpp, imap_starttls.cpp
//   LIST/LSUB, CREATE, DELETE, RENAME,
//   (UN)SUBSCRIBE, STATUS, SELECT/
//   EXAMINE, GETQUOTA(ROOT), SETQUOTA  imap_<command>.cpp
//   STORE, EXPUNGE/CLOSE/UID EXPUNGE,
//   COPY, APPEND                       imap_<command>.cpp
//   FETCH                              imap_fetch*.cpp
//   SEARCH                             imap_search*.cpp
//   IDLE, XAPPLEPUSHSERVICE            imap_idle.cpp, imap_xapplepushservice.cpp
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "core/command_table.h"
#include "core/run_modes.h"
#include "core/stream.h"
#include "imap_helper.h"
#include "store/mail_store.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace Core {
class LodestoreClient;
}

class IMAP : public Core::SessionServer {
public:
    // Session states.
    enum State : unsigned { NOT_AUTHENTICATED = 0, AUTHENTICATED = 1, SELECTED = 2, LOGGED_OUT = 3 };

    IMAP();
    ~IMAP() override;
    IMAP(const IMAP &) = delete;
    IMAP &operator=(const IMAP &) = delete;

    void SetTLS(bool active) override { tls_ = active; }
    void Run() override;

    // Processes one received line; false when the session must end (LOGOUT).
    bool ProcessLine(char *line);
    // Every IMAP command, its states, guard, flags and handler, with the
    // nested table of UID (imap_command_table.cpp).
    static const Core::CommandTable<IMAP> &Commands();
    // Whether the changes of other sessions are merged in before a command
    // with this first word: not for the rows that keep sequence numbers or
    // skip the check.
    static bool MergesChangesBefore(std::string_view verb);

    // The next command line into `line`; for a line over the bound
    // (TooLong) `line` holds only its tag, or nothing when it has none.
    Core::LineRead ReadCommandLine(std::string &line);

    // ---- session commands ----
    void Login(char *line);
    void Authenticate(char *line);
    void StartTLS(char *line);
    void Logout();
    void Check();
    void Capability();
    void Noop();
    // Merges the changes of other sessions (generation counters) into the
    // message list and the folder list, reporting them to the client.
    void MergeChanges();
    // With a folder selected and its list loaded: when `mailbox` differs
    // from the session's mailbox generation, loads the list anew, reports
    // the differences and keeps the new generation.
    void RefreshMessageList(int mailbox);
    // The shared part of LOGIN and AUTHENTICATE: the credential check, the
    // storage node, the state after a login.  Sends the reply only when the
    // storage node cannot be reached (Unavailable).
    enum class LoginOutcome { LoggedIn, Failed, WebLoginRequired, Unavailable };
    LoginOutcome VerifyLogin(const std::string &user, const std::string &password);
    // A failed login: the delay, the log line and reply, the failban record.
    void FailLogin(const char *command, const std::string &user, bool webLogin);

    // ---- folder commands: each gets the whole command line ----
    void List(char *line, bool lsub);
    void Create(char *line);
    void Subscribe(char *line, bool unsubscribe);
    void Delete(char *line);
    void Status(char *line);
    void Rename(char *line);
    void Select(char *line, bool examine);
    void GetQuota(char *line);
    void GetQuotaRoot(char *line);
    void SetQuota(char *line);
    // The folder list entry a mailbox name names (last match ignoring
    // case), or null; and the list read anew after a change of the tree.
    IMAPFolder *LookupFolder(const std::string &name);
    void ReloadFolders();

    // ---- message commands: UID forms get the line from the word UID on ----
    void Append(char *line);
    void Close();
    void Expunge(bool silent);
    void UIDExpunge(char *line);
    void Store(char *line, bool uid);
    void Copy(char *line, bool uid);
    void Fetch(char *line, bool uid);
    void Search(char *line, bool uid);
    void Idle(char *line);
    void XApplePushService(char *line);

    void Log(int severity, const char *format, ...) __attribute__((format(printf, 3, 4)));
    // A command line without the arguments `command` wants: logs "Invalid
    // parameters for <command>" and sends "* BAD Syntax: <command> <usage>".
    void BadSyntax(const char *command, const char *usage);

    // ---- session state shared by the command files ----
    int userId_ = -1;
    bool tls_ = false;
    bool timeout_ = false;  // the client kept the session waiting too long
    bool quit_ = false;     // a stop request ended the session
    bool stop_ = false;
    SSL_CTX *tlsContext_ = nullptr;
    std::unique_ptr<IMAPFolderList> folders_;   // null before login
    std::unique_ptr<IMAPMsgList> messages_;     // null when no folder is selected
    std::unique_ptr<Core::LodestoreClient> node_;
    // The user's mail store (on node_ for users on a storage node), with
    // its folder side: opened at login, see Mailbox().
    std::unique_ptr<Core::MailStore> store_;
    Core::MailStore &Mailbox();
    // The list of folder `folderId` from the store, as the session shows it.
    IMAPMsgList LoadMessages(int folderId);
    unsigned state_ = NOT_AUTHENTICATED;
    int selectedFolder_ = -1;
    int mailboxGeneration_ = 0;
    int structureGeneration_ = 0;
    uint64_t quota_ = 0;
    bool readOnly_ = false;
    std::string peer_ = "(unknown)";
    std::string tag_;
    std::string userName_;
    bool push_ = false;
    bool autoExpunge_ = false;
    int messageLimit_ = 0;
    time_t lastImapUpdate_ = 0;
    int failedLogins_ = 0;
    // The parsed-message cache: off after it failed once (a database
    // without its table); the storage node's rows swept once a session.
    bool fetchCacheOff_ = false;
    bool fetchCacheSwept_ = false;
};

extern time_t g_lastIMAPCommand;
extern int g_imapTimeout;
extern bool g_imapMySQLClose;
// The names of the webmail's system folders ("Sent", "Spam", "Drafts",
// "Trash" unless configured).
extern char _szIMAPFolderName_SENT[128];
extern char _szIMAPFolderName_SPAM[128];
extern char _szIMAPFolderName_DRAFTS[128];
extern char _szIMAPFolderName_TRASH[128];

// Requests the stop of the session (session_stop.h).
void IMAP_SignalHandler(int signal);

namespace Core {
// The --imap run mode's session server.
std::unique_ptr<SessionServer> CreateIMAPServer();
// IMAP as the entry point registers it (imap_protocol.cpp).
Protocol IMAPProtocol();
}  // namespace Core

// POP3 - one POP3 session on standard input/output.
//
// Commands: CAPA, STLS, USER, PASS, STAT, LIST, UIDL, RETR, TOP, DELE,
// RSET, NOOP, QUIT (no APOP, no AUTH).  The maildrop is the user's message
// index as listed at login; deletions happen only at QUIT.  An unknown user
// can be relayed to another POP3 server on this host (`altpop3`).  All
// client I/O goes through the session I/O layer, so it works unchanged
// after STLS or --ssl.  Log lines (component 2) begin with the peer address
// in brackets; passwords are never logged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/command_table.h"
#include "core/ipaddress.h"
#include "core/run_modes.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace Core {
class MailStore;
struct FolderSelection;
}

// One listed message.
struct POP3Msg {
    int number;          // 1-based position in the list
    int mailId;          // vq60_mails.id
    int size;            // the index's size, reported by STAT/LIST/RETR
    char uid[33];        // MD5 hex of mail id + user name
    bool hasBlob;        // the body lies outside the row: delete via DeleteBlob
    bool deleted;        // marked by DELE
    int blobProvider;
};

class POP3 : public Core::SessionServer {
public:
    // The states of the command table: before and after a successful PASS.
    enum State { AUTHORIZATION = 0, TRANSACTION = 1 };
    // The longest command word read; a longer word is an unknown command,
    // and the reply echoes this much of it.
    static constexpr size_t kVerbLimit = 5;

    POP3();
    ~POP3() override;
    POP3(const POP3 &) = delete;
    POP3 &operator=(const POP3 &) = delete;

    void SetTLS(bool active) override { tls_ = active; }
    void Run() override;

    // Dispatches one received line; false when the session must end.
    bool ProcessLine(char *line);

    // Every POP3 command, its states, guard and handler (pop3_command_table.cpp).
    static const Core::CommandTable<POP3> &Commands();
    State CurrentState() const { return authenticated_ ? TRANSACTION : AUTHORIZATION; }


    // Command handlers; those with arguments get the tokenized line.  USER
    // returns false when it relayed the session to another server.  RETR,
    // TOP and DELE run only after their guard found the message number
    // (and TOP's line count).
    bool User(const Core::CommandLine &command);
    void Pass(const Core::CommandLine &command);
    void Stat();
    void List(const Core::CommandLine &command);
    void Uidl(const Core::CommandLine &command);
    void Retr(const Core::CommandLine &command);
    void Top(const Core::CommandLine &command);
    void Dele(const Core::CommandLine &command);
    void Rset();
    void Noop();
    void Quit();
    void Capa();
    void STLS();

    void Redirect(int port, const char *user);

private:
    // Guard of the commands that need `count` numeric arguments: refuses a
    // line without them with "-ERR Syntax: <usage>".
    Core::Verdict NeedNumbers(const Core::CommandLine &command, size_t count, const char *usage);
    void FailLogin(bool replied);
    void BuildMessageList();
    // The folders the maildrop lists (`pop3_folders`, or the user's own
    // choice where users may choose).
    Core::FolderSelection MaildropFolders();
    // The listed, unmarked message `number`, or null.
    POP3Msg *Message(int number);
    // Sends the source of `msg` (all of it, or the header and `bodyLines`
    // lines when bodyLines >= 0) and the terminating dot.  False when the
    // source cannot be opened (then "-ERR" was sent), or when the
    // connection was lost on the way (then the session ends).
    bool SendMessage(const POP3Msg &msg, const char *okLine, int bodyLines);
    void Log(int severity, const char *format, ...) __attribute__((format(printf, 3, 4)));

    int userId_ = 0;
    bool timeout_ = false;  // the client kept the session waiting too long
    bool quit_ = false;     // a stop request ended the session
    bool tls_ = false;
    bool stop_ = false;
    bool lost_ = false;  // a write to the client failed
    SSL_CTX *tlsContext_ = nullptr;
    std::string peer_;
    Core::IPAddress peerAddress_;
    bool peerKnown_ = false;
    std::string userName_;
    bool haveUserName_ = false;
    int authenticated_ = 0;
    unsigned fetched_ = 0;
    unsigned partiallyFetched_ = 0;
    int failedLogins_ = 0;
    unsigned deletedCount_ = 0;
    int64_t totalOctets_ = 0;
    int64_t deletedOctets_ = 0;
    int timeoutSeconds_ = 0;
    std::vector<POP3Msg *> messages_;
    std::unique_ptr<Core::MailStore> mailbox_;  // chosen at login
};

// Requests the stop of the session (session_stop.h).
void POP3_SignalHandler(int signal);

namespace Core {
// The --pop3 run mode's session server.
std::unique_ptr<SessionServer> CreatePOP3Server();
// POP3 as the entry point registers it (pop3_protocol.cpp).
Protocol POP3Protocol();
}  // namespace Core

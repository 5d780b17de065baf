// FTP - the login of one FTP control connection on standard input/output.
//
// The server itself knows USER, PASS and ACCT only: it checks the password,
// the account state and the group's FTP permission (the "KorvaneAdmin"
// option ftp = 1), stamps the user preference `krv_last_ftp` and tells the
// plugins (OnUserLogin), which may provide everything after the login.
// After the login every command is unknown to the server.  A failed login
// costs the client 3 seconds and counts for failban type 1 (shared with
// POP3); the third ends the session.  There is no TLS: the password crosses
// the network in the clear.
//
// Log lines use component 9 and begin with the peer address in brackets;
// of a PASS line only the command word is logged, never the password.
// Database errors throw Core::Exception ("MySQL") to the entry point.
#pragma once

#include <memory>
#include <string>

#include "core/command_table.h"
#include "core/ipaddress.h"
#include "core/run_modes.h"

class FTP : public Core::SessionServer {
public:
    // The states of the command table: before and after a successful PASS.
    enum State { NOT_LOGGED_IN = 0, LOGGED_IN = 1 };
    // The longest command word read; a reply echoes at most this much of it.
    static constexpr size_t kVerbLimit = 5;

    FTP();
    ~FTP() override;
    FTP(const FTP &) = delete;
    FTP &operator=(const FTP &) = delete;

    // FTP has no TLS; an implicit-TLS start is not offered.
    void SetTLS(bool) override {}
    void Run() override;

    // Dispatches one received line; false when the session must end.
    bool ProcessLine(char *line);

    // USER, PASS and ACCT and their states (ftp_command_table.cpp).
    static const Core::CommandTable<FTP> &Commands();
    State CurrentState() const { return loggedIn_ ? LOGGED_IN : NOT_LOGGED_IN; }


    // Command handlers (ftp_login.cpp); USER and PASS get the whole line.
    void User(char *line);
    void Pass(char *line);
    void Acct();

private:
    // A failed login: the count, the delay, the reply, the failban record.
    void FailLogin();
    void Log(int severity, const char *format, ...) __attribute__((format(printf, 3, 4)));

    bool timeout_ = false;  // the client kept the session waiting too long
    bool quit_ = false;     // a stop request ended the session
    int failedLogins_ = 0;
    int loggedIn_ = 0;
    int commandCount_ = 0;           // recognised command lines
    std::string peer_;               // as logged: the address, or "(unknown)"
    int userId_ = -1;                // the user USER named, -1 for none
    std::string userName_;           // USER's argument, or the user's `email`
    bool banned_ = false;            // the failban service refused the peer

    Core::IPAddress peerAddress_;    // the real address, for failban
    bool peerKnown_ = false;
    int timeoutSeconds_ = 0;
};

// Requests the stop of the session (session_stop.h).
void FTP_SignalHandler(int signal);

namespace Core {
// The --ftp run mode's session server.
std::unique_ptr<SessionServer> CreateFTPServer();
// FTP as the entry point registers it (ftp_protocol.cpp).
Protocol FTPProtocol();
}  // namespace Core

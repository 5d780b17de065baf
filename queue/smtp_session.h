// SMTPSession - the client side of SMTP for outbound delivery, and
// SMTPSessionPool, the idle sessions kept between messages.
//
// A session connects to a mail exchanger or relay, greets it (EHLO, HELO
// when EHLO is not understood), upgrades to TLS when asked and offered
// (with DANE when TLSA records are in force), authenticates with AUTH LOGIN
// and transfers one message per transaction.  Every failure is raised as a
// DeliveryException whose status (2 temporary, 3 permanent), enhanced code
// and texts are fixed per command (smtp_session.cpp for the greeting and
// TLS, smtp_session_commands.cpp for AUTH and the envelope,
// smtp_session_data.cpp for the message); the remote reply goes into the
// diagnostic code as "smtp; " + reply.
//
// A session belongs to one worker at a time: it is taken out of the pool
// while used.  The pool owns its idle sessions; a caller owns the session
// it got from getSMTPSession until it puts it back or deletes it (deleting
// sends QUIT).
#pragma once

#include <cstdio>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/dns.h"
#include "net/socket.h"

class SMTPSession {
public:
    SMTPSession(std::string key, std::string host, int port);
    ~SMTPSession();  // endSession()
    SMTPSession(const SMTPSession &) = delete;
    SMTPSession &operator=(const SMTPSession &) = delete;

    // Connects and greets; does nothing when already connected.
    void beginSession(bool requireEHLO);
    void startTLS();
    void auth(const std::string &user, const std::string &password);
    void rset();
    void mailFrom(const std::string &from, int size);
    void rcptTo(const std::string &to);
    // Sends the message read from `message` (a queue file), dot-stuffed,
    // with CRLF line ends, and the end-of-data mark.
    void data(FILE *message);
    // QUIT, then closes; never fails.
    void endSession();

    // One complete (possibly multi-line) reply.
    std::string readResponse();
    [[noreturn]] void throwError(const std::string &reply, const char *temporaryText, const char *permanentText,
                                 const char *unexpectedText, const char *code4, const char *code5,
                                 const char *codeOther);
    void addToGreylist();

    const std::string &key() const { return key_; }
    const std::string &host() const { return host_; }
    int port() const { return port_; }
    time_t lastUse() const { return lastUse_; }
    bool connected() const { return connected_; }
    bool tlsActive() const { return tlsActive_; }
    bool authenticated() const { return authenticated_; }
    const Core::DANEResult &daneResult() const { return dane_; }
    const std::vector<Core::TLSARecord> &tlsaRecords() const { return tlsa_; }

    // Set by the caller before beginSession.
    bool whitelistPeer = false;  // report the peer's address for greylist whitelisting
    bool useTLS = false;         // STARTTLS when offered
    bool useDANE = false;        // DANE is wanted
    bool tlsaAllowed = false;    // the host came from an authenticated MX answer
    // Verify the peer's certificate (chain to the system's trust store, or
    // to `caFile` when not empty, and the host name).  TLS is then
    // mandatory: a server without STARTTLS, a refused STARTTLS or a failed
    // verification fail the session temporarily.
    bool verifyPeer = false;
    std::string caFile;

private:
    std::string key_;
    std::string host_;
    int port_;
    time_t lastUse_;
    bool connected_ = false;
    bool whitelisted_ = false;
    bool authenticated_ = false;
    bool startTLSOffered_ = false;
    bool tlsActive_ = false;
    bool transcript_ = false;
    bool needsReset_ = true;
    bool sizeOffered_ = false;
    std::vector<Core::TLSARecord> tlsa_;
    Core::DANEResult dane_;
    std::unique_ptr<Core::Socket> socket_;

    void greet(bool requireEHLO);
    // Closes a connection that broke or fell out of step with the peer.
    void dropConnection();
    // Writes all of `data`; a connection that takes nothing more is a
    // temporary failure.
    void send(const char *data, size_t length);
    void send(const std::string &text) { send(text.data(), text.size()); }
    // Sends a command and reads its reply.
    std::string command(const std::string &text);
    [[noreturn]] void throwWithReply(const std::string &reply, const char *text, int status, const char *code);
};

// The transcript file name of a session with host:port begun at `when`:
// "smtpsession-<when>-<host>-<port>.log", the host reduced to letters,
// digits, dots and hyphens (anything else becomes "_", and a name of dots
// only becomes underscores), so the name never leaves its folder.
std::string SMTPTranscriptFileName(const std::string &host, int port, time_t when);

class SMTPSessionPool {
public:
    SMTPSessionPool() = default;
    ~SMTPSessionPool();  // destroys every idle session
    SMTPSessionPool(const SMTPSessionPool &) = delete;
    SMTPSessionPool &operator=(const SMTPSessionPool &) = delete;

    // The first idle session with this key (host and port not compared),
    // taken out of the pool; else a new unconnected one.  Caller owns it.
    SMTPSession *getSMTPSession(const std::string &key, const std::string &host, int port);
    // Takes ownership back into the idle list.
    void putBackSMTPSession(SMTPSession *session);
    // Destroys the idle sessions last used more than `idleSeconds` (10 by
    // default) ago; they are closed outside the pool's lock.
    void cleanUp(int idleSeconds = 10);
    SMTPSession *createSMTPSession(const std::string &key, const std::string &host, int port);

private:
    std::mutex mutex_;
    std::list<std::unique_ptr<SMTPSession>> idle_;
};

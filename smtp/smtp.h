// SMTP - one SMTP session on standard input/output, for mail from other
// servers and, with --submission, for authenticated submission.
//
// The session owns the command loop (per-line alarm, error accounting with
// delays and a hard limit), HELO/EHLO/NOOP/RSET/QUIT, the envelope (MAIL,
// RCPT with the acceptance policy), DATA and the acceptance of the message
// into the queue, one held entry per recipient released together.  Peer
// classification, greylisting, SPF, AUTH/STARTTLS and milters plug in at
// their call sites.  All client I/O goes through the session I/O layer;
// every error reply goes through Error().  Log lines (component 16) begin
// with the logged peer address in brackets.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/command_table.h"
#include "core/run_modes.h"
#include "smtp_data_reader.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace Core {
class IPAddress;
}

struct SMTPRecipient {
    std::string address;
    int localUserId = 0;       // > 0 user, < 0 workgroup, 0 not local
    int deliveryStatusId = 0;  // X-VELQUIST-DSID= of a trusted peer
};

class SMTP : public Core::SessionServer {
public:
    enum State { CONNECTED = 0, AFTER_HELO = 1, AFTER_EHLO = 2, MAIL_GIVEN = 3, IN_DATA = 4, CLOSING = 5 };
    enum Classification { PEER_ORDINARY = 1, PEER_TRUSTED = 2, PEER_DIALUP = 3, PEER_REJECTED = 4,
                          PEER_NO_GREYLISTING = 5, PEER_NO_FAILBAN = 6 };

    // Longest command line, line end included; a longer one is refused
    // whole.  AUTH lines and the responses of the AUTH exchange may carry
    // up to 12,288 octets (RFC 4954).
    static constexpr size_t kCommandLineLimit = 1000;
    static constexpr size_t kAuthLineLimit = 12288;
    // The longest command word read; a longer word is an unknown command.
    static constexpr size_t kVerbLimit = 10;

    explicit SMTP(bool submission);
    ~SMTP() override;
    SMTP(const SMTP &) = delete;
    SMTP &operator=(const SMTP &) = delete;

    void SetTLS(bool active) override { tls_ = active; }
    void Run() override;

    // Handles one received line (line end and any NUL bytes included);
    // false when the session must end (QUIT).
    bool ProcessLine(const std::string &line);

    // Every SMTP command, its guard and its handler (smtp_command_table.cpp).
    static const Core::CommandTable<SMTP> &Commands();

    // Commands; those with arguments get the tokenized line, whose `line`
    // is the whole line as received.  A Check* guard runs first and sends
    // the refusal for a bad state or syntax; its command runs only after it.
    Core::Verdict CheckHelo(const Core::CommandLine &command, bool ehlo);
    void Helo(const Core::CommandLine &command, bool ehlo);
    void Rset(bool silent);
    void Noop();
    void Quit();
    Core::Verdict CheckMail(const Core::CommandLine &command);
    void Mail(const Core::CommandLine &command);
    Core::Verdict CheckRcpt(const Core::CommandLine &command);
    void Rcpt(const Core::CommandLine &command);
    void Data();
    bool ProcessDataLine(const std::string &line);
    void ProcessMessage();
    void Auth(const Core::CommandLine &command);
    void StartTLS();
    void ClassifyPeer();

    // The error reply with accounting: delay, hard limit.
    void Error(int code, const char *text);
    void Error(int code, const std::string &text) { Error(code, text.c_str()); }


private:
    void Greylist();
    // Back to an unauthenticated session under the server-wide limits.
    void ForgetLogin();
    int ListedByDNSBL(const Core::IPAddress &address);
    void UpdateSendingStatistics();
    bool Trusted() const { return classification_ == PEER_TRUSTED; }
    int RateLimitSum(int period);
    void VLog(bool tagged, int severity, const char *format, va_list args);
    void Log(int severity, const char *format, ...) __attribute__((format(printf, 3, 4)));
    void LogPlain(int severity, const char *format, ...) __attribute__((format(printf, 3, 4)));

    int logMask_ = 0;  // `loglevel`: formatting is skipped for severities not logged
    int userId_ = 0;
    int associatedUserId_ = 0;
    bool quit_ = false;     // a stop request ended the session
    bool banned_ = false;
    bool timeout_ = false;  // the client kept the session waiting too long
    bool tls_ = false;
    bool submission_ = false;
    SSL_CTX *tlsContext_ = nullptr;
    std::string peer_;        // logged peer address, "(unknown)" when hidden or unknown
    int classification_ = PEER_ORDINARY;
    std::string peerHost_;
    bool reverseDNS_ = false;
    int state_ = CONNECTED;
    unsigned inboundCount_ = 0;
    unsigned outboundCount_ = 0;
    int errorCount_ = 0;
    int commandCount_ = 0;
    int recipientLimit_ = 0;
    int sizeLimit_ = 0;
    int dailyAllowance_ = -1;
    int rateLimitCount_ = 0;
    int rateLimitPeriod_ = 0;
    bool todayCounterCurrent_ = false;
    std::string heloName_;
    std::string returnPath_;
    std::string realPeer_;    // the real peer address, "(unknown)" when unknown
    bool authenticated_ = false;
    bool esmtp_ = false;
    bool greylisted_ = false;
    std::string loginName_;
    std::vector<SMTPRecipient> recipients_;
    bool addMessageId_ = false;
    bool addDate_ = false;
    bool validFrom_ = false;
    int senderCheckMode_ = 0;
    int spfResult_ = 0;
    std::string spfExplanation_;
    long lastMailboxLogin_ = 0;
    std::string authMethod_;
    bool pluginLogin_ = false;  // OnUserLogin was called: OnSessionEnd follows
    // The message data of the current DATA command.
    SMTPDataReader data_;
};

// Requests the stop of the session (session_stop.h).
void SMTP_SignalHandler(int signal);

namespace Core {
// The --smtp run mode's session server (with --submission: submission).
std::unique_ptr<SessionServer> CreateSMTPServer(bool submission);
// SMTP and submission as the entry point registers them (smtp_protocol.cpp).
Protocol SMTPProtocol();
}  // namespace Core

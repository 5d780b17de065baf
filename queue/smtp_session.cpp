// SMTPSession: replies, refused commands, the greeting (connect, EHLO or
// HELO, loop check, STARTTLS with DANE or certificate verification) and
// the end of a session.  The envelope commands and AUTH are in
// smtp_session_commands.cpp, the message transfer in smtp_session_data.cpp.
//
// Everything raises DeliveryException with host as source; a Core::Exception
// from the socket (connect failures, timeouts) is turned into one.
// endSession and the destructor never raise.
#include "queue/smtp_session.h"

#include <cstring>

#include "core/config.h"
#include "core/exception.h"
#include "core/globals.h"
#include "core/utils.h"
#include "queue/msgqueue.h"
#include "queue/queue_records.h"

namespace {

// Replies are read in lines of at most this many characters.
constexpr int kReplyLineLength = 512;

bool StartsWith(const std::string &text, const char *prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

std::string ExceptionText(const Core::Exception &e) {
    if (!e.Title().empty()) return e.Title();
    if (!e.Detail().empty()) return e.Detail();
    return "Unknown exception";
}

bool FileNameSafe(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

}  // namespace

std::string SMTPTranscriptFileName(const std::string &host, int port, time_t when) {
    std::string safe;
    for (unsigned char c : host) safe += FileNameSafe(c) ? static_cast<char>(c) : '_';
    if (safe.find_first_not_of('.') == std::string::npos) safe.assign(safe.size(), '_');
    return "smtpsession-" + std::to_string(when) + "-" + safe + "-" + std::to_string(port) + ".log";
}

SMTPSession::SMTPSession(std::string key, std::string host, int port)
    : key_(std::move(key)), host_(std::move(host)), port_(port), lastUse_(time(nullptr)) {
    transcript_ = cfg && cfg->Get("log_smtp_sessions") != nullptr;
}

SMTPSession::~SMTPSession() { endSession(); }

std::string SMTPSession::readResponse() {
    if (!socket_) throw DeliveryException(host_, "Failed to read SMTP response.", 2, "4.4.2");
    std::string reply;
    char line[kReplyLineLength + 1];
    try {
        for (;;) {
            if (!socket_->ReadLine(line, sizeof line)) {
                dropConnection();
                throw DeliveryException(host_, "Failed to read SMTP response.", 2, "4.4.2");
            }
            reply += line;
            if (!(strlen(line) > 3 && line[3] == '-')) break;
        }
    } catch (const Core::Exception &e) {
        dropConnection();
        throw DeliveryException(host_, "Failed to read SMTP response: " + ExceptionText(e), 2, "4.4.2");
    }
    if (reply.empty()) throw DeliveryException(host_, "Empty SMTP response.", 2, "4.5.0");
    return reply;
}

// A connection that broke, or whose reply did not come in time, is out of
// step with the peer: a late reply would be read as the answer to the next
// command.  It is closed without QUIT; the next beginSession connects anew.
void SMTPSession::dropConnection() {
    socket_.reset();
    connected_ = false;
    tlsActive_ = false;
    authenticated_ = false;
}

void SMTPSession::throwWithReply(const std::string &reply, const char *text, int status, const char *code) {
    DeliveryException e(host_, text, status, code);
    e.diagnostic_code = "smtp; " + reply;
    throw e;
}

void SMTPSession::throwError(const std::string &reply, const char *temporaryText, const char *permanentText,
                             const char *unexpectedText, const char *code4, const char *code5,
                             const char *codeOther) {
    std::string answer = reply;
    Core::Utils::Trim(answer, " \r\n\t");
    const char *text = unexpectedText;
    const char *code = codeOther;
    int status = 2;
    if (StartsWith(reply, "4")) {
        text = temporaryText;
        code = code4;
    } else if (StartsWith(reply, "5")) {
        text = permanentText;
        code = code5;
        status = 3;
    }
    DeliveryException e(host_, std::string(text) + "\r\nServer answered: \"" + answer + "\"", status, code);
    e.diagnostic_code = "smtp; " + reply;
    throw e;
}

void SMTPSession::send(const char *data, size_t length) {
    if (!socket_) throw DeliveryException(host_, "Connection to the SMTP server lost.", 2, "4.4.2");
    while (length > 0) {
        const int chunk = length > 65536 ? 65536 : static_cast<int>(length);
        int sent = 0;
        try {
            sent = socket_->Write(data, chunk);
        } catch (const Core::Exception &) {
            dropConnection();
            throw;
        }
        if (sent <= 0) {
            dropConnection();
            throw DeliveryException(host_, "Connection to the SMTP server lost.", 2, "4.4.2");
        }
        data += sent;
        length -= static_cast<size_t>(sent);
    }
}

std::string SMTPSession::command(const std::string &text) {
    try {
        send(text);
        return readResponse();
    } catch (const Core::Exception &e) {
        throw DeliveryException(host_, ExceptionText(e), 2, "4.4.2");
    }
}

void SMTPSession::beginSession(bool requireEHLO) {
    if (connected_) return;
    dane_ = Core::DANEResult();
    tlsa_.clear();
    if (useDANE && tlsaAllowed) {
        // A TLSA answer that could not be had (SERVFAIL, which includes one
        // that failed validation) may hide records: going on without them
        // would let whoever broke the answer strip DANE.
        Core::DNSStatus status = Core::DNSStatus::Records;
        Core::DNS::TLSALookup(host_, static_cast<unsigned short>(port_), tlsa_, &status);
        if (status == Core::DNSStatus::TempFail)
            throw DeliveryException(host_, "TLSA records could not be looked up.", 2, "4.4.3");
    }
    try {
        greet(requireEHLO);
    } catch (const Core::Exception &e) {
        throw DeliveryException(host_, ExceptionText(e), 2, "4.0.0");
    }
    connected_ = true;
    needsReset_ = false;
    if (whitelistPeer) addToGreylist();
}

void SMTPSession::greet(bool requireEHLO) {
    socket_.reset();
    socket_ = std::make_unique<Core::Socket>(host_, port_, Core::ConfigInt("queue_timeout"), false);
    socket_->SetNoDelay(true);
    if (transcript_) {
        const char *dir = cfg->Get("log_smtp_sessions");
        socket_->EnableLogging(std::string(dir ? dir : "") + SMTPTranscriptFileName(host_, port_, time(nullptr)));
    }

    std::string reply = readResponse();
    if (!StartsWith(reply, "220"))
        throwError(reply, "Temporary server error (init).", "Fatal server error (init).",
                   "Unexpected server response (init).", "4.0.0", "5.0.0", "4.5.0");

    const std::string myName = cfg->Get("vqmta_host");
    reply = command("EHLO " + myName + "\r\n");
    if (StartsWith(reply, "500") || StartsWith(reply, "502") || StartsWith(reply, "503")) {
        if (requireEHLO)
            throwError(reply, "Server seems to temporarily not support the EHLO command.",
                       "Server seems not to support the EHLO command.", "Unexpected SMTP response (EHLO).",
                       "4.0.0", "5.0.0", "4.5.0");
        reply = command("HELO " + myName + "\r\n");
    }
    if (!StartsWith(reply, "250"))
        throwError(reply, "Server temporarily rejected our HELO hostname.", "Server rejected our HELO hostname.",
                   "Unexpected SMTP response (HELO).", "4.0.0", "5.0.0", "4.5.0");

    // The peer's name: the first word after the reply code.
    if (reply.size() > 5) {
        const std::string rest = reply.substr(4);
        const std::string peerName = rest.substr(0, rest.find_first_of(" \r\n"));
        if (peerName == myName) throw DeliveryException(host_, "Mail loops back to myself.", 3, "5.4.6");
    }

    startTLSOffered_ = reply.find("-STARTTLS\r\n") != std::string::npos ||
                       reply.find(" STARTTLS\r\n") != std::string::npos;
    sizeOffered_ = reply.find("-SIZE") != std::string::npos || reply.find(" SIZE") != std::string::npos;

    if (useDANE && !tlsa_.empty()) {
        if (!startTLSOffered_)
            throw DeliveryException(host_, "STARTTLS not supported despite published TLSA records!", 2, "4.3.0");
        startTLS();
    } else if (verifyPeer) {
        if (!startTLSOffered_)
            throw DeliveryException(host_, "STARTTLS not supported despite required certificate verification!",
                                    2, "4.3.0");
        startTLS();
    } else if (startTLSOffered_ && useTLS) {
        startTLS();
    }
}

void SMTPSession::startTLS() {
    const std::string reply = command("STARTTLS\r\n");
    if (!StartsWith(reply, "220")) {
        // Where TLS is mandatory (TLSA records in force, or the peer is to
        // be verified), nothing may go out in plain text.
        if (verifyPeer || (useDANE && !tlsa_.empty()))
            throwWithReply(reply, "Server refused STARTTLS.", 2, "4.4.2");
        return;
    }
    std::string error;
    const bool ok = verifyPeer ? socket_->StartTLSVerified(error, host_, caFile)
                               : socket_->StartTLS(error, &tlsa_, host_, key_, &dane_);
    if (!ok) throw DeliveryException(host_, "TLS initiation failed: " + error, 2, "4.4.2");
    const std::string ehlo = command("EHLO " + std::string(cfg->Get("vqmta_host")) + "\r\n");
    if (!StartsWith(ehlo, "250")) throwWithReply(ehlo, "EHLO after STARTTLS failed", 2, "4.5.0");
    needsReset_ = false;
    tlsActive_ = true;
}

void SMTPSession::endSession() {
    if (socket_) {
        try {
            send("QUIT\r\n");
            readResponse();
        } catch (...) {
        }
        socket_.reset();
    }
    connected_ = false;
}

void SMTPSession::addToGreylist() {
    if (whitelisted_ || !socket_) return;
    const char *enabled = nullptr;
    try {
        enabled = cfg ? cfg->Get("grey_enabled") : nullptr;
    } catch (const Core::Exception &) {
        enabled = nullptr;
    }
    if (!enabled || strcmp(enabled, "1") != 0) return;
    if (cMSGQueue_Instance) cMSGQueue_Instance->AddToGreylist(socket_->PeerAddress());
    whitelisted_ = true;
}

// SMTPSession: AUTH LOGIN and the envelope commands (RSET, MAIL FROM,
// RCPT TO).  Refused commands raise DeliveryException through throwError;
// an envelope address holding CR, LF or NUL is refused before anything is
// sent, so it can never add a command of its own to the conversation.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/globals.h"
#include "core/utils.h"
#include "queue/queue_records.h"
#include "queue/smtp_session.h"

namespace {

// Compares only the reply's first strlen(prefix) characters, so a reply shorter than the prefix,
// empty included, never matches.
bool StartsWith(const std::string &text, const char *prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// The explicit length 3 keeps the NUL in the search set; a plain "\r\n\0" literal would end at the
// NUL and find only CR and LF.
bool HasLineBreakOrNul(const std::string &text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

}  // namespace

void SMTPSession::auth(const std::string &user, const std::string &password) {
    // A session authenticates once per connection, so a pooled session that already got 235 skips
    // the whole exchange.
    if (authenticated_) return;
    std::string reply = command("AUTH LOGIN\r\n");
    if (!StartsWith(reply, "334"))
        throwError(reply, "Server temporarily rejected AUTH LOGIN command.", "Server rejected AUTH LOGIN command.",
                   "Unexpected server response (AUTH LOGIN).", "4.3.5", "5.3.5", "4.5.0");

    // Both lines are encoded before either is sent, so a failed encoding (or no utils) raises a
    // temporary 4.3.0 failure before any credential reaches the server; the encoded buffer is
    // released with free.
    auto encode = [&](const std::string &text, const char *failure) {
        std::unique_ptr<char, decltype(&free)> encoded(
            utils ? utils->Base64Encode(text.data(), false, static_cast<int>(text.size())) : nullptr, &free);
        if (!encoded) throw DeliveryException(host_, failure, 2, "4.3.0");
        return std::string(encoded.get()) + "\r\n";
    };
    const std::string userLine = encode(user, "Failed to base64-encode SMTP username.");
    const std::string passwordLine = encode(password, "Failed to base64-encode SMTP password.");

    // The credentials never reach the transcript, not even encoded.
    auto secretCommand = [this](const std::string &line) {
        // Masking has to be switched off again on both paths; the failure path checks socket_
        // first, since it may hold no socket after a failed command.
        socket_->MaskTranscript(true);
        try {
            std::string answer = command(line);
            socket_->MaskTranscript(false);
            return answer;
        } catch (...) {
            if (socket_) socket_->MaskTranscript(false);
            throw;
        }
    };
    reply = secretCommand(userLine);
    if (!StartsWith(reply, "334"))
        throwError(reply, "Server temporarily rejected AUTH LOGIN command.", "Server rejected AUTH LOGIN command.",
                   "Unexpected server response (AUTH LOGIN).", "4.3.5", "5.3.5", "4.5.0");

    reply = secretCommand(passwordLine);
    if (!StartsWith(reply, "235"))
        throwError(reply, "Server temporarily rejected credentials.", "Server rejected credentials.",
                   "Unexpected server response (AUTH LOGIN after credentials submission).", "4.3.0", "5.3.0",
                   "4.3.0");
    // Set only after the 235 reply; any refusal above leaves it false, so a later call starts over
    // with AUTH LOGIN.
    authenticated_ = true;
}

void SMTPSession::rset() {
    // needsReset_ starts true and is set again by mailFrom, rcptTo and data, so RSET goes out only
    // when a transaction may be open; a second rset in a row sends nothing.
    if (!needsReset_) return;
    const std::string reply = command("RSET\r\n");
    if (!StartsWith(reply, "250")) throwWithReply(reply, "SMTP session reset failed.", 2, "4.5.0");
    needsReset_ = false;
}

void SMTPSession::mailFrom(const std::string &from, int size) {
    if (HasLineBreakOrNul(from))
        throw DeliveryException(host_, "Invalid character in envelope sender address.", 3, "5.1.7");
    // Marked before the command, so a refused MAIL FROM still makes the next rset send RSET.
    needsReset_ = true;
    std::string line = "MAIL FROM:<" + from + ">";
    // SIZE is added only when the server offered it and the size is positive: size 2048 gives
    // "MAIL FROM:<a@b> SIZE=2048", size 0 gives no parameter.
    if (sizeOffered_ && size > 0) line += " SIZE=" + std::to_string(size);
    const std::string reply = command(line + "\r\n");
    if (!StartsWith(reply, "250"))
        throwError(reply, "Server temporarily rejected return path.", "Server rejected return path.",
                   "Unexpected server response (MAIL FROM).", "4.0.0", "5.0.0", "4.0.0");
}

void SMTPSession::rcptTo(const std::string &to) {
    // Refused permanently with 5.1.3 before anything is sent, so the conversation stays in step.
    if (HasLineBreakOrNul(to))
        throw DeliveryException(host_, "Invalid character in envelope recipient address.", 3, "5.1.3");
    needsReset_ = true;
    const std::string reply = command("RCPT TO:<" + to + ">\r\n");
    if (!StartsWith(reply, "250"))
        throwError(reply, "Server temporarily rejected recipient.", "Server rejected recipient.",
                   "Unexpected server response (RCPT TO).", "4.0.0", "5.0.0", "4.5.0");
}

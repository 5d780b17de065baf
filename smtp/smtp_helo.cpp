// HELO and EHLO: the client's greeting.  Either discards an open
// transaction; EHLO lists the extensions the session offers (PIPELINING,
// SIZE, AUTH, STARTTLS, ENHANCEDSTATUSCODES, 8BITMIME) and makes AUTH
// available.  Pipelined commands are read from the stream's buffer one by
// one and their replies leave together when the server next waits; every
// reply after the greeting but those to HELO/EHLO and the 3xx ones (which
// have none) carries an enhanced status code.
#include "core/config.h"
#include "core/globals.h"
#include "core/session_io.h"
#include "core/utils.h"
#include "smtp.h"

using Core::ConfigInt;

namespace {
// The longest host name taken from the line; the rest of a longer word is
// ignored.
constexpr size_t kHostNameLimit = 128;
}  // namespace

Core::Verdict SMTP::CheckHelo(const Core::CommandLine &command, bool ehlo) {
    if (!command.Arg(0).empty()) return Core::Verdict::Proceed;
    Log(1, "%s (missing hostname)", ehlo ? "EHLO" : "HELO");
    Error(501, ehlo ? "5.5.4 Usage: EHLO [hostname]" : "5.5.4 Usage: HELO [hostname]");
    return Core::Verdict::Refused;
}

void SMTP::Helo(const Core::CommandLine &command, bool ehlo) {
    const std::string host(Core::Clip(command.Arg(0), kHostNameLimit));
    Log(1, "%s %s", ehlo ? "EHLO" : "HELO", host.c_str());
    heloName_ = host;
    Rset(true);

    const char *me = cfg->Get("vqmta_host");
    if (!ehlo) {
        state_ = AFTER_HELO;
        esmtp_ = false;
        my_printf("250 %s Pleased to meet you, %s [%s]\r\n", me, peerHost_.c_str(), realPeer_.c_str());
        return;
    }
    state_ = AFTER_EHLO;
    esmtp_ = true;
    my_printf("250-%s Pleased to meet you, %s [%s]\r\n", me, peerHost_.c_str(), realPeer_.c_str());
    my_printf("250-PIPELINING\r\n");
    if (sizeLimit_ != 0) my_printf("250-SIZE %d\r\n", sizeLimit_);
    if (ConfigInt("smtp_auth_enabled") == 1) my_printf("250-AUTH PLAIN LOGIN\r\n250-AUTH=PLAIN LOGIN\r\n");
    if (utils->TLSAvailable() && !tls_) my_printf("250-STARTTLS\r\n");
    my_printf("250-ENHANCEDSTATUSCODES\r\n250 8BITMIME\r\n");
}

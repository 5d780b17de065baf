// ScriptedSMTPPeer: runs tests/support/smtp_peer.py, a scripted SMTP (or
// plain TLS echo) server on a loopback address and an ephemeral port, and
// reads back what clients sent it.  The server is killed when the object
// goes away.
#pragma once

#include <sys/types.h>

#include <string>

namespace krvtest {

class ScriptedSMTPPeer {
public:
    // `script` is the JSON object of smtp_peer.py; `cert`/`key` enable
    // STARTTLS (and are needed by the "tls-echo" mode).  Throws
    // std::runtime_error when the server does not come up.
    ScriptedSMTPPeer(const std::string &address, const std::string &recordDir, const std::string &script,
                     const std::string &cert = "", const std::string &key = "");
    ~ScriptedSMTPPeer();
    ScriptedSMTPPeer(const ScriptedSMTPPeer &) = delete;
    ScriptedSMTPPeer &operator=(const ScriptedSMTPPeer &) = delete;

    int port() const { return port_; }
    // Every byte connection `n` (from 1) has received so far; "" if none.
    std::string Received(int n = 1) const;
    // How many connections the server has accepted.
    int Connections() const;

private:
    std::string recordDir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace krvtest

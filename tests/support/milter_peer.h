// ScriptedMilter: runs tests/support/milter_peer.py, a scripted content
// filter on a loopback address (ephemeral port) or a Unix socket, and reads
// back the packets clients sent it.  The filter is killed when the object
// goes away.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace krvtest {

class ScriptedMilter {
public:
    // `address` is a loopback address or "unix:PATH"; `script` holds the
    // instructions of milter_peer.py.  Throws std::runtime_error when the
    // filter does not come up.
    ScriptedMilter(const std::string &address, const std::string &recordDir, const std::string &script);
    ~ScriptedMilter();
    ScriptedMilter(const ScriptedMilter &) = delete;
    ScriptedMilter &operator=(const ScriptedMilter &) = delete;

    int port() const { return port_; }
    // The packets of connection `n` (from 1), one "<command> <length>
    // <escaped data>" line each.
    std::vector<std::string> Packets(int n = 1) const;
    // The commands of connection `n`, one character each.
    std::string Commands(int n = 1) const;
    int Connections() const;

private:
    std::string recordDir_;
    pid_t pid_ = -1;
    int port_ = -1;
};

}  // namespace krvtest

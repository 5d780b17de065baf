// PrivateResolver: the private unbound of dns_server.sh on the first free
// loopback address of a range, for the life of the object.  Code under
// test resolves through it inside a mount namespace whose
// /etc/resolv.conf is ResolvConf() (see mount_namespace.h).
#pragma once

#include <string>

#include "harness.h"

namespace krvtest {

class PrivateResolver {
public:
    // Tries `prefix` + n for n in [first, first + count), starting at an
    // offset of the process id so that parallel runs pick different ones.
    PrivateResolver(const std::string &prefix, int first, int count);
    ~PrivateResolver();
    PrivateResolver(const PrivateResolver &) = delete;
    PrivateResolver &operator=(const PrivateResolver &) = delete;

    bool Started() const { return started_; }
    // What the start printed, for a failed start.
    std::string StartLog() const;
    std::string ResolvConf() const { return dir_.File("dns/resolv.conf"); }

private:
    BaseDir dir_;
    std::string address_;
    bool started_ = false;
};

}  // namespace krvtest

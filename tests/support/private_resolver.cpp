/*
 * Picks a loopback address in a range where UDP port 53 is not bound, then starts dns_server.sh on
 * it with its data under the object's BaseDir. The destructor stops the server in that same
 * directory. Started, StartLog and ResolvConf only report what the constructor set up.
 */
#include "private_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace krvtest {

namespace {

const std::string kServer = KRV_SOURCE_DIR "/tests/support/dns_server.sh";

// True when nothing is bound to `address` port 53 (UDP) right now.
bool AddressFree(const std::string &address) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    const bool free = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    close(fd);
    return free;
}

}  // namespace

PrivateResolver::PrivateResolver(const std::string &prefix, int first, int count) {
    const int pid = getpid();
    for (int i = 0; i < count && address_.empty(); ++i) {
        // Worked example: prefix "127.0.0.", first 10, count 5 and pid 1003 give 13, 14, 10, 11
        // and 12 in that order. Each address is tried once, and the loop stops at the first free
        // one.
        const std::string candidate = prefix + std::to_string(first + (pid + i) % count);
        if (AddressFree(candidate)) address_ = candidate;
    }
    // Stays false without running the script when no address was free. Otherwise it is true only
    // on exit status 0, and all the output goes to start.log.
    started_ = !address_.empty() && Shell(kServer + " start '" + dir_.File("dns") + "' " + address_ + " >'" +
                                          dir_.File("start.log") + "' 2>&1") == 0;
}

PrivateResolver::~PrivateResolver() { Shell(kServer + " stop '" + dir_.File("dns") + "'"); }

std::string PrivateResolver::StartLog() const {
    return address_.empty() ? "no free resolver address" : Capture("cat '" + dir_.File("start.log") + "'");
}

}  // namespace krvtest

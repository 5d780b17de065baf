// StorageNode: see storage_node.h.
#include "storage_node.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace krvtest {

StorageNode::StorageNode(const std::string &address, const std::string &token)
    : address_(address), token_(token) {
    // The node reads its token from this file through --token-file. users is its data directory,
    // and it exists before the node starts.
    dir_.WriteFile("token", token + "\n");
    Shell("mkdir -p '" + dir_.File("users") + "'");
    // The port is chosen here and passed to the node, not read back from it.
    port_ = FreePort();
    const std::string log = dir_.File("node.log");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // stdout truncates node.log and stderr appends to it, so both streams land in the one log
        // that the parent polls.
        freopen(log.c_str(), "w", stdout);
        freopen(log.c_str(), "a", stderr);
        const std::string port = std::to_string(port_), dir = dir_.File("users"), tokenFile = dir_.File("token");
        execlp("python3", "python3", KRV_SOURCE_DIR "/tests/support/storage_node.py", "--listen", address.c_str(),
               "--port", port.c_str(), "--dir", dir.c_str(), "--token-file", tokenFile.c_str(), nullptr);
        _exit(127);
    }
    // Polls the log until the node prints "listening", with 20000 as WaitFor's limit. On failure
    // the log text goes into the exception.
    if (!WaitFor([&] { return Capture("cat '" + log + "'").find("listening") != std::string::npos; }, 20000))
        throw std::runtime_error("storage node stand-in did not start: " + Capture("cat '" + log + "'"));
}

StorageNode::~StorageNode() {
    if (pid_ > 0) {
        // SIGTERM asks the node to stop, and waitpid reaps it so no zombie is left behind.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

void StorageNode::SetFault(const std::string &fault) const {
    // An empty fault removes users/fault. Any other text is written there with a line break.
    if (fault.empty())
        Shell("rm -f '" + dir_.File("users/fault") + "'");
    else
        dir_.WriteFile("users/fault", fault + "\n");
}

std::string StorageNode::Scalar(int userId, const std::string &sql) const {
    dir_.WriteFile("query.sql", sql + ";\n");
    std::string out = Capture("sqlite3 '" + dir_.File("users/user-" + std::to_string(userId) + ".sqlite") +
                              "' < '" + dir_.File("query.sql") + "' 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string StorageNode::Registration(int nodeId) const {
    return "INSERT INTO vq60_storage_nodes(nodeid,hostname,port,auth_token) VALUES(" + std::to_string(nodeId) +
           ",'" + address_ + "'," + std::to_string(port_) + ",'" + token_ + "')";
}

}  // namespace krvtest

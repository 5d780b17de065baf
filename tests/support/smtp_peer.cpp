// ScriptedSMTPPeer: starts smtp_peer.py and reads its port from the first
// line of its output.
#include "smtp_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "harness.h"

namespace krvtest {

ScriptedSMTPPeer::ScriptedSMTPPeer(const std::string &address, const std::string &recordDir,
                                   const std::string &script, const std::string &cert, const std::string &key)
    : recordDir_(recordDir) {
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the Python program. Only the copy that dup2 puts on
    // stdout survives exec, because dup2 clears the flag on the new descriptor.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string program = KRV_SOURCE_DIR "/tests/support/smtp_peer.py";
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        if (cert.empty())
            execlp("python3", "python3", program.c_str(), address.c_str(), recordDir.c_str(), script.c_str(),
                   static_cast<char *>(nullptr));
        else
            execlp("python3", "python3", program.c_str(), address.c_str(), recordDir.c_str(), script.c_str(),
                   cert.c_str(), key.c_str(), static_cast<char *>(nullptr));
        // Reached only when exec fails. The pipe then carries no port line.
        _exit(127);
    }
    // The parent drops its copy of the write end, so the read sees end of file when the child
    // exits without printing.
    close(out[1]);
    const std::string line = ReadLine(out[0], 10000);
    close(out[0]);
    // atoi gives 0 for an empty or non-numeric line, so both cases take the failure branch. That
    // branch reaps the child before throwing.
    port_ = atoi(line.c_str());
    if (port_ <= 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("smtp_peer.py did not start: " + line);
    }
}

ScriptedSMTPPeer::~ScriptedSMTPPeer() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string ScriptedSMTPPeer::Received(int n) const {
    std::ifstream in(recordDir_ + "/conn-" + std::to_string(n) + ".raw", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int ScriptedSMTPPeer::Connections() const {
    int n = 0;
    while (access((recordDir_ + "/conn-" + std::to_string(n + 1) + ".raw").c_str(), F_OK) == 0) ++n;
    return n;
}

}  // namespace krvtest

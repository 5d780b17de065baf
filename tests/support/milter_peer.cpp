// ScriptedMilter: starts milter_peer.py and reads its port from the first
// line of its output.
#include "milter_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "harness.h"

namespace krvtest {

ScriptedMilter::ScriptedMilter(const std::string &address, const std::string &recordDir, const std::string &script)
    : recordDir_(recordDir) {
    // The script's stdout is a pipe read only for its first line, the port; stderr stays the
    // test's.
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string program = KRV_SOURCE_DIR "/tests/support/milter_peer.py";
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        execlp("python3", "python3", program.c_str(), address.c_str(), recordDir.c_str(), script.c_str(),
               static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    const std::string line = ReadLine(out[0], 10000);
    close(out[0]);
    // No line, or one cut off by the 10 s timeout or the script's exit, means it never announced
    // itself; it is killed and reaped before the throw.
    if (line.empty() || line.back() != '\n') {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("milter_peer.py did not start: " + line);
    }
    // atoi reads the leading digits and gives 0 when there are none.
    port_ = atoi(line.c_str());
}

ScriptedMilter::~ScriptedMilter() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::vector<std::string> ScriptedMilter::Packets(int n) const {
    std::ifstream in(recordDir_ + "/conn-" + std::to_string(n) + ".log");
    std::vector<std::string> packets;
    for (std::string line; std::getline(in, line);) packets.push_back(line);
    return packets;
}

std::string ScriptedMilter::Commands(int n) const {
    std::string commands;
    // p[0] of an empty line is '\0', so an empty line adds a NUL command.
    for (const std::string &p : Packets(n)) commands.push_back(p[0]);
    return commands;
}

int ScriptedMilter::Connections() const {
    int n = 0;
    while (access((recordDir_ + "/conn-" + std::to_string(n + 1) + ".log").c_str(), F_OK) == 0) ++n;
    return n;
}

}  // namespace krvtest

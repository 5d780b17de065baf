// RunInMountNamespace: fork, unshare the mount namespace, make every mount
// private (so the bind mounts never propagate back), mount, run, and hand
// the result back through a pipe.
#include "mount_namespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "harness.h"

namespace krvtest {

std::string RunInMountNamespace(const std::vector<std::pair<std::string, std::string>> &binds,
                                const std::function<std::string()> &body) {
    int out[2];
    if (pipe(out) != 0) return "namespace set-up failed: pipe";
    const pid_t pid = fork();
    if (pid < 0) return "namespace set-up failed: fork";
    if (pid == 0) {
        close(out[0]);
        std::string result;
        bool ready = unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        for (const auto &[file, target] : binds)
            ready = ready && mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
        result = ready ? body() : std::string("namespace set-up failed: ") + strerror(errno);
        WriteAll(out[1], result);
        _exit(0);
    }
    close(out[1]);
    std::string result = ReadAll(out[0], 120000);
    close(out[0]);
    waitpid(pid, nullptr, 0);
    return result;
}

}  // namespace krvtest

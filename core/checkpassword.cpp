// The checkpassword helper (checkpassword.h).
#include "checkpassword.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "account.h"
#include "globals.h"
#include "log.h"
#include "unique_fd.h"
#include "utils.h"

namespace Core {

namespace {

constexpr int kComponentCore = 1;
constexpr size_t kMaxInput = 512;
constexpr int kTemporaryFailure = 111;

// The program an accepted login runs next: a null-terminated list in the
// process's own argv, which lives as long as the process.
char **g_nextProgram = nullptr;

// The signal state the next program and the alternative checkers start
// with: the defaults, as the caller would give them (the database client
// ignores SIGPIPE, and an ignored signal stays ignored across exec).
void RestoreSignalDefaults() {
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Up to kMaxInput bytes from descriptor 3, which is closed after.
std::string ReadCredentials() {
    std::string input;
    char buffer[kMaxInput];
    while (input.size() < kMaxInput) {
        const ssize_t n = read(3, buffer, kMaxInput - input.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        input.append(buffer, static_cast<size_t>(n));
    }
    close(3);
    return input;
}

// Writes all of `data` to `fd`; false when the reader went away.  The
// reader ending early must not end this process with SIGPIPE.
bool WriteAll(int fd, const char *data, size_t length) {
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &previous);
    bool ok = true;
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    sigaction(SIGPIPE, &previous, nullptr);
    return ok;
}

}  // namespace

int checkPassword(const char *data, size_t length, const char *program, const char *argument) {
    LogF(kComponentCore, 8, "[checkpassword] Using binary %s with argument %s", program, argument);
    int fds[2];
    if (pipe(fds) != 0) {
        LogF(kComponentCore, 8, "[checkpassword] Returned %d", 111);
        return 111;
    }
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    const pid_t child = fork();
    if (child < 0) {
        LogF(kComponentCore, 8, "[checkpassword] Returned %d", 111);
        return 111;
    }
    if (child == 0) {
        close(writeEnd.get());
        if (readEnd.get() != 3) {
            if (dup2(readEnd.get(), 3) < 0) _exit(11);
            close(readEnd.get());
        }
        RestoreSignalDefaults();
        char *const args[] = {const_cast<char *>(program), const_cast<char *>(argument), nullptr};
        execvp(program, args);
        _exit(11);
    }
    readEnd.reset();
    const bool written = WriteAll(writeEnd.get(), data, length);
    writeEnd.reset();
    int result = 111;
    if (written) {
        int status = 0;
        pid_t waited;
        while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
        }
        if (waited == child) result = WIFEXITED(status) ? WEXITSTATUS(status) : 111;
    } else {
        waitpid(child, nullptr, WNOHANG);  // reaped now if it has ended
    }
    LogF(kComponentCore, 8, "[checkpassword] Returned %d", result);
    return result;
}

int checkPassword(int argc, char **argv) {
    LogF(kComponentCore, 8, "[checkpassword] Called with %d arguments", argc);
    for (int i = 0; i < argc; ++i) LogF(kComponentCore, 8, "[checkpassword] Argument %d: %s", i, argv[i]);

    const std::string input = ReadCredentials();
    // The user name ends at the first NUL, the password at the next one
    // (or at the end of what was read); anything after is ignored.
    const std::string user = input.substr(0, input.find('\0'));
    std::string password;
    if (user.size() < input.size()) {
        password = input.substr(user.size() + 1);
        password.resize(strnlen(password.c_str(), password.size()));
    }
    if (user.empty() || password.empty()) {
        LogF(kComponentCore, 8, "[checkpassword] Misused");
        for (int i = 0; i < argc; ++i) LogF(kComponentCore, 8, "[checkpassword] Param %s", argv[i]);
        return 2;
    }

    // One argument with "#" lists alternative checkers; otherwise the
    // arguments are the program to run after an accepted login.
    const bool alternatives = argc == 2 && strchr(argv[1], '#') != nullptr;
    if (utils->CheckPassword(LoginService::SMTP, 0, user.c_str(), password.c_str()) > 0) {
        LogF(kComponentCore, 1, "[checkpassword] %s logged in", user.c_str());
        if (!alternatives && argc >= 2) {
            g_nextProgram = argv + 1;
            setenv("USER", user.c_str(), 1);
            unsetenv("HOME");
            unsetenv("SHELL");
        }
        return 0;
    }

    if (alternatives) {
        // "program#argument#program#argument..."; a program without its
        // argument at the end is left out.
        std::vector<std::string> parts;
        const std::string list = argv[1];
        for (size_t start = 0;;) {
            const size_t hash = list.find('#', start);
            parts.push_back(list.substr(start, hash == std::string::npos ? std::string::npos : hash - start));
            if (hash == std::string::npos) break;
            start = hash + 1;
        }
        for (size_t i = 0; i + 1 < parts.size(); i += 2) {
            if (checkPassword(input.data(), input.size(), parts[i].c_str(), parts[i + 1].c_str()) == 0) {
                LogF(kComponentCore, 1, "[checkpassword] Login of %s succeeded (through alternative interface)",
                     user.c_str());
                return 0;
            }
        }
    }
    LogF(kComponentCore, 1, "[checkpassword] Login of %s failed", user.c_str());
    return 1;
}

int RunNextProgram(int status) {
    if (!g_nextProgram) return status;
    RestoreSignalDefaults();
    execvp(g_nextProgram[0], g_nextProgram);
    // The log is closed by now: the caller reads standard error.
    fprintf(stderr, "checkpassword: cannot run %s: %s\n", g_nextProgram[0], strerror(errno));
    return kTemporaryFailure;
}

}  // namespace Core

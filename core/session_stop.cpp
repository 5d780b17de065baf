// The stop request of a session process: a flag and a self-pipe.
#include "session_stop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace Core {

namespace {

volatile sig_atomic_t g_stopRequested = 0;
// Both ends non-blocking: a handler never waits on a full pipe, and
// draining never waits on an empty one.
int g_stopPipe[2] = {-1, -1};
// The process that made the pipe: a child forked after it makes its own,
// so that one child's stop never wakes another.
pid_t g_pipeOwner = -1;

}  // namespace

int StopPipeFd() {
    if (g_stopPipe[0] >= 0 && g_pipeOwner != getpid()) {
        close(g_stopPipe[0]);
        close(g_stopPipe[1]);
        g_stopPipe[0] = g_stopPipe[1] = -1;
    }
    if (g_stopPipe[0] < 0) {
        if (pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) g_stopPipe[0] = g_stopPipe[1] = -1;
        else g_pipeOwner = getpid();
    }
    return g_stopPipe[0];
}

void RequestStop() {
    g_stopRequested = 1;
    if (g_stopPipe[1] < 0) return;
    const int saved = errno;
    const char byte = 's';
    // A full pipe is readable already.
    (void)!write(g_stopPipe[1], &byte, 1);
    errno = saved;
}

bool StopRequested() { return g_stopRequested != 0; }

void ClearStop() {
    g_stopRequested = 0;
    if (g_stopPipe[0] < 0) return;
    char bytes[64];
    while (read(g_stopPipe[0], bytes, sizeof(bytes)) > 0) {
    }
}

void InstallStopHandlers(void (*handler)(int)) {
    StopPipeFd();
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaction(sig, &sa, nullptr);
}

}  // namespace Core

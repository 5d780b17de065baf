// The child process runner: programs start from an argument vector without
// a shell, the child sees only its pipes and standard error, and Close ends
// a child by itself, by SIGTERM or by SIGKILL and says which it took.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "queue/process.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Everything readable on `file` until end of input.
std::string ReadAll(FILE *file) {
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    return text;
}

// Everything on `fd` until end of input; fails the test instead of hanging
// when the end does not come within 5 seconds.
std::string ReadFdToEnd(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, 5000);
        if (ready <= 0) {
            ADD_FAILURE() << "no end of output within 5 s";
            return text;
        }
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

int WaitChild(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
}

// Runs argv to its end with empty input; returns its standard output.
std::string RunForOutput(const std::vector<std::string> &argv, int *status) {
    Core::Process process(argv);
    EXPECT_TRUE(process.Open());
    std::string output = process.GetOutputFP() ? ReadAll(process.GetOutputFP()) : "";
    *status = process.Close(nullptr);
    return output;
}

}  // namespace

TEST(Process, ProgramThatCannotRunExitsWith127) {
    const std::string marker = "/tmp/krv_process_marker_" + std::to_string(getpid());
    unlink(marker.c_str());
    const std::vector<std::string> programs = {
        "/nonexistent/krv-no-such-program",
        "krv-no-such-program-in-path",
        "/bin/echo; touch " + marker,  // a file name, not a command line
        "/etc/passwd",                 // exists, not executable
    };
    for (const std::string &program : programs) {
        SCOPED_TRACE(program);
        Core::Process process({program, "arg"});
        ASSERT_TRUE(process.Open());
        int signalSent = 0;
        int status = process.Close(&signalSent);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 127);
        EXPECT_EQ(signalSent, -1);
    }
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST(Process, ArgumentsReachTheChildUnchanged) {
    const std::string marker = "/tmp/krv_process_marker_" + std::to_string(getpid());
    unlink(marker.c_str());
    const std::vector<std::string> args = {
        "\"quoted\" 'single'",
        "$(touch " + marker + ")",
        "`touch " + marker + "`",
        "a; touch " + marker,
        "x && touch " + marker + " | cat > " + marker,
        "-f",
        "--",
        "$HOME *",
        "a  b\tc\nd",
        "back\\slash",
        "",
        "<user@example.test>",
    };
    std::vector<std::string> argv = {"printf", "[%s]\\n"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string expected;
    for (const std::string &arg : args) expected += "[" + arg + "]\n";

    int status = 0;
    EXPECT_EQ(RunForOutput(argv, &status), expected);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "an argument was run as a command";
}

TEST(Process, ArgumentWithNulIsRefused) {
    int writeFd = -1, readFd = -1;
    errno = 0;
    EXPECT_EQ(Core::POpen({"printf", std::string("a\0b", 3)}, &writeFd, &readFd), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(Core::POpen({}, &writeFd, &readFd), -1);
    EXPECT_EQ(writeFd, -1);
    EXPECT_EQ(readFd, -1);
    EXPECT_FALSE(Core::Process({}).Open());
}

// POpen alone: the child sees the end of its input once the parent closes
// its end (so it holds no copy of it), and a null pointer closes that end.
TEST(Process, POpenPipesReachEndOfInput) {
    int writeFd = -1, readFd = -1;
    pid_t pid = Core::POpen({"tr", "a-z", "A-Z"}, &writeFd, &readFd);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(fcntl(writeFd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(readFd, F_GETFD) & FD_CLOEXEC);
    const std::string text = "mail from <a@b.test>\r\nline two\n";
    ASSERT_EQ(write(writeFd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(writeFd);
    EXPECT_EQ(ReadFdToEnd(readFd), "MAIL FROM <A@B.TEST>\r\nLINE TWO\n");
    close(readFd);
    EXPECT_EQ(WaitChild(pid), 0);

    pid = Core::POpen({"cat"}, nullptr, &readFd);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ReadFdToEnd(readFd), "");
    close(readFd);
    EXPECT_EQ(WaitChild(pid), 0);
}

// A parent with standard descriptors closed gets pipe ends on 0 to 2; the
// child must still end up with its input on 0, its output on 1 and no copy
// of its own input's write end.  Runs in a forked child of the test.
TEST(Process, POpenWithStandardDescriptorsClosed) {
    const std::vector<std::vector<int>> closedSets = {{0, 1, 2}, {1, 2}, {0}};
    for (const std::vector<int> &closed : closedSets) {
        SCOPED_TRACE("closed up to " + std::to_string(closed.back()));
        pid_t tester = fork();
        ASSERT_GE(tester, 0);
        if (tester == 0) {
            for (int fd : closed) close(fd);
            int writeFd = -1, readFd = -1;
            pid_t pid = Core::POpen({"tr", "a-z", "A-Z"}, &writeFd, &readFd);
            if (pid <= 0) _exit(2);
            if (write(writeFd, "abc", 3) != 3) _exit(3);
            close(writeFd);
            std::string output;
            char buffer[16];
            for (;;) {
                struct pollfd p = {readFd, POLLIN, 0};
                if (poll(&p, 1, 5000) <= 0) _exit(4);  // no end of input reached tr
                ssize_t n = read(readFd, buffer, sizeof buffer);
                if (n <= 0) break;
                output.append(buffer, static_cast<size_t>(n));
            }
            int status = 0;
            if (waitpid(pid, &status, 0) != pid || status != 0) _exit(5);
            _exit(output == "ABC" ? 0 : 6);
        }
        int status = WaitChild(tester);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST(Process, LifecycleAndRoundTrip) {
    Core::Process process({"/bin/cat"});
    EXPECT_FALSE(process.IsOpen());
    EXPECT_FALSE(process.IsRunning());
    EXPECT_EQ(process.GetInputFP(), nullptr);
    int signalSent = 0;
    EXPECT_EQ(process.Close(&signalSent), -1);
    EXPECT_EQ(signalSent, -1);

    ASSERT_TRUE(process.Open());
    pid_t pid = process.GetPid();
    EXPECT_FALSE(process.Open());  // the first child stays
    EXPECT_EQ(process.GetPid(), pid);
    EXPECT_TRUE(process.IsOpen());
    EXPECT_TRUE(process.IsRunning());

    // Binary data, larger than one stdio buffer, comes back unchanged.
    std::string data;
    for (int i = 0; i < 20000; ++i) data += static_cast<char>(i * 7);
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), process.GetInputFP()), data.size());
    ASSERT_EQ(fflush(process.GetInputFP()), 0);
    std::string echoed(data.size(), '\0');
    ASSERT_EQ(fread(echoed.data(), 1, echoed.size(), process.GetOutputFP()), data.size());
    EXPECT_EQ(echoed, data);

    int status = process.Close(&signalSent);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(signalSent, -1);
    EXPECT_FALSE(process.IsOpen());
    EXPECT_FALSE(process.IsRunning());
    EXPECT_EQ(process.GetInputFP(), nullptr);
    EXPECT_EQ(process.GetOutputFP(), nullptr);
    EXPECT_EQ(process.Close(&signalSent), -1);
    EXPECT_NE(kill(pid, 0), 0);  // reaped, no zombie left
}

// A child that exited by itself: IsRunning reaps it, Close still reports
// its own status at once, and flushing unread input into its closed pipe
// does not raise SIGPIPE in this process.
TEST(Process, CloseAfterChildExited) {
    Core::Process process({"sh", "-c", "exit 5"});
    ASSERT_TRUE(process.Open());
    auto start = Clock::now();
    while (process.IsRunning() && SecondsSince(start) < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(process.IsRunning());

    ASSERT_GE(fputs("never read\n", process.GetInputFP()), 0);  // buffered until Close
    start = Clock::now();
    int signalSent = 0;
    int status = process.Close(&signalSent);
    EXPECT_LT(SecondsSince(start), 0.5);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
    EXPECT_EQ(signalSent, -1);

    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// Only 0, 1, 2 and ls's own directory descriptor: neither a plain
// descriptor of this process nor the pipes of another child get through.
TEST(Process, ChildInheritsNoOtherDescriptor) {
    int plain = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(plain, 0);
    int high = dup2(plain, 100);
    ASSERT_EQ(high, 100);
    Core::Process other({"cat"});
    ASSERT_TRUE(other.Open());

    int status = 0;
    std::istringstream listing(RunForOutput({"ls", "/proc/self/fd"}, &status));
    EXPECT_EQ(status, 0);
    std::set<int> fds;
    for (std::string name; listing >> name;) fds.insert(std::stoi(name));
    ASSERT_EQ(fds.size(), 4u) << listing.str();
    EXPECT_EQ(*fds.begin(), 0);
    EXPECT_EQ(*fds.rbegin(), 3);  // 0, 1, 2 and the directory being listed

    // Standard input and output are the two pipes.
    std::string links = RunForOutput({"sh", "-c", "readlink /proc/$$/fd/0 /proc/$$/fd/1"}, &status);
    EXPECT_EQ(std::count(links.begin(), links.end(), '\n'), 2);
    EXPECT_EQ(links.rfind("pipe:", 0), 0u) << links;
    EXPECT_NE(links.find("\npipe:"), std::string::npos) << links;

    EXPECT_EQ(other.Close(nullptr), 0);
    close(high);
    close(plain);
}

// Close timeout 3 (0 = no limit): who ends the child, and when.
TEST(Process, CloseTimeoutOutcomes) {
    struct Case {
        std::vector<std::string> argv;
        int timeout;
        int signalSent;
        bool exited;  // else ended by `signalSent`
        int exitCode;
        double minSeconds, maxSeconds;
    };
    const Case cases[] = {
        {{"sh", "-c", "sleep 1; exit 7"}, 3, -1, true, 7, 0.9, 2.5},
        {{"sh", "-c", "sleep 1; exit 3"}, 0, -1, true, 3, 0.9, 2.5},
        {{"sleep", "30"}, 3, SIGTERM, false, 0, 2.9, 5.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv.back() + " / timeout " + std::to_string(c.timeout));
        Core::Process process(c.argv);
        process.SetCloseTimeout(c.timeout);
        ASSERT_TRUE(process.Open());
        auto start = Clock::now();
        int signalSent = 0;
        int status = process.Close(&signalSent);
        double elapsed = SecondsSince(start);
        EXPECT_EQ(signalSent, c.signalSent);
        if (c.exited) {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), c.signalSent);
        }
        EXPECT_GE(elapsed, c.minSeconds);
        EXPECT_LE(elapsed, c.maxSeconds);
    }
}

// The slow one: SIGTERM ignored, so SIGKILL follows 5 s later.
TEST(Process, ChildIgnoringTermIsKilled) {
    Core::Process process({"sh", "-c", "trap '' TERM; exec sleep 30"});
    process.SetCloseTimeout(3);
    ASSERT_TRUE(process.Open());
    auto start = Clock::now();
    int signalSent = 0;
    int status = process.Close(&signalSent);
    double elapsed = SecondsSince(start);
    EXPECT_EQ(signalSent, SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_GE(elapsed, 7.9);
    EXPECT_LE(elapsed, 10.0);
}

TEST(Process, DestructorEndsChild) {
    pid_t pid;
    auto start = Clock::now();
    {
        Core::Process process({"sleep", "30"});
        process.SetCloseTimeout(1);
        ASSERT_TRUE(process.Open());
        pid = process.GetPid();
    }
    EXPECT_LT(SecondsSince(start), 2.5);
    EXPECT_NE(kill(pid, 0), 0);  // ended and reaped
}

// Crash reports: `korvane --crash` and a program that faults in the ways a
// server can (a null pointer deep in a call chain, a division by zero, a
// bus error, a general protection fault) each leave a report in crash_log
// whose stack trace names the faulting function and its callers up to
// main; with crash_log not writable the report goes to standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

using namespace krvtest;

namespace {

#ifdef __SANITIZE_ADDRESS__
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "the sanitizers report faults themselves"
#else
#define SKIP_UNDER_SANITIZERS() (void)0
#endif

// The frame lines' function names, in order.
std::vector<std::string> FrameNames(const std::string &report) {
    static const std::regex frame(R"(^\t\t (\d+): 0x[0-9a-f]+ <(.+)\+\d+> \((.+)\)$)");
    std::vector<std::string> names;
    for (const std::string &line : TextLines(report)) {
        std::smatch m;
        if (std::regex_match(line, m, frame)) {
            EXPECT_EQ(std::stoi(m[1]), static_cast<int>(names.size()) + 1) << line;
            names.push_back(m[2]);
        }
    }
    return names;
}

const std::string kVictim = KRV_BINARY_DIR "/tests/krv_crash_victim";

TEST(CrashHandler, CrashOptionAppendsAReportWithTheFaultingFunction) {
    SKIP_UNDER_SANITIZERS();
    BaseDir base;
    // Five hours east of UTC, so that the report's local time is checked.
    const time_t before = time(nullptr);
    RunResult first = RunKorvane({"--crash"}, base.path(), "", {{"TZ", "XYZ-5"}});
    RunResult second = RunKorvane({"--crash", "--pop3"}, base.path());
    EXPECT_EQ(first.status, 255);
    EXPECT_EQ(first.err, "Segmentation fault\n");
    EXPECT_EQ(first.out, "");
    EXPECT_EQ(second.status, 255);

    const std::string log = FileText(base.File("crash_log"));
    const size_t split = log.find("\n\n\n") + 3;
    ASSERT_LT(split, log.size()) << log;
    const std::string report = log.substr(0, split);
    EXPECT_NE(log.find("Crash of process", split), std::string::npos) << "appended: " << log;

    const std::vector<std::string> lines = TextLines(report);
    ASSERT_GE(lines.size(), 9u) << report;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m,
                                 std::regex(R"(\[(.{24})\] Crash of process #\d+: Segmentation fault)")))
        << lines[0];
    bool timeMatches = false;
    for (time_t t = before; t <= time(nullptr) && !timeMatches; ++t) {
        const time_t local = t + 5 * 3600;
        struct tm parts;
        gmtime_r(&local, &parts);
        char text[32];
        strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &parts);
        timeMatches = m[1] == text;
    }
    EXPECT_TRUE(timeMatches) << m[1];
    EXPECT_EQ(lines[1], "\tinfo.si_signo = 11");
    EXPECT_EQ(lines[2], "\tinfo.si_errno = 0");
    EXPECT_EQ(lines[3], "\tinfo.si_code  = 1 (SEGV_MAPERR)");
    EXPECT_EQ(lines[4], "\tinfo.si_addr  = (nil)");
    EXPECT_EQ(lines[5], "\tStack trace:");
    EXPECT_TRUE(report.ends_with("\tEnd of stack trace\n\n\n")) << report;

    const std::vector<std::string> names = FrameNames(report);
    ASSERT_GE(names.size(), 3u) << report;
    EXPECT_EQ(names.front(), "Core::ProvokeCrash()") << report;
    EXPECT_EQ(names[1], "Core::ParseCommandLine(int, char**)") << report;
    EXPECT_EQ(names.back(), "main") << "the trace ends with main: " << report;
}

TEST(CrashHandler, EachFaultIsNamedWithItsCodeAndCallChain) {
    SKIP_UNDER_SANITIZERS();
    struct Case {
        const char *mode;
        const char *signalLine, *nameLine, *codeLine;
        std::vector<std::string> frames;
    } cases[] = {
        {"deep", "\tinfo.si_signo = 11", "Segmentation fault", "\tinfo.si_code  = 1 (SEGV_MAPERR)",
         {"victim::WriteNull()", "victim::Middle()", "victim::Outer()", "main"}},
        {"fpe", "\tinfo.si_signo = 8", "Floating point exception", "\tinfo.si_code  = 1 (FPE_INTDIV)",
         {"victim::DivideByZero(int)", "main"}},
        {"bus", "\tinfo.si_signo = 7", "Bus error", "\tinfo.si_code  = 2 (BUS_ADRERR)",
         {"victim::TouchBeyondFile(char const*)", "main"}},
        // A general protection fault: a code without a name.
        {"kernel", "\tinfo.si_signo = 11", "Segmentation fault", "\tinfo.si_code  = 128 ()",
         {"victim::WriteNonCanonical()", "main"}},
    };
    for (const Case &c : cases) {
        BaseDir base;
        RunResult r = RunKorvane({c.mode, base.File("mapped")}, base.path(), "", {}, kVictim);
        EXPECT_EQ(r.status, 255) << c.mode;
        EXPECT_EQ(r.err, std::string(c.nameLine) + "\n") << c.mode;
        const std::string report = FileText(base.File("crash_log"));
        const std::vector<std::string> lines = TextLines(report);
        ASSERT_GE(lines.size(), 5u) << c.mode << ": " << report;
        EXPECT_TRUE(lines[0].ends_with(std::string(": ") + c.nameLine)) << lines[0];
        EXPECT_EQ(lines[1], c.signalLine) << c.mode;
        EXPECT_EQ(lines[3], c.codeLine) << c.mode;
        EXPECT_EQ(FrameNames(report), c.frames) << c.mode << ": " << report;
    }
}

TEST(CrashHandler, UnwritableCrashLogSendsTheWholeReportToStandardError) {
    SKIP_UNDER_SANITIZERS();
    BaseDir base;
    ASSERT_EQ(mkdir(base.File("crash_log").c_str(), 0755), 0);  // a folder cannot be appended to
    RunResult r = RunKorvane({"null"}, base.path(), "", {}, kVictim);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err.rfind("[", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("] Crash of process #"), std::string::npos) << r.err;
    EXPECT_EQ(FrameNames(r.err), (std::vector<std::string>{"victim::WriteNull()", "main"})) << r.err;
    // The name is not repeated after the report.
    EXPECT_TRUE(r.err.ends_with("\tEnd of stack trace\n\n\n")) << r.err;
}

}  // namespace

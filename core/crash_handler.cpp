// The crash handler: a report of a fatal fault in <base>/crash_log.
//
// Everything the handler needs that is not async-signal-safe to find out
// (the log's path, the local time's offset, the alternate stack) is set up
// by setup_sigsegv.  The handler formats on its own stack and writes with
// write(2).  The stack is walked by the unwinder, which follows the
// signal frame into the faulting function whether or not the code keeps
// frame pointers; the trace starts at the interrupted instruction and ends
// with the frame of main.
#include "crash_handler.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "paths.h"

namespace {

constexpr int kMaxFrames = 64;
// A handler stuck in a lock of the dynamic linker or the allocator (the
// fault hit while one was held) is ended after this many seconds.
constexpr unsigned kWatchdogSeconds = 10;

char g_crashLogPath[4096];
long g_utcOffset = 0;  // seconds east of UTC when the handler was installed
alignas(16) char g_alternateStack[64 * 1024];

// A line buffer on the stack, written out with write(2).
class SafeWriter {
public:
    explicit SafeWriter(int fd) : fd_(fd) {}
    ~SafeWriter() { Flush(); }
    SafeWriter(const SafeWriter &) = delete;
    SafeWriter &operator=(const SafeWriter &) = delete;

    SafeWriter &Text(const char *text) {
        if (!text) text = "(null)";
        for (; *text; ++text) Char(*text);
        return *this;
    }
    SafeWriter &Number(long value) {
        if (value < 0) {
            Char('-');
            return Unsigned(0 - static_cast<unsigned long>(value));
        }
        return Unsigned(static_cast<unsigned long>(value));
    }
    SafeWriter &Unsigned(unsigned long value, int minDigits = 1) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value && n < 24);
        for (int i = n; i < minDigits; ++i) Char('0');
        while (n) Char(digits[--n]);
        return *this;
    }
    // As printf's %p: "(nil)" or 0x and lower-case hexadecimal.
    SafeWriter &Pointer(const void *pointer) {
        uintptr_t value = reinterpret_cast<uintptr_t>(pointer);
        if (!value) return Text("(nil)");
        char digits[2 * sizeof value];
        int n = 0;
        while (value) {
            digits[n++] = "0123456789abcdef"[value & 15];
            value >>= 4;
        }
        Text("0x");
        while (n) Char(digits[--n]);
        return *this;
    }
    void Flush() {
        const char *p = buffer_;
        while (length_ > 0) {
            const ssize_t n = write(fd_, p, length_);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            p += n;
            length_ -= static_cast<size_t>(n);
        }
        length_ = 0;
    }

private:
    void Char(char c) {
        if (length_ == sizeof buffer_) Flush();
        buffer_[length_++] = c;
    }

    int fd_;
    char buffer_[512];
    size_t length_ = 0;
};

const char *SignalName(int signal) {
    switch (signal) {
    case SIGSEGV: return "Segmentation fault";
    case SIGBUS: return "Bus error";
    case SIGFPE: return "Floating point exception";
    default: return "Unknown error";
    }
}

// The name of a fault's si_code for its own signal (the codes of SIGBUS
// and SIGFPE share their numbers with those of SIGSEGV).
const char *CodeName(int signal, int code) {
    static const char *const segv[] = {"SEGV_MAPERR", "SEGV_ACCERR"};
    static const char *const bus[] = {"BUS_ADRALN", "BUS_ADRERR", "BUS_OBJERR"};
    static const char *const fpe[] = {"FPE_INTDIV", "FPE_INTOVF", "FPE_FLTDIV", "FPE_FLTOVF",
                                      "FPE_FLTUND", "FPE_FLTRES", "FPE_FLTINV", "FPE_FLTSUB"};
    auto pick = [code](const char *const *names, int count) { return code >= 1 && code <= count ? names[code - 1] : ""; };
    switch (signal) {
    case SIGBUS: return pick(bus, 3);
    case SIGFPE: return pick(fpe, 8);
    default: return pick(segv, 2);
    }
}

// The local time as ctime writes it, without the newline: time(2) and the
// offset taken at installation, since the time zone functions take locks.
void WriteTime(SafeWriter &out) {
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const long long local = static_cast<long long>(time(nullptr)) + g_utcOffset;
    long long dayNumber = local / 86400, second = local % 86400;
    if (second < 0) {
        second += 86400;
        --dayNumber;
    }
    const int weekday = static_cast<int>(((dayNumber + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
    // Civil date from the day number (Howard Hinnant's algorithm).
    const long long z = dayNumber + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long dayOfEra = z - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long mp = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const long long year = yearOfEra + era * 400 + (month <= 2);

    out.Text(days[weekday]).Text(" ").Text(months[month - 1]).Text(day < 10 ? "  " : " ").Number(day);
    out.Text(" ").Unsigned(second / 3600, 2).Text(":").Unsigned(second / 60 % 60, 2).Text(":");
    out.Unsigned(second % 60, 2).Text(" ").Number(static_cast<long>(year));
}

struct Frames {
    uintptr_t address[kMaxFrames];
    int count = 0;
};

_Unwind_Reason_Code CollectFrame(_Unwind_Context *context, void *arg) {
    auto *frames = static_cast<Frames *>(arg);
    int beforeInstruction = 0;
    const uintptr_t ip = _Unwind_GetIPInfo(context, &beforeInstruction);
    if (!ip || frames->count == kMaxFrames) return _URC_END_OF_STACK;
    frames->address[frames->count++] = ip;
    return _URC_NO_REASON;
}

_Unwind_Reason_Code IgnoreFrame(_Unwind_Context *, void *) { return _URC_NO_REASON; }

// Writes one line per frame from the interrupted instruction on; false
// after the frame of main.
bool WriteFrame(SafeWriter &out, int number, uintptr_t address) {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(address), &info)) return false;
    const char *raw = info.dli_sname;
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw ? info.dli_saddr : info.dli_fbase);
    int status = -1;
    char *demangled = raw ? abi::__cxa_demangle(raw, nullptr, nullptr, &status) : nullptr;
    out.Text("\t\t ").Number(number).Text(": ").Pointer(reinterpret_cast<void *>(address));
    out.Text(" <").Text(status == 0 && demangled ? demangled : raw ? raw : "??").Text("+");
    out.Unsigned(static_cast<unsigned>(address - start)).Text("> (").Text(info.dli_fname).Text(")\n");
    free(demangled);
    return !(raw && strcmp(raw, "main") == 0);
}

void WriteStackTrace(SafeWriter &out, const ucontext_t *context) {
    const uintptr_t pc = context ? static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]) : 0;
    if (!pc) return;
    Frames frames;
    _Unwind_Backtrace(&CollectFrame, &frames);
    // The handler's own frames and the signal trampoline come first.
    int first = 0;
    while (first < frames.count && frames.address[first] != pc) ++first;
    if (first == frames.count) {  // the unwinder lost the way: the faulting frame alone
        frames.address[0] = pc;
        frames.count = 1;
        first = 0;
    }
    for (int i = first, number = 1; i < frames.count; ++i, ++number)
        if (!WriteFrame(out, number, frames.address[i])) break;
}

}  // namespace

void on_signal(int signal, siginfo_t *info, void *context) {
    // The watchdog: SIGALRM's default action ends the process.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigaction(SIGALRM, &defaultAction, nullptr);
    sigset_t alarmOnly;
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);
    alarm(kWatchdogSeconds);

    int fd = open(g_crashLogPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    const bool toLog = fd >= 0;
    if (!toLog) fd = STDERR_FILENO;
    const char *name = SignalName(signal);
    {
        SafeWriter out(fd);
        out.Text("[");
        WriteTime(out);
        out.Text("] Crash of process #").Number(getpid()).Text(": ").Text(name).Text("\n");
        out.Text("\tinfo.si_signo = ").Number(info ? info->si_signo : signal).Text("\n");
        out.Text("\tinfo.si_errno = ").Number(info ? info->si_errno : 0).Text("\n");
        const int code = info ? info->si_code : 0;
        out.Text("\tinfo.si_code  = ").Number(code).Text(" (").Text(CodeName(signal, code)).Text(")\n");
        out.Text("\tinfo.si_addr  = ").Pointer(info ? info->si_addr : nullptr).Text("\n");
        out.Text("\tStack trace:\n");
        out.Flush();
        WriteStackTrace(out, static_cast<const ucontext_t *>(context));
        out.Text("\tEnd of stack trace\n\n\n");
    }
    if (toLog) {
        close(fd);
        SafeWriter err(STDERR_FILENO);
        err.Text(name).Text("\n");
    }
    _exit(255);
}

bool setup_sigsegv() {
    const std::string path = Core::BasePath("crash_log");
    snprintf(g_crashLogPath, sizeof g_crashLogPath, "%s", path.c_str());
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local)) g_utcOffset = local.tm_gmtoff;
    // Loads what the unwinder needs now rather than in the handler.
    _Unwind_Backtrace(&IgnoreFrame, nullptr);

    stack_t stack{};
    stack.ss_sp = g_alternateStack;
    stack.ss_size = sizeof g_alternateStack;
    const bool onStack = sigaltstack(&stack, nullptr) == 0;

    struct sigaction action {};
    action.sa_sigaction = &on_signal;
    action.sa_flags = SA_SIGINFO | (onStack ? SA_ONSTACK : 0);
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE}) {
        if (sigaction(signal, &action, nullptr) != 0) {
            perror("sigaction");
            return false;
        }
    }
    return true;
}

namespace Core {

__attribute__((noinline)) void ProvokeCrash() {
    volatile int *volatile target = nullptr;
    *target = 0;
    abort();  // not reached
}

}  // namespace Core

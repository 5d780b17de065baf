// Faults on request, with the crash handler installed, for the crash
// handler's tests: krv_crash_victim null|deep|fpe|bus|kernel.  The
// functions are exported (the program is linked like korvane), so the
// report names them.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/crash_handler.h"

namespace victim {

__attribute__((noinline)) void WriteNull() {
    volatile int *volatile target = nullptr;
    *target = 1;
}

__attribute__((noinline)) void Middle() {
    WriteNull();
    asm volatile("");  // keeps the call from becoming a jump
}

__attribute__((noinline)) void Outer() {
    Middle();
    asm volatile("");
}

__attribute__((noinline)) int DivideByZero(int divisor) {
    volatile int dividend = 7, d = divisor;
    return dividend / d;
}

// A page mapped from an empty file: touching it is a bus error.
__attribute__((noinline)) void TouchBeyondFile(const char *path) {
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (fd < 0 || page == MAP_FAILED) return;
    *static_cast<volatile char *>(page) = 1;
}

// An address that is not canonical: a general protection fault, which the
// kernel reports with si_code 128.
__attribute__((noinline)) void WriteNonCanonical() {
    volatile char *volatile target = reinterpret_cast<volatile char *>(0x8000000000000000ULL);
    *target = 1;
}

}  // namespace victim

int main(int argc, char **argv) {
    if (argc < 2 || !setup_sigsegv()) return 2;
    const char *mode = argv[1];
    if (!strcmp(mode, "null")) victim::WriteNull();
    else if (!strcmp(mode, "deep")) victim::Outer();
    else if (!strcmp(mode, "fpe")) printf("%d\n", victim::DivideByZero(0));
    else if (!strcmp(mode, "bus") && argc > 2) victim::TouchBeyondFile(argv[2]);
    else if (!strcmp(mode, "kernel")) victim::WriteNonCanonical();
    return 3;  // no fault
}

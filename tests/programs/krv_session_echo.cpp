// A minimal session server for the session I/O and TLS tests: the real
// start sequence and session runner around a line echo.
//
//   krv_session_echo [--ssl] [--bounded]
// Greets with "+OK echo ready", answers each line with "ECHO <line>",
// ends on "QUIT" or end of input.  Lines are read into a 64-byte buffer, so
// longer lines arrive in pieces.  With --bounded, lines are read whole with
// a bound of 64 bytes instead and each is answered "LINE <bytes>: <line>"
// (NUL bytes shown as "\0"), or "TOO LONG" for a longer one.  The session
// counts as POP3 traffic.
#include <cstring>
#include <memory>
#include <string>

#include "core/exception.h"
#include "core/run_modes.h"
#include "core/session_io.h"
#include "core/startup.h"

namespace {

constexpr size_t kBound = 64;

class EchoServer : public Core::SessionServer {
public:
    explicit EchoServer(bool bounded) : bounded_(bounded) {}
    void SetTLS(bool) override {}
    void Run() override {
        my_printf("+OK echo ready\r\n");
        if (bounded_) {
            RunBounded();
            return;
        }
        char line[64];
        while (my_fgets(line, sizeof(line), stdin)) {
            if (strncmp(line, "QUIT", 4) == 0) {
                my_printf("+OK bye\r\n");
                break;
            }
            my_printf("ECHO %s", line);
        }
    }

private:
    void RunBounded() {
        std::string line;
        for (LineRead read; (read = ReadBoundedLine(line, kBound)) != LineRead::Closed;) {
            if (read == LineRead::TooLong) {
                my_printf("TOO LONG\r\n");
                continue;
            }
            if (line.rfind("QUIT", 0) == 0) {
                my_printf("+OK bye\r\n");
                break;
            }
            std::string shown;
            for (char c : line) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
            my_printf("LINE %zu: %s", line.size(), shown.c_str());
        }
    }
    bool bounded_;
};

}  // namespace

int main(int argc, char **argv) {
    bool ssl = false, bounded = false;
    for (int i = 1; i < argc; ++i) {
        ssl = ssl || strcmp(argv[i], "--ssl") == 0;
        bounded = bounded || strcmp(argv[i], "--bounded") == 0;
    }
    try {
        Core::StartUp(argc, argv);
        Core::RunSession(std::make_unique<EchoServer>(bounded), ssl, 2);
        Core::ShutDown();
    } catch (const Core::Exception &e) {
        fprintf(stderr, "%s\n", e.Text().c_str());
        return 1;
    }
    return 0;
}

// A minimal session server for the session I/O and TLS tests: the real
// start sequence and session runner around a line echo.
//
//   krv_session_echo [--ssl]
// Greets with "+OK echo ready", answers each line with "ECHO <line>",
// ends on "QUIT" or end of input.  Lines are read into a 64-byte buffer, so
// longer lines arrive in pieces.  The session counts as POP3 traffic.
#include <cstring>
#include <memory>

#include "core/exception.h"
#include "core/run_modes.h"
#include "core/session_io.h"
#include "core/startup.h"

namespace {

class EchoServer : public Core::SessionServer {
public:
    void SetTLS(bool) override {}
    void Run() override {
        my_printf("+OK echo ready\r\n");
        char line[64];
        while (my_fgets(line, sizeof(line), stdin)) {
            if (strncmp(line, "QUIT", 4) == 0) {
                my_printf("+OK bye\r\n");
                break;
            }
            my_printf("ECHO %s", line);
        }
    }
};

}  // namespace

int main(int argc, char **argv) {
    bool ssl = argc > 1 && strcmp(argv[1], "--ssl") == 0;
    try {
        Core::StartUp(argc, argv);
        Core::RunSession(std::make_unique<EchoServer>(), ssl, 2);
        Core::ShutDown();
    } catch (const Core::Exception &e) {
        fprintf(stderr, "%s\n", e.Text().c_str());
        return 1;
    }
    return 0;
}

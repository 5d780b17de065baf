// A line dialogue with a server process on a loopback socket.
#pragma once

#include <string>

#include "harness.h"

namespace krvtest {

class Dialog {
public:
    Dialog(const std::vector<std::string> &args, const std::string &baseDir,
           const std::string &clientAddr = "127.0.0.1")
        : child_(StartOnSocket(args, baseDir, {}, KRV_EXE, clientAddr)) {}

    std::string Line(int timeoutMs = 10000) { return ReadLine(child_.client, timeoutMs); }
    // Sends `line` + CRLF and returns the reply line.
    std::string Cmd(const std::string &line) {
        Send(line + "\r\n");
        return Line();
    }
    // Sends `line` + CRLF and returns a multi-line reply through ".\r\n".
    std::string Multi(const std::string &line) {
        Send(line + "\r\n");
        return UntilDot();
    }
    std::string UntilDot() {
        std::string all;
        for (;;) {
            std::string l = Line();
            all += l;
            if (l.empty() || l == ".\r\n") break;
        }
        return all;
    }
    // An SMTP-style reply: lines through the one whose fourth character is
    // a space.
    std::string Reply() {
        std::string all;
        for (;;) {
            std::string l = Line();
            all += l;
            if (l.size() < 4 || l[3] == ' ') break;
        }
        return all;
    }
    void Send(const std::string &data) { WriteAll(child_.client, data); }
    std::string Rest() { return ReadAll(child_.client); }
    void CloseClient() {
        close(child_.client);
        child_.client = -1;
    }
    int Wait() { return child_.Wait(); }
    SocketChild &child() { return child_; }

private:
    SocketChild child_;
};

}  // namespace krvtest

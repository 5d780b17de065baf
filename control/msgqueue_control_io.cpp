// MSGQueue_Control_Connection: the lines, replies and deadlines of one
// control port client.  See msgqueue_control.h.
//
// Nothing here waits on the client: input is read as it arrives, a line is
// answered once it is whole, and replies go out as far as the client takes
// them.  A client that is too slow is found by its deadline, not by a
// blocked read.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "control/msgqueue_control.h"

namespace {

constexpr size_t kReadPiece = 4096;
// Lines wait while this much output is still to go.
constexpr size_t kOutputHeld = 65536;

}  // namespace

short MSGQueue_Control_Connection::Events() const {
    if (!output_.empty()) return POLLOUT;
    return stop_ ? 0 : POLLIN;
}

MSGQueue_Control_Connection::Clock::time_point MSGQueue_Control_Connection::Deadline() const {
    Clock::time_point deadline = progress_ + std::chrono::seconds(kLineSeconds);
    if (!authenticated_) deadline = std::min(deadline, opened_ + std::chrono::seconds(kAuthSeconds));
    return deadline;
}

void MSGQueue_Control_Connection::Reply(const std::string &text) { Send(text + "\r\n"); }

void MSGQueue_Control_Connection::FlushNow() {
    while (!output_.empty()) {
        const ssize_t n = send(Descriptor(), output_.data(), output_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            // The client is gone: nothing more will reach it.
            output_.clear();
            stop_ = true;
            return;
        }
        output_.erase(0, static_cast<size_t>(n));
        progress_ = Clock::now();
    }
}

bool MSGQueue_Control_Connection::Receive() {
    char piece[kReadPiece];
    ssize_t n;
    do {
        n = recv(Descriptor(), piece, sizeof(piece), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    input_.append(piece, static_cast<size_t>(n));
    return true;
}

bool MSGQueue_Control_Connection::AnswerLines() {
    while (!stop_ && output_.size() < kOutputHeld) {
        const size_t end = input_.find('\n');
        if (end == std::string::npos) {
            // No line end yet: a line already too long is dropped as it
            // comes, so that its tail can never count as a line of its own.
            if (input_.size() >= kLineBytes) {
                overlong_ = true;
                input_.clear();
            }
            return true;
        }
        const std::string line = input_.substr(0, end + 1);
        input_.erase(0, end + 1);
        const bool overlong = overlong_ || line.size() > kLineBytes;
        overlong_ = false;
        progress_ = Clock::now();
        if (overlong) {
            Reply("-ERR Line too long");
            continue;
        }
        cMSGQueue_Control_Connection_Instance = this;
        const bool goOn = ProcessRequestLine(line.c_str());
        cMSGQueue_Control_Connection_Instance = nullptr;
        if (!goOn) stop_ = true;
    }
    return true;
}

bool MSGQueue_Control_Connection::Serve(short revents) {
    if (revents & POLLOUT) FlushNow();
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        if (!Receive()) {
            // The client has closed its side: what it sent in full is still
            // answered, as far as it can be delivered.
            AnswerLines();
            FlushNow();
            return false;
        }
    }
    AnswerLines();
    FlushNow();
    return !(stop_ && output_.empty());
}

void MSGQueue_Control_Connection::Process() {
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(Deadline() - Clock::now()).count();
        if (left <= 0) return;
        pollfd p{Descriptor(), Events(), 0};
        const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno != EINTR) return;
        if (ready > 0 && !Serve(p.revents)) return;
    }
}

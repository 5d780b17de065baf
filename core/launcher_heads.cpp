// Holding HTTP connections until their request head is whole.
#include "launcher_heads.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace Core {

// Decides from the bytes peeked so far: reaching kHeadLimit counts as whole, so an oversized head
// goes to a child rather than waiting on; otherwise a blank line ends the head.
HeadState ScanHead(std::string_view data) {
    if (data.size() >= WaitingHeads::kHeadLimit) return HeadState::Whole;
    // An empty first line ends the head as well (the child refuses it).
    if (data.rfind("\n", 0) == 0 || data.rfind("\r\n", 0) == 0) return HeadState::Whole;
    // For example, "GET / HTTP/1.1\r\nHost: a\r\n\r\n" contains "\n\r\n" and is whole, while "GET
    // / HTTP/1.1\r\nHost: a\r\n" is still arriving.
    if (data.find("\n\n") != std::string_view::npos || data.find("\n\r\n") != std::string_view::npos)
        return HeadState::Whole;
    return HeadState::Arriving;
}

void WaitingHeads::Add(int fd, ListenService service, const ClientKey &client, int seconds) {
    Head head;
    head.fd = fd;
    head.service = service;
    head.client = client;
    head.deadline = Clock::now() + std::chrono::seconds(seconds);
    // A head already whole on arrival is marked before the first poll.
    Look(head);
    heads_.push_back(head);
}

void WaitingHeads::AppendPollFds(std::vector<pollfd> &fds) const {
    for (const Head &h : heads_)
        if (!h.whole && !h.failed) fds.push_back({h.fd, POLLIN | POLLRDHUP, 0});
}

void WaitingHeads::Update(const pollfd &polled) {
    if (!polled.revents) return;
    for (Head &h : heads_) {
        if (h.fd != polled.fd || h.whole || h.failed) continue;
        // An error marks the head failed, so MillisecondsToDeadline returns 0 and TakeExpired
        // hands it out at once.
        if (polled.revents & (POLLERR | POLLNVAL))
            h.failed = true;
        else if (polled.revents & (POLLRDHUP | POLLHUP))
            h.whole = true;  // the client sent all it will: the child answers that
        else
            Look(h);
        return;
    }
}

void WaitingHeads::Look(Head &head) {
    buffer_.resize(kHeadLimit);
    ssize_t n;
    // MSG_PEEK leaves the bytes queued for the child; each look rescans the head from its start.
    do n = recv(head.fd, buffer_.data(), buffer_.size(), MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) head.failed = true;
        return;
    }
    // Zero bytes means the client closed its side; the child answers that.
    if (n == 0 || ScanHead(std::string_view(buffer_.data(), static_cast<size_t>(n))) == HeadState::Whole) {
        head.whole = true;
        return;
    }
    head.seen = static_cast<size_t>(n);
    // Woken again only by the next byte.
    const int lowWater = static_cast<int>(head.seen) + 1;
    // With 40 bytes peeked, the low-water mark becomes 41; Release sets it back to 1.
    setsockopt(head.fd, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof(lowWater));
}

int WaitingHeads::MillisecondsToDeadline() const {
    const Clock::time_point now = Clock::now();
    long long least = -1;
    for (const Head &h : heads_) {
        if (h.whole) continue;
        // Whole heads set no deadline; with none waiting, -1 survives the one-hour cap and poll
        // waits without a limit.
        const long long ms =
            h.failed ? 0
                     : std::max<long long>(
                           0, std::chrono::ceil<std::chrono::milliseconds>(h.deadline - now).count());
        if (least < 0 || ms < least) least = ms;
    }
    return static_cast<int>(std::min<long long>(least, 60 * 60 * 1000));
}

std::vector<WaitingHeads::Head> WaitingHeads::TakeExpired() {
    std::vector<Head> expired;
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < heads_.size();) {
        // Whole heads stay held; only failed or overdue ones leave, in their order.
        if (!heads_[i].whole && (heads_[i].failed || heads_[i].deadline <= now))
            expired.push_back(Take(i));
        else
            ++i;
    }
    return expired;
}

bool WaitingHeads::CanHoldMore() const {
    // At kMaxHeld, there is room only while some head still waits, since TakeOldestIfFull can push
    // that one out.
    if (heads_.size() < kMaxHeld) return true;
    for (const Head &h : heads_)
        if (!h.whole) return true;
    return false;
}

bool WaitingHeads::TakeOldestIfFull(Head &out) {
    if (heads_.size() < kMaxHeld) return false;
    // Take keeps the order, so the first head not yet whole is the oldest.
    for (size_t i = 0; i < heads_.size(); ++i)
        if (!heads_[i].whole) {
            out = Take(i);
            return true;
        }
    return false;
}

std::vector<WaitingHeads::Head> WaitingHeads::TakeAll() {
    std::vector<Head> all;
    // The swap leaves the holder empty; the caller owns the descriptors.
    all.swap(heads_);
    return all;
}

void WaitingHeads::CloseAll() {
    for (const Head &h : heads_) close(h.fd);
    heads_.clear();
}

// Keeps the order: the oldest head stays first.
WaitingHeads::Head WaitingHeads::Take(size_t index) {
    Head head = heads_[index];
    heads_.erase(heads_.begin() + static_cast<std::ptrdiff_t>(index));
    return head;
}

void WaitingHeads::Release(int fd) {
    const int one = 1;
    // Without this, the mark set in Look could keep the child's reads waiting for more bytes.
    setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof(one));
}

}  // namespace Core

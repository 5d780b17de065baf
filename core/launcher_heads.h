// HTTP connections the launcher holds until their request head is whole,
// so that a client that sends its head slowly occupies no child.
//
// The launcher polls a held connection and peeks (MSG_PEEK) at what has
// arrived; nothing is read, so the child gets the request as the client
// sent it.  A head is whole at its blank line, at an empty first line, at
// kHeadLimit bytes (more than a child accepts: it answers 400) and when
// the client has closed its side (the child answers what arrived).  One
// whose deadline passes first is closed unanswered.  SO_RCVLOWAT is set
// past the bytes already seen, so that poll reports the connection again
// only when more have come; it is set back before the child gets it.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include "launcher_limits.h"
#include "listen_endpoints.h"

namespace Core {

// Where a request head stands after `data` has arrived.
enum class HeadState { Arriving, Whole };
HeadState ScanHead(std::string_view data);

class WaitingHeads {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kHeadLimit = 64 * 1024;
    // Held at once.  At the limit the oldest head still arriving makes
    // room; when every one is whole (their service is full), no more are
    // taken until a child takes one.
    static constexpr size_t kMaxHeld = 512;

    struct Head {
        int fd = -1;
        ListenService service{};
        ClientKey client{};
        Clock::time_point deadline;
        size_t seen = 0;      // bytes peeked so far
        bool whole = false;   // ready for a child
        bool failed = false;  // the connection broke
    };

    WaitingHeads() = default;
    ~WaitingHeads() { CloseAll(); }
    WaitingHeads(const WaitingHeads &) = delete;
    WaitingHeads &operator=(const WaitingHeads &) = delete;

    // Holds `fd` (now owned) until its head is whole or `seconds` passed,
    // and looks at once at what has arrived.
    void Add(int fd, ListenService service, const ClientKey &client, int seconds);
    // Appends the connections whose head is still arriving.
    void AppendPollFds(std::vector<pollfd> &fds) const;
    // Looks at a polled connection again.
    void Update(const pollfd &polled);
    // Milliseconds until the next deadline, -1 when none.
    int MillisecondsToDeadline() const;
    // The heads that were not whole in time, or whose connection failed,
    // taken out (descriptors still open).
    std::vector<Head> TakeExpired();
    // Room for one more: below kMaxHeld, or a head still arriving that
    // TakeOldestIfFull can drop.
    bool CanHoldMore() const;
    // The oldest head still arriving, taken out, when kMaxHeld are held;
    // false otherwise.
    bool TakeOldestIfFull(Head &out);
    // The first whole head of a service for which `canServe` is true,
    // taken out, with its descriptor ready for a child.
    template <typename CanServe>
    bool TakeWhole(CanServe canServe, Head &out) {
        for (size_t i = 0; i < heads_.size(); ++i)
            if (heads_[i].whole && canServe(heads_[i].service)) {
                out = Take(i);
                Release(out.fd);
                return true;
            }
        return false;
    }
    // Every head held, taken out (at a stop).
    std::vector<Head> TakeAll();
    // Closes every descriptor held, without telling anyone (in a child).
    void CloseAll();
    bool Empty() const { return heads_.empty(); }

private:
    void Look(Head &head);
    Head Take(size_t index);
    static void Release(int fd);

    std::vector<Head> heads_;
    std::vector<char> buffer_;
};

}  // namespace Core

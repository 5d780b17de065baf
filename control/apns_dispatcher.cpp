// APNSDispatcher: the loop that keeps the push service's connection and
// sends the waiting notifications.  See apns.h.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "control/apns.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/thread_connection.h"

namespace {

constexpr int kComponent = 32;
// Waits between connection attempts double from kFirstDelayMs up to kLongestDelayMs, 1 s, 2 s, 4 s
// and on to one hour, and go back to 1 s once any message is sent.
constexpr int kFirstDelayMs = 1000;
constexpr int kLongestDelayMs = 3600000;

template <typename... Args>
void Log(int severity, const char *format, Args... args) {
    Core::LogF(kComponent, severity, format, args...);
}

}  // namespace

APNSDispatcher::APNSDispatcher(Core::MySQL_DB *db, const std::string &host, int port,
                               const std::string &certificatePEM, const std::string &privateKeyPEM)
    : db_(db), connection_(db, host, port, certificatePEM, privateKeyPEM) {}

// Tokens are checked here so an invalid one never reaches the queue; the notify comes after the
// lock is released.
void APNSDispatcher::enqueue(const APNSMessage &message) {
    if (!IsValidDeviceToken(message.deviceToken)) {
        Log(2, "Dropping push notification for invalid device token <%s>", message.deviceToken.c_str());
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(message);
    }
    condition_.notify_one();
}

void APNSDispatcher::quit() {
    running_ = false;
    condition_.notify_all();
}

// Appends to the end of the queue without notifying, since it is called from the sending loop in
// run.
void APNSDispatcher::putBack(const APNSMessage &message) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(message);
}

// Waits at most 10 ms for a message, so the sending loop keeps checking the connection for errors
// and seeing quit while the queue is empty.
bool APNSDispatcher::takeMessage(APNSMessage &message) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (pending_.empty()) condition_.wait_for(lock, std::chrono::milliseconds(10));
    if (pending_.empty()) return false;
    message = pending_.front();
    pending_.pop_front();
    return true;
}

// History ids 5, 6, 7, 8 with 6 rejected: 5 and 6 are dropped and 7 and 8 go to the end of the
// queue. An identifier not in the history empties it and resends nothing.
void APNSDispatcher::reenqueueAfterError(unsigned int identifier) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Everything up to the rejected one went through (or is the one
        // rejected); what came after it goes out again.
        while (!history_.empty()) {
            const bool rejected = static_cast<unsigned int>(history_.front().identifier) == identifier;
            history_.pop_front();
            if (rejected) break;
        }
        for (APNSMessage &m : history_) pending_.push_back(std::move(m));
        history_.clear();
    }
    condition_.notify_one();
}

void APNSDispatcher::run() {
    // The thread's own connection for its log lines.
    std::unique_ptr<Core::ThreadConnection> scope;
    if (!db_) scope = std::make_unique<Core::ThreadConnection>();

    running_ = true;
    int delay = kFirstDelayMs;
    while (running_) {
        Log(8, "Connecting to APNS service");
        if (!connection_.connect()) {
            Log(1, "Failed to connect to APNS service");
        } else {
            while (connection_.connected() && running_) {
                APNSMessage message;
                // The message is taken before the error check, so one taken just as an error shows
                // up is put back, not lost.
                const bool taken = takeMessage(message);
                APNSError error;
                if (connection_.checkForErrors(error)) {
                    if (error.identifier != 0)
                        Log(1, "APNS service rejected push notification #%d with status %d, re-enqueueing and "
                               "re-connecting", error.identifier, error.status);
                    else
                        Log(1, "APNS connection error %d, re-connecting", error.status);
                    if (taken) putBack(message);
                    if (error.identifier != 0) reenqueueAfterError(static_cast<unsigned int>(error.identifier));
                    connection_.disconnect();
                    break;
                }
                if (!taken) continue;
                // An identifier is given only once, so a resent message keeps the number the
                // service's error reply refers to.
                if (message.identifier == 0) message.identifier = ++counter_;
                if (!connection_.sendMessage(message)) {
                    Log(8, "Failed to send push notification #%d to device <%s>, re-enqueueing and re-connecting",
                        message.identifier, message.deviceToken.c_str());
                    putBack(message);
                    connection_.disconnect();
                    break;
                }
                Log(8, "Sent push notification #%d to device <%s>: %s", message.identifier,
                    message.deviceToken.c_str(), message.payload.c_str());
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    history_.push_back(message);
                    // Only the last kHistory sent messages are kept for resending after a
                    // rejection.
                    if (history_.size() > kHistory) history_.pop_front();
                }
                delay = kFirstDelayMs;
            }
        }
        if (!running_) break;
        // Sleeps in 10 ms steps so quit ends the wait within about 10 ms.
        for (int waited = 0; waited < delay && running_; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        delay = std::min(2 * delay, kLongestDelayMs);
    }
    connection_.disconnect();
}

// Core::DatabaseOutage - how a long-lived thread rides out a database that
// went away.
//
// A thread that must not end because its database restarted (the queue
// daemon's main loop; later the control and push threads) runs its steps
// through Ride().  A step that fails with a database error is retried after
// the server answers again: RideOut() closes the connection and waits with
// a growing delay (1 s, doubled after every failed try, at most 30 s),
// testing the server after each wait.  The outage is logged once when it
// begins and once when it ends, however long it lasts; where the log table
// itself is gone, the lines go where Log sends what the table cannot take.
// A stop request ends the wait within 100 ms.
//
// Errors other than database errors are not the business of this class and
// propagate unchanged.
#pragma once

#include <chrono>
#include <functional>

#include "core/exception.h"

namespace Core {

class MySQL_DB;

// True for the errors of a database connection: title "MySQL", or the
// failure to initialise the client library.
bool IsDatabaseError(const Exception &error);

// True when the server takes a new connection on `connection`'s settings
// and answers a statement on it.  For a thread that must tell whether a
// failure around it came from an outage (the queue workers, whose delivery
// script connects to the same database): a connection made now fails like
// the script's did, where one kept open could still answer a server that
// is shutting down.  Never throws for a database error.
bool ServerAnswers(MySQL_DB &connection);

class DatabaseOutage {
public:
    static constexpr std::chrono::seconds kFirstDelay{1};
    static constexpr std::chrono::seconds kMaxDelay{30};

    // `connection` is the calling thread's; `component` the log component
    // of the thread's lines; `stopRequested` is polled while waiting.
    DatabaseOutage(MySQL_DB &connection, int component, std::function<bool()> stopRequested);

    // Runs `step` until it completes.  False when a stop was requested
    // while the database was away (the step did not complete).
    bool Ride(const std::function<void()> &step);

    // After `error` (a database error): logs the start of the outage if
    // this is its first failure, waits until the server answers, logs the
    // end and returns true; false when a stop was requested first.
    bool RideOut(const Exception &error);

    // True once after the server answered again following an outage, so
    // that the caller can first redo what the outage may have left undone.
    bool TakeRecovered();

private:
    // Sleeps `delay` in slices of 100 ms; false when a stop was requested.
    bool Sleep(std::chrono::milliseconds delay) const;

    MySQL_DB &connection_;
    const int component_;
    const std::function<bool()> stopRequested_;
    bool recovered_ = false;
};

}  // namespace Core

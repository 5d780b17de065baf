/*
 * Lets a thread keep working across a database outage. Ride runs a step and passes any database
 * error to RideOut, which closes the connection, sleeps with a doubling delay capped at kMaxDelay,
 * and probes with "SELECT 1" until the server answers. It then sets a recovered flag that
 * TakeRecovered reads and clears. Sleep polls the stop callback so a wait can end early. Errors
 * other than database errors propagate from every function here.
 */
#include "core/db_outage.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "core/mysql_db.h"
#include "core/utils.h"
#include "core/globals.h"

namespace Core {

bool IsDatabaseError(const Exception &error) {
    return error.Title() == "MySQL" || error.Detail() == "MySQL driver initialization failed";
}

bool ServerAnswers(MySQL_DB &connection) {
    // Closing first makes the probe open its connection anew, so a connection kept open cannot
    // answer for a server that is going away.
    connection.TempClose();
    try {
        ResultPtr(connection.Query("SELECT 1"));
        return true;
    } catch (const Exception &error) {
        if (!IsDatabaseError(error)) throw;
        connection.TempClose();
        return false;
    }
}

DatabaseOutage::DatabaseOutage(MySQL_DB &connection, int component, std::function<bool()> stopRequested)
    : connection_(connection), component_(component), stopRequested_(std::move(stopRequested)) {}

bool DatabaseOutage::Ride(const std::function<void()> &step) {
    for (;;) {
        try {
            step();
            return true;
        } catch (const Exception &error) {
            if (!IsDatabaseError(error)) throw;
            // After a successful wait the loop runs the whole step again from its start.
            if (!RideOut(error)) return false;
        }
    }
}

bool DatabaseOutage::Sleep(std::chrono::milliseconds delay) const {
    const auto slice = std::chrono::milliseconds(100);
    while (delay.count() > 0) {
        if (stopRequested_()) return false;
        const auto step = std::min(delay, slice);
        std::this_thread::sleep_for(step);
        delay -= step;
    }
    // Checked once more after the last slice, so a stop that arrives during it still yields false.
    return !stopRequested_();
}

bool DatabaseOutage::RideOut(const Exception &error) {
    const auto began = std::chrono::steady_clock::now();
    connection_.TempClose();
    connection_.Log(component_, 4,
                    utils->PrintF("Database unavailable (%s); waiting for it to come back", error.Text().c_str()));
    std::chrono::milliseconds delay = kFirstDelay;
    for (;;) {
        if (!Sleep(delay)) return false;
        try {
            ResultPtr(connection_.Query("SELECT 1"));
            break;
        } catch (const Exception &again) {
            if (!IsDatabaseError(again)) throw;
            connection_.TempClose();
        }
        // With kFirstDelay 1 s the waits are 1, 2, 4, 8 and 16 s, then 30 s for every later try,
        // because 32 is capped.
        delay = std::min<std::chrono::milliseconds>(delay * 2, kMaxDelay);
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    connection_.Log(component_, 1,
                    utils->PrintF("Database available again after %d second(s)", static_cast<int>(seconds)));
    recovered_ = true;
    return true;
}

// exchange returns the flag and clears it, so two calls after one recovery yield true, then false.
bool DatabaseOutage::TakeRecovered() { return std::exchange(recovered_, false); }

}  // namespace Core

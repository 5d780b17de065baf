// DeliveryJournal - what the queue daemon's workers are doing, kept in
// files so that it survives the daemon being killed.
//
// A worker writes "<queue_dir>/inflight/<8 hex digits>" when it starts an
// attempt and rewrites it when the delivery succeeded; the main thread
// removes it once the result is in the queue table.  At the next start the
// journal tells the entries left active apart: one that never started was
// only waiting in the pool (released without counting an attempt), one
// that started may have been interrupted (an attempt counted), and one that
// was delivered is finished as delivered instead of going out twice.
//
// A record names the entry's date and recipient as well as its ID, so a
// record left behind can never be taken for a later entry with the same
// (random) ID.  Records are small and written without sync: they guard
// against a killed daemon, not against a machine that loses its page cache.
// Failures to write a record are ignored (the entry then counts as not
// started, which delivers it again at once after a kill).
#pragma once

#include <string>

#include "queue/queue_records.h"

class DeliveryJournal {
public:
    enum class State { None, Started, Delivered };

    struct Record {
        State state = State::None;
        std::string deliveredTo;  // Delivered only
        std::string statusInfo;   // Delivered only
    };

    // Journal below `queueDir`; creates its folder when missing.
    explicit DeliveryJournal(std::string queueDir);

    void Started(const MSGQueueItem &item) const;
    void Delivered(const MSGQueueItem &item, const MSGQueueResult &result) const;
    void Forget(int id) const;
    // The record of `item`, State::None when there is none or it belongs
    // to another entry.
    Record Read(const MSGQueueItem &item) const;
    // Removes every record (after the start-up recovery).
    void Clear() const;

private:
    std::string PathOf(int id) const;
    void Write(const MSGQueueItem &item, const std::string &text) const;

    std::string dir_;
};

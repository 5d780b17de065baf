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
// (random) ID.  A record is written beside its final name and renamed over
// it, so it is never read half written.  The delivered record must survive
// a crash of the machine as well (the message must not go out twice): its
// file is synced before the rename and the folder after it.  The started
// record is not synced; losing it costs only the note that an attempt was
// under way.  Failures to write a record are ignored (the entry then
// counts as not started, which delivers it again at once after a kill).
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
    // Removes every record, also one a kill left half written (after the
    // start-up recovery).
    void Clear() const;

private:
    std::string PathOf(int id) const;
    // Writes the record of `item`; with `durable` it survives a crash.
    void Write(const MSGQueueItem &item, const std::string &text, bool durable) const;

    std::string dir_;
};

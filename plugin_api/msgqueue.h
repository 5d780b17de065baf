// Korvane::MSGQueue - the message queue as plugins see it.
//
// Binary contract with plugins: the virtual slots below (after the two
// destructor slots) are fixed and must never be reordered.
#pragma once

namespace Korvane {

class MSGQueue {
public:
    virtual ~MSGQueue();

    // Path of the queue file of entry `id`; valid until the next call in
    // the same thread.
    virtual const char *QueueFileName(int id) = 0;
};

}  // namespace Korvane

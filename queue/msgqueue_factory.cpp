// Construction of queue objects: the process-wide instance pointer, the
// "queue updated" flag, and the factory behind
// Core::Utils::CreateMSGQueueInstance, through which plugins and other
// subsystems obtain a queue object (the caller deletes it).  Nothing here can fail beyond allocation.
#include "queue/msgqueue.h"

MSGQueue *cMSGQueue_Instance = nullptr;
std::atomic<bool> bQueueUpdated{false};

MSGQueue::MSGQueue() {
    if (cMSGQueue_Instance == nullptr) cMSGQueue_Instance = this;
}

MSGQueue::~MSGQueue() {
    if (cMSGQueue_Instance == this) cMSGQueue_Instance = nullptr;
}

void MSGQueue::FileCloser::operator()(FILE *file) const {
    if (file) fclose(file);
}

Korvane::MSGQueue *NewMSGQueueInstance() { return new MSGQueue(); }

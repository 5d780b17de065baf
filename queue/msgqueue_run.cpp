// The --msgqueue run mode: one MSGQueue runs the daemon until stopped.
#include "queue/msgqueue.h"

namespace Core {

void RunMSGQueue() {
    MSGQueue queue;
    queue.Run();
}

}  // namespace Core

// The queue daemon's control thread: it owns the control listener for as
// long as it runs.  When the listener ends (a restart request, a socket
// failure, an exception) the daemon is asked to stop.
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/exception.h"
#include "queue/msgqueue.h"

namespace {

ControlListenerFactory &Factory() {
    static ControlListenerFactory factory;
    return factory;
}

}  // namespace

void MSGQueue::SetControlListenerFactory(ControlListenerFactory factory) { Factory() = std::move(factory); }

void MSGQueue::ControlThreadEntry(void *queue) { static_cast<MSGQueue *>(queue)->ControlThread(); }

void MSGQueue::ControlThread() {
    try {
        std::unique_ptr<QueueControlListener> control = Factory()(nullptr);
        {
            std::lock_guard<std::mutex> lock(controlMutex_);
            control_ = control.get();
            if (stop_) control->End();
        }
        struct Forget {
            MSGQueue &queue;
            ~Forget() {
                std::lock_guard<std::mutex> lock(queue.controlMutex_);
                queue.control_ = nullptr;
            }
        } forget{*this};
        control->Run();
    } catch (const Core::Exception &e) {
        e.Output(stdout);
        fflush(stdout);
    }
    stop_ = true;
}

void MSGQueue::StartControlThread() {
    if (!Factory()) return;
    try {
        controlThread_ = std::thread(&MSGQueue::ControlThreadEntry, this);
    } catch (const std::system_error &) {
        throw Core::Exception("MSGQueue", "Failed to create control thread.");
    }
}

void MSGQueue::StopControlThread() {
    {
        std::lock_guard<std::mutex> lock(controlMutex_);
        if (control_) control_->End();
    }
    if (controlThread_.joinable()) controlThread_.join();
}

unsigned MSGQueue::WorkerThreadCount() const { return pool_ ? pool_->threadCount() : 0; }

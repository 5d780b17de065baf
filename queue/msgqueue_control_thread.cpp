// The queue daemon's control thread and push dispatcher thread.
//
// The control thread owns the control listener for as long as it runs.
// When the listener ends (a restart request, a socket failure, an
// exception) the daemon is asked to stop.  The dispatcher is made before
// the control thread, which hands it push notifications; it stops after
// the control thread.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/config.h"
#include "core/exception.h"
#include "core/globals.h"
#include "core/log.h"
#include "queue/msgqueue.h"

namespace {

constexpr int kComponent = 32;

ControlListenerFactory &Factory() {
    static ControlListenerFactory factory;
    return factory;
}

PushDispatcherFactory &PushFactory() {
    static PushDispatcherFactory factory;
    return factory;
}

template <typename... Args>
void Log(int severity, const char *format, Args... args) {
    Core::LogF(kComponent, severity, format, args...);
}

std::string Setting(const char *key) {
    const char *value = cfg ? cfg->Get(key) : nullptr;
    return value ? value : "";
}

}  // namespace

void MSGQueue::SetControlListenerFactory(ControlListenerFactory factory) { Factory() = std::move(factory); }

void MSGQueue::ControlThreadEntry(void *queue) { static_cast<MSGQueue *>(queue)->ControlThread(); }

void MSGQueue::ControlThread() {
    try {
        // The listener is published under controlMutex_ so StopControlThread can reach it; a stop
        // that was already requested before publication ends it at once, because StopControlThread
        // may have found control_ null and will not call End again.
        std::unique_ptr<QueueControlListener> control = Factory()(dispatcher_.get());
        {
            std::lock_guard<std::mutex> lock(controlMutex_);
            control_ = control.get();
            if (stop_) control->End();
        }
        // Declared after `control`, so it is destroyed first: control_ is cleared before the
        // listener is freed, and StopControlThread never calls End on a freed object.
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
    // Reached after Run returns or after a Core::Exception, so the daemon's loop ends whenever the
    // control port does.
    stop_ = true;
}

void MSGQueue::StartControlThread() {
    // With no factory no thread starts; StopControlThread then finds control_ null and nothing to
    // join.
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
        // Ending under the mutex keeps ControlThread from clearing and freeing the listener during
        // the call.
        if (control_) control_->End();
    }
    if (controlThread_.joinable()) controlThread_.join();
}

unsigned MSGQueue::WorkerThreadCount() const { return pool_ ? pool_->threadCount() : 0; }

void MSGQueue::SetPushDispatcherFactory(PushDispatcherFactory factory) { PushFactory() = std::move(factory); }

void MSGQueue::APNSDispatcherEntry(void *queue) { static_cast<MSGQueue *>(queue)->APNSDispatcherThread(); }

void MSGQueue::APNSDispatcherThread() {
    try {
        // On a std::runtime_error the thread just ends; dispatcher_ stays set until
        // StopPushDispatcher resets it.
        dispatcher_->run();
    } catch (const std::runtime_error &) {
        // The dispatcher has logged what went wrong.
    }
}

void MSGQueue::StartPushDispatcher() {
    // On every failure dispatcher_ is left null, so the control thread, started after this, gets a
    // null dispatcher.
    if (Setting("apns_enable") != "1") return;
    try {
        if (!PushFactory()) throw Core::Exception("MSGQueue", "push notifications are not available in this build");
        // A missing or non-numeric apns_port gives port 0 through atoi.
        dispatcher_ = PushFactory()(Setting("apns_host"), atoi(Setting("apns_port").c_str()),
                                    Setting("apns_certificate"), Setting("apns_privatekey"));
        try {
            dispatcherThread_ = std::thread(&MSGQueue::APNSDispatcherEntry, this);
        } catch (const std::system_error &) {
            throw Core::Exception("MSGQueue", "Failed to create APNS dispatcher thread.");
        }
    } catch (const std::runtime_error &e) {
        // Also covers a failed thread start, whose exception is a Core::Exception: then
        // dispatcherThread_ was never started and is not joinable.
        dispatcher_.reset();
        Log(2, "Failed to initialize APNS dispatcher (1): %s", e.what());
    } catch (const Core::Exception &e) {
        dispatcher_.reset();
        Log(2, "Failed to initialize APNS dispatcher (2): %s", e.Detail().c_str());
    }
}

void MSGQueue::StopPushDispatcher() {
    if (!dispatcher_) return;
    // quit comes before the join and the reset, so run() returns before the object it uses is
    // destroyed.
    dispatcher_->quit();
    if (dispatcherThread_.joinable()) dispatcherThread_.join();
    dispatcher_.reset();
}

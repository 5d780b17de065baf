// Core::ThreadPool - the worker threads of the queue daemon.
//
// Permanent threads wait for jobs without limit; temporary threads, added
// one per addToQueue under load, wait at most the idle timeout, then put
// themselves on the finished list, from which shrink() joins them.  Waits
// always re-check the job list under the queue mutex, so a job added while
// a thread was between two looks is never left waiting for the next one.
//
// A thread counts as busy from the job it takes until it next waits for
// one; a thread that finishes a job and finds more waiting goes straight
// on and stays busy.  stop() lets running jobs finish, leaves waiting jobs
// to the owner (takeWaitingJobs) and joins every thread.  Exceptions from
// the job function are swallowed on the worker thread.
#include "queue/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <system_error>

#include "core/exception.h"
#include "core/thread_connection.h"

namespace Core {

namespace {

// SIGINT makes a blocking call of a running delivery return early, but
// only a process that handles it may receive it: with the default action
// it would end the whole process.
bool ProcessHandlesSigint() {
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) != 0) return false;
    if (current.sa_flags & SA_SIGINFO) return current.sa_sigaction != nullptr;
    return current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
}

}  // namespace

ThreadPool::QueueGuard::QueueGuard(const ThreadPool &pool) {
    if (!pool.heldByCaller()) lock_ = std::unique_lock<std::mutex>(pool.queueMutex_);
}

ThreadPool::ThreadPool(unsigned minimum, unsigned maximum, JobFunction jobFunction,
                       std::chrono::milliseconds idleTimeout, ThreadScope threadScope)
    : minimum_(minimum == 0 ? 1 : minimum),
      maximum_(std::max(minimum_, maximum)),
      jobFunction_(std::move(jobFunction)),
      idleTimeout_(idleTimeout),
      threadScope_(std::move(threadScope)) {}

ThreadPool::~ThreadPool() {
    stop();
    // Waiting jobs are the owner's; they are dropped here without a call.
}

bool ThreadPool::heldByCaller() const {
    return callerLockOwner_.load() == std::this_thread::get_id();
}

void ThreadPool::start() {
    {
        QueueGuard guard(*this);
        if (running_) return;
        running_ = true;
    }
    std::lock_guard<std::mutex> list(threadListMutex_);
    for (unsigned i = 0; i < minimum_; ++i)
        if (!addThreadLocked(false)) throw Exception("Failed to create worker thread");
}

bool ThreadPool::addThreadLocked(bool temporary) {
    auto worker = std::make_unique<Worker>();
    worker->info.pool = this;
    worker->info.temporary = temporary;
    worker->info.index = threadCount_;
    try {
        worker->thread = std::thread(&ThreadPool::threadEntry, &worker->info);
    } catch (const std::system_error &) {
        return false;
    }
    threads_.push_back(std::move(worker));
    ++threadCount_;
    return true;
}

void ThreadPool::grow() {
    std::lock_guard<std::mutex> list(threadListMutex_);
    if (threadCount_ >= maximum_) return;
    if (!addThreadLocked(true)) throw Exception("Failed to grow thread pool");
}

void ThreadPool::shrink() {
    std::vector<std::unique_ptr<Worker>> ended;
    {
        std::lock_guard<std::mutex> list(threadListMutex_);
        for (const ThreadInfo *info : finished_) {
            auto it = std::find_if(threads_.begin(), threads_.end(),
                                   [info](const auto &w) { return &w->info == info; });
            if (it == threads_.end()) continue;  // already taken by stop()
            ended.push_back(std::move(*it));
            threads_.erase(it);
            --threadCount_;
        }
        finished_.clear();
    }
    // Each of them has put itself on the finished list as its last step.
    for (auto &worker : ended) worker->thread.join();
}

void ThreadPool::stop() {
    unlockQueue();
    {
        std::lock_guard<std::mutex> queue(queueMutex_);
        running_ = false;
        jobCondition_.notify_all();
    }
    std::list<std::unique_ptr<Worker>> all;
    {
        std::lock_guard<std::mutex> list(threadListMutex_);
        all.swap(threads_);
    }
    const bool interrupt = ProcessHandlesSigint();
    for (auto &worker : all) {
        if (!worker->thread.joinable()) continue;
        if (interrupt) pthread_kill(worker->thread.native_handle(), SIGINT);
        worker->thread.join();
    }
    std::lock_guard<std::mutex> list(threadListMutex_);
    finished_.clear();  // pointed into `all`
    threadCount_ -= static_cast<unsigned>(all.size());
}

void ThreadPool::addToQueue(void *job) {
    QueueGuard guard(*this);
    jobs_.push_back(job);
    bool wantGrowth = false;
    if (running_) {
        const unsigned threads = threadCount();
        if (busyCount_ < threads)  // someone is idle: grow only for a backlog
            wantGrowth = threads < jobs_.size() && threads < maximum_;
        else
            wantGrowth = threads < maximum_;
    }
    jobCondition_.notify_one();
    if (wantGrowth) grow();
}

void ThreadPool::lockQueue() {
    if (heldByCaller()) return;
    callerLock_ = std::unique_lock<std::mutex>(queueMutex_);
    callerLockOwner_.store(std::this_thread::get_id());
}

void ThreadPool::unlockQueue() {
    if (!heldByCaller()) return;
    callerLockOwner_.store(std::thread::id());
    callerLock_.unlock();
}

unsigned ThreadPool::threadCount() const {
    std::lock_guard<std::mutex> list(threadListMutex_);
    return threadCount_;
}

unsigned ThreadPool::busyCount() const {
    QueueGuard guard(*this);
    return busyCount_;
}

size_t ThreadPool::waitingJobs() const {
    QueueGuard guard(*this);
    return jobs_.size();
}

std::vector<void *> ThreadPool::takeWaitingJobs() {
    QueueGuard guard(*this);
    std::vector<void *> taken(jobs_.begin(), jobs_.end());
    jobs_.clear();
    return taken;
}

bool ThreadPool::running() const {
    QueueGuard guard(*this);
    return running_;
}

void ThreadPool::clearBusy(ThreadInfo *info) {
    if (!info->busy) return;
    info->busy = false;
    --busyCount_;
}

void *ThreadPool::popJob(ThreadInfo *info, bool noWait) {
    std::unique_lock<std::mutex> queue(queueMutex_);
    if (!running_) return nullptr;
    if (!noWait) {
        clearBusy(info);
        auto ready = [this] { return !running_ || !jobs_.empty(); };
        if (info->temporary) {
            if (!jobCondition_.wait_for(queue, idleTimeout_, ready)) return nullptr;
        } else {
            jobCondition_.wait(queue, ready);
        }
        if (!running_) return nullptr;
    }
    if (jobs_.empty()) return nullptr;
    void *job = jobs_.front();
    jobs_.pop_front();
    if (!info->busy) {
        info->busy = true;
        ++busyCount_;
    }
    if (!jobs_.empty()) jobCondition_.notify_one();  // another idle thread continues
    return job;
}

void ThreadPool::threadEntry(void *arg) {
    auto *info = static_cast<ThreadInfo *>(arg);
    std::shared_ptr<void> scope = info->pool->threadScope_ ? info->pool->threadScope_() : nullptr;
    info->pool->threadMain(info);
}

void ThreadPool::runJob(void *job) {
    try {
        jobFunction_(job);
    } catch (...) {
        // The job function reports its own failures; the thread carries on.
    }
}

void ThreadPool::threadMain(ThreadInfo *info) {
    bool noWait = true;  // a new thread first looks without waiting
    for (;;) {
        void *job = popJob(info, noWait);
        if (job)
            runJob(job);
        else if (info->temporary)
            break;
        std::lock_guard<std::mutex> queue(queueMutex_);
        noWait = !jobs_.empty();
        if (!running_) break;
    }
    {
        std::lock_guard<std::mutex> queue(queueMutex_);
        clearBusy(info);
    }
    if (info->temporary) {
        std::lock_guard<std::mutex> list(threadListMutex_);
        finished_.push_back(info);
    }
}

}  // namespace Core

MSGQueue_ThreadPool::MSGQueue_ThreadPool(unsigned minimum, unsigned maximum, JobFunction jobFunction)
    : Core::ThreadPool(minimum, maximum, std::move(jobFunction), kDefaultIdleTimeout,
                       [] { return std::make_shared<Core::ThreadConnection>(); }) {}

// Core::ThreadPool - worker threads that take opaque jobs from one FIFO
// list and hand each to one job function; MSGQueue_ThreadPool is the queue
// daemon's pool.
//
// Entry points: start() creates the permanent threads; addToQueue() appends
// a job and grows the pool by one temporary thread when every thread is
// busy (or the waiting jobs outnumber the threads), up to the maximum;
// shrink() joins temporary threads that ended after the idle timeout;
// stop() wakes every thread, lets running jobs finish and joins all of
// them.  The controlling thread may hold the job list across several calls
// with lockQueue()/unlockQueue(); waitingJobs() and takeWaitingJobs() work
// with or without that lock.
//
// Ownership: jobs are opaque to the pool.  A job handed to the job function
// belongs to it; jobs still waiting when the pool stops stay in the list
// until the owner takes them back with takeWaitingJobs(); the destructor
// drops whatever is left without calling the job function.  The pool owns
// its threads and joins each one before it goes away.
//
// Failure handling: a thread that cannot be created raises Core::Exception
// ("Failed to create worker thread" in start, "Failed to grow thread pool"
// in grow).  Anything a job function throws is caught on the worker thread
// and dropped, so the job function does its own reporting; the thread goes
// on with the next job.
//
// Locks: the queue mutex guards the job list, the busy count and the
// running flag; the thread-list mutex guards the thread list, the thread
// count and the finished list.  When both are held, the queue mutex is
// taken first.  No lock is held while a job function runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Core {

class ThreadPool;

// One per worker thread; lives as long as the thread's handle in the pool.
struct ThreadInfo {
    ThreadPool *pool = nullptr;
    bool temporary = false;  // created by grow(); ends when idle too long
    bool busy = false;       // counted in the busy count (queue mutex)
    unsigned index = 0;      // threads in the list at creation; informational
};

class ThreadPool {
public:
    using JobFunction = std::function<void(void *)>;
    // Made at the start of each worker thread and destroyed when it ends
    // (the thread's database connection, for example); may be empty.
    using ThreadScope = std::function<std::shared_ptr<void>()>;
    static constexpr std::chrono::milliseconds kDefaultIdleTimeout{std::chrono::seconds(30)};

    // `minimum` permanent threads (0 counts as 1), at most
    // max(minimum, maximum) threads in all.  Temporary threads end after
    // `idleTimeout` without a job.  Creates no thread.
    ThreadPool(unsigned minimum, unsigned maximum, JobFunction jobFunction,
               std::chrono::milliseconds idleTimeout = kDefaultIdleTimeout, ThreadScope threadScope = {});
    // stop(), then drops the jobs still waiting.
    virtual ~ThreadPool();
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    // Sets running and creates the permanent threads; does nothing while
    // running.  Throws Core::Exception("Failed to create worker thread").
    void start();
    // Clears running, wakes every thread, signals each with SIGINT when the
    // process has a handler for it (so that blocking calls of a running job
    // return early), and joins all threads.  Jobs that have not started
    // stay in the list.  Releases a lockQueue() lock of the caller first.
    // Not to be called from a job.
    void stop();

    // Appends `job`; grows by at most one thread (see grow).  Takes the
    // queue mutex itself unless the calling thread holds it via lockQueue.
    // A grow failure propagates; the job stays queued.
    void addToQueue(void *job);
    // Hold the job list across several calls (controlling thread only).
    // unlockQueue() does nothing unless this thread called lockQueue().
    void lockQueue();
    void unlockQueue();

    // Adds one temporary thread if the thread count is below the maximum.
    // Throws Core::Exception("Failed to grow thread pool").
    void grow();
    // Joins the temporary threads that have ended and forgets them.
    void shrink();

    // Counters; each takes its lock (the queue mutex unless the caller
    // already holds it through lockQueue).
    unsigned threadCount() const;
    unsigned busyCount() const;
    size_t waitingJobs() const;
    // Empties the job list and returns its jobs in order (for the owner to
    // release after stop, or to cancel them).
    std::vector<void *> takeWaitingJobs();

    unsigned minimum() const { return minimum_; }
    unsigned maximum() const { return maximum_; }
    bool running() const;

protected:
    // The next job for `info`'s thread, or null.  With `noWait` it only
    // looks; otherwise it waits for a job (a temporary thread at most the
    // idle timeout).  Null also when the pool is not running.
    void *popJob(ThreadInfo *info, bool noWait);
    static void threadEntry(void *info);
    void threadMain(ThreadInfo *info);

private:
    struct Worker {
        ThreadInfo info;
        std::thread thread;
    };
    // Locks the queue mutex unless the calling thread holds it already
    // through lockQueue().
    class QueueGuard {
    public:
        explicit QueueGuard(const ThreadPool &pool);
        std::unique_lock<std::mutex> &lock() { return lock_; }

    private:
        std::unique_lock<std::mutex> lock_;
    };
    bool heldByCaller() const;
    // Creates one thread and adds it to the thread list (thread-list mutex
    // held); false when the thread cannot be created.
    bool addThreadLocked(bool temporary);
    void runJob(void *job);
    void clearBusy(ThreadInfo *info);  // queue mutex held

    const unsigned minimum_;
    const unsigned maximum_;
    const JobFunction jobFunction_;
    const std::chrono::milliseconds idleTimeout_;
    const ThreadScope threadScope_;

    // Queue mutex and what it guards.
    mutable std::mutex queueMutex_;
    std::condition_variable jobCondition_;
    std::deque<void *> jobs_;
    unsigned busyCount_ = 0;
    bool running_ = false;
    // The caller's hold on the queue mutex between lockQueue and unlockQueue.
    std::unique_lock<std::mutex> callerLock_;
    std::atomic<std::thread::id> callerLockOwner_{};

    // Thread-list mutex and what it guards.
    mutable std::mutex threadListMutex_;
    std::list<std::unique_ptr<Worker>> threads_;
    unsigned threadCount_ = 0;
    std::deque<const ThreadInfo *> finished_;  // ended temporary threads
};

}  // namespace Core

// The queue daemon's worker pool: every worker thread holds its own
// database connection (Core::ThreadConnection) for its whole life.
class MSGQueue_ThreadPool : public Core::ThreadPool {
public:
    MSGQueue_ThreadPool(unsigned minimum, unsigned maximum, JobFunction jobFunction);
};

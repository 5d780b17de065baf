// The worker pool: FIFO order, growth by the busy count up to the maximum,
// idle temporary threads ending and being joined by shrink, jobs that
// throw, and stop with running and waiting jobs.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/exception.h"
#include "queue/thread_pool.h"

using namespace std::chrono_literals;

namespace {

// Jobs that record themselves and, while the gate is closed, block.
class Recorder {
public:
    explicit Recorder(bool gateOpen = true) : open_(gateOpen) {}

    void Run(void *job) {
        std::unique_lock<std::mutex> lock(mutex_);
        order_.push_back(*static_cast<int *>(job));
        threads_.insert(std::this_thread::get_id());
        ++started_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        ++finished_;
        changed_.notify_all();
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until `n` jobs have started (or finished); false after 10 s.
    bool WaitStarted(size_t n) { return WaitFor([&] { return started_ >= n; }); }
    bool WaitFinished(size_t n) { return WaitFor([&] { return finished_ >= n; }); }
    size_t Started() {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }
    std::vector<int> Order() {
        std::lock_guard<std::mutex> lock(mutex_);
        return order_;
    }
    size_t DistinctThreads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_.size();
    }
    Core::ThreadPool::JobFunction Function() {
        return [this](void *job) { Run(job); };
    }
    // Opens the gate when it goes out of scope, so that a failed assertion
    // does not leave the pool's destructor waiting for blocked jobs.
    struct OpenAtExit {
        Recorder &recorder;
        ~OpenAtExit() { recorder.Open(); }
    };

private:
    bool WaitFor(const std::function<bool()> &done) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, done);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_;
    size_t started_ = 0, finished_ = 0;
    std::vector<int> order_;
    std::set<std::thread::id> threads_;
};

std::vector<int> Numbers(int n) {
    std::vector<int> v(n);
    for (int i = 0; i < n; ++i) v[i] = i;
    return v;
}

template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace

TEST(ThreadPool, OneThreadRunsEveryJobOnceInOrder) {
    Recorder rec;
    std::vector<int> jobs = Numbers(200);
    Core::ThreadPool pool(1, 1, rec.Function());
    pool.start();
    // Half added under the caller's lock (it also counts meanwhile), half one by one.
    pool.lockQueue();
    for (int i = 0; i < 100; ++i) pool.addToQueue(&jobs[i]);
    EXPECT_GE(pool.waitingJobs(), 1u);
    pool.unlockQueue();
    pool.unlockQueue();  // a second unlock is harmless
    for (int i = 100; i < 200; ++i) pool.addToQueue(&jobs[i]);

    ASSERT_TRUE(rec.WaitFinished(200));
    EXPECT_EQ(rec.Order(), jobs);
    EXPECT_EQ(rec.DistinctThreads(), 1u);
    EXPECT_EQ(pool.threadCount(), 1u);
    pool.stop();
    EXPECT_EQ(pool.threadCount(), 0u);
}

// With every job blocked, the pool grows to its bound and no further.
TEST(ThreadPool, GrowsUnderLoadUpToTheMaximumOnly) {
    struct {
        unsigned minimum, maximum, expected;
    } cases[] = {{1, 4, 4}, {0, 0, 1}, {0, 3, 3}, {3, 1, 3}, {2, 2, 2}};
    for (auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.minimum << "/" << c.maximum);
        Recorder rec(false);
        std::vector<int> jobs = Numbers(20);
        Core::ThreadPool pool(c.minimum, c.maximum, rec.Function());
        Recorder::OpenAtExit opener{rec};
        pool.start();
        for (int &job : jobs) {
            pool.addToQueue(&job);
            ASSERT_LE(pool.threadCount(), c.expected);
        }
        ASSERT_TRUE(rec.WaitStarted(c.expected));
        std::this_thread::sleep_for(100ms);  // room for a thread too many
        EXPECT_EQ(pool.threadCount(), c.expected);
        EXPECT_EQ(rec.Started(), c.expected);
        EXPECT_EQ(pool.busyCount(), c.expected);
        EXPECT_EQ(pool.waitingJobs(), jobs.size() - c.expected);

        rec.Open();
        ASSERT_TRUE(rec.WaitFinished(jobs.size()));
        std::vector<int> order = rec.Order();
        EXPECT_EQ(order.size(), jobs.size());
        EXPECT_EQ(std::set<int>(order.begin(), order.end()).size(), jobs.size());
    }
}

// Growth follows the busy count: an idle thread takes a new job without
// growth; with every thread busy, one job adds exactly one thread.
TEST(ThreadPool, GrowsOneThreadPerJobOnlyWhenAllAreBusy) {
    Recorder rec(false);
    std::vector<int> jobs = Numbers(5);
    Core::ThreadPool pool(2, 5, rec.Function());
    Recorder::OpenAtExit opener{rec};
    pool.start();
    const unsigned expectedThreads[] = {2, 2, 3, 4, 5};
    for (size_t i = 0; i < jobs.size(); ++i) {
        pool.addToQueue(&jobs[i]);
        EXPECT_EQ(pool.threadCount(), expectedThreads[i]) << "after job " << i;
        ASSERT_TRUE(rec.WaitStarted(i + 1));
        EXPECT_EQ(pool.busyCount(), i + 1);
    }
    rec.Open();
    ASSERT_TRUE(rec.WaitFinished(jobs.size()));
}

TEST(ThreadPool, IdleTemporaryThreadsEndAndShrinkJoinsThem) {
    Recorder rec(false);
    std::vector<int> jobs = Numbers(10);
    Core::ThreadPool pool(1, 3, rec.Function(), 1s);
    Recorder::OpenAtExit opener{rec};
    pool.start();
    for (int &job : jobs) pool.addToQueue(&job);
    ASSERT_TRUE(rec.WaitStarted(3));
    const auto opened = std::chrono::steady_clock::now();
    rec.Open();
    ASSERT_TRUE(rec.WaitFinished(jobs.size()));

    // Idle for less than the timeout: nothing to join yet. On a loaded
    // machine the jobs may take long enough that a thread has already
    // timed out, so the check only holds while well inside the timeout.
    pool.shrink();
    if (std::chrono::steady_clock::now() - opened < 500ms) EXPECT_EQ(pool.threadCount(), 3u);
    EXPECT_TRUE(Eventually(
        [&] {
            pool.shrink();
            return pool.threadCount() == 1;
        },
        10s));
    std::this_thread::sleep_for(1500ms);  // the permanent thread never times out
    pool.shrink();
    EXPECT_EQ(pool.threadCount(), 1u);
    EXPECT_EQ(pool.busyCount(), 0u);

    // The remaining thread still takes jobs.
    int last = 99;
    pool.addToQueue(&last);
    ASSERT_TRUE(rec.WaitFinished(jobs.size() + 1));
    EXPECT_EQ(rec.Order().back(), 99);
}

TEST(ThreadPool, ThrowingJobsDoNotEndTheThread) {
    Recorder rec;
    std::vector<int> jobs = Numbers(30);
    Core::ThreadPool pool(1, 1, [&](void *job) {
        int n = *static_cast<int *>(job);
        if (n % 3 == 1) throw std::runtime_error("job failed");
        if (n % 3 == 2) throw Core::Exception("MySQL", "gone away");
        rec.Run(job);
    });
    pool.start();
    for (int &job : jobs) pool.addToQueue(&job);
    ASSERT_TRUE(rec.WaitFinished(10));
    EXPECT_EQ(rec.Order(), (std::vector<int>{0, 3, 6, 9, 12, 15, 18, 21, 24, 27}));
    EXPECT_EQ(rec.DistinctThreads(), 1u);
    EXPECT_EQ(pool.threadCount(), 1u);
    EXPECT_TRUE(Eventually([&] { return pool.busyCount() == 0; }, 5s));
}

// stop returns after the running jobs have returned, joins every thread and
// leaves the jobs that never started to their owner, in order.
TEST(ThreadPool, StopFinishesRunningJobsAndLeavesWaitingOnes) {
    std::atomic<int> finished{0};
    std::vector<int *> jobs;
    for (int i = 0; i < 12; ++i) jobs.push_back(new int(i));
    {
        Core::ThreadPool pool(1, 3, [&](void *) {
            std::this_thread::sleep_for(300ms);
            ++finished;
        });
        pool.start();
        for (int *job : jobs) pool.addToQueue(job);
        ASSERT_TRUE(Eventually([&] { return pool.busyCount() == 3; }, 5s));
        pool.stop();
        EXPECT_EQ(finished.load(), 3);
        EXPECT_EQ(pool.threadCount(), 0u);
        EXPECT_FALSE(pool.running());

        std::vector<void *> left = pool.takeWaitingJobs();
        ASSERT_EQ(left.size(), 9u);
        for (size_t i = 0; i < left.size(); ++i) EXPECT_EQ(left[i], jobs[i + 3]);
        pool.stop();  // again: nothing left to do
    }
    for (int *job : jobs) delete job;

    // Jobs still queued when the pool is destroyed are dropped uncalled,
    // also when the owner still holds the queue lock.
    std::atomic<int> calls{0};
    int dummy[4] = {};
    {
        Core::ThreadPool pool(1, 1, [&](void *) {
            ++calls;
            std::this_thread::sleep_for(200ms);
        });
        pool.start();
        pool.lockQueue();
        for (int &d : dummy) pool.addToQueue(&d);
    }
    EXPECT_LE(calls.load(), 1);
}

namespace {
std::atomic<int> g_sigints{0};
void CountSigint(int) { ++g_sigints; }

char ThreadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : '?';
}
}  // namespace

// In the daemon a SIGINT handler is installed; stop then interrupts a job
// blocked in a system call instead of waiting for it to run out.
TEST(ThreadPool, StopInterruptsABlockedJobWhenSigintIsHandled) {
    struct sigaction handler {}, previous {};
    handler.sa_handler = CountSigint;
    sigemptyset(&handler.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &handler, &previous), 0);

    std::atomic<pid_t> worker{0};
    std::atomic<int> pollResult{1};
    Core::ThreadPool pool(1, 1, [&](void *) {
        worker = static_cast<pid_t>(syscall(SYS_gettid));
        pollResult = poll(nullptr, 0, 30000);
    });
    int job = 0;
    pool.start();
    pool.addToQueue(&job);
    ASSERT_TRUE(Eventually([&] { return worker != 0 && ThreadState(worker) == 'S'; }, 10s));
    auto before = std::chrono::steady_clock::now();
    pool.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_EQ(pollResult.load(), -1);  // EINTR
    EXPECT_GE(g_sigints.load(), 1);
    sigaction(SIGINT, &previous, nullptr);
}

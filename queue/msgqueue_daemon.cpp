// The queue daemon's main thread: start-up recovery, the wake-up on the
// state file (inotify), scans of due entries under the queue table lock,
// recording of results with retries and expiry, the greylist whitelist,
// the local-domain cache, and an orderly shutdown that loses no entry.
//
// Only this thread writes queue rows; workers hand back results through the
// result list.  Entries handed to workers are active=1 in the table, and
// the delivery journal (delivery_journal.h) tells which of them a worker
// had started or delivered, so that a daemon that dies meanwhile costs no
// message twice: the next start finishes what was delivered and releases
// the rest at once (msgqueue_recovery.cpp).
//
// The database may go away at any time: every pass of the loop runs through
// a DatabaseOutage, which waits for the server and then repeats the pass.
// Results that could not be written stay in pending_ and are recorded first
// when the server is back, before anything is scanned.
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "core/config.h"
#include "core/db_outage.h"
#include "core/globals.h"
#include "core/greylist_lock.h"
#include "core/ipaddress.h"
#include "core/log.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "queue/delivery_rules.h"
#include "queue/inbound_process.h"
#include "queue/msgqueue.h"
#include "queue/state_watch.h"
#include "queue/thread_pool.h"

using Core::ConfigInt;
using Core::ConfigOn;

namespace {

constexpr int kComponent = 32;
constexpr size_t kMaxWaitingJobs = 1000;

void Log(int severity, const char *format, ...) {
    va_list args;
    va_start(args, format);
    Core::LogV(kComponent, severity, nullptr, format, args);
    va_end(args);
}

time_t ModificationTime(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// Waits for a reason to go on: a stop request, a result, the deadline, or
// an event on the state file (true).
bool WaitForWork(const std::atomic<bool> &stop, const std::atomic<bool> &results, time_t deadline,
                 int watchFd) {
    while (!stop && !results && time(nullptr) < deadline) {
        if (watchFd < 0) {
            usleep(100000);
            continue;
        }
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(watchFd, &fds);
        timeval tv{0, 100000};
        int rc = select(watchFd + 1, &fds, nullptr, nullptr, &tv);
        if (rc != 0) return rc > 0;
    }
    return false;
}

}  // namespace

void MSGQueue_SignalHandler(int signal) {
    if (signal == SIGUSR1) return;
    if (cMSGQueue_Instance) cMSGQueue_Instance->RequestStop();
}

void MSGQueue::Run() {
    const std::string statePath = utils->GetQueueStateFilePath();
    const int interval = ConfigInt("queue_interval");
    stop_ = false;
    Core::g_logFallbackToStderr = true;

    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = MSGQueue_SignalHandler;
    // Interrupted reads and writes of a delivery resume: a stop request
    // must never cut a message short.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaction(sig, &sa, nullptr);

    Core::DatabaseOutage outage(*db, kComponent, [this] { return stop_.load(); });
    journal_ = std::make_unique<DeliveryJournal>(utils->GetQueueDir());
    const bool started = outage.Ride([this] {
        RefreshLocalDomains();
        rules_ = std::make_unique<DeliveryRules>(DeliveryRules::ReadFromDB(*db));
        RecoverEntries(true);
    });
    if (!started) return;

    inboundPool_ = std::make_unique<InboundProcessPool>();
    pool_ = std::make_unique<MSGQueue_ThreadPool>(static_cast<unsigned>(ConfigInt("queue_threads")),
                                                  static_cast<unsigned>(ConfigInt("queue_maxthreads")),
                                                  &MSGQueue::WorkProcessorEntry);
    // Whatever ends the loop, the workers are joined before anything they
    // use goes away.
    struct PoolStopper {
        MSGQueue_ThreadPool &pool;
        ~PoolStopper() { pool.stop(); }
    } stopper{*pool_};
    pool_->start();

    // The push dispatcher and the control port live as long as the loop;
    // when the control port ends, so does the daemon.  The control port,
    // which hands notifications to the dispatcher, stops first.
    StartPushDispatcher();
    struct DispatcherStopper {
        MSGQueue &queue;
        ~DispatcherStopper() { queue.StopPushDispatcher(); }
    } dispatcherStopper{*this};
    StartControlThread();
    struct ControlStopper {
        MSGQueue &queue;
        ~ControlStopper() { queue.StopControlThread(); }
    } controlStopper{*this};

    utils->Touch(statePath.c_str());
    StateWatch watch(statePath);
    bQueueUpdated = true;
    time_t lastDomainRefresh = time(nullptr);
    const bool closeWhenIdle = ConfigInt("queue_mysqlclose") == 1;
    time_t rememberedMtime = 0;

    while (!stop_) {
        if (!bQueueUpdated) {
            time_t deadline = time(nullptr) + (moreDue_ ? 1 : 10);
            bool readable = WaitForWork(stop_, resultsAvailable_, deadline, watch.fd());
            if (stop_) break;
            if (readable && watch.Drain()) rememberedMtime = 0;
        }
        const bool done = outage.Ride([&] {
            if (outage.TakeRecovered()) {
                // Back from an outage: first what was finished meanwhile,
                // then entries whose hand-out the server may have lost.
                NoteDatabaseAway();
                RecordPending();
                RecoverEntries(false);
                bQueueUpdated = true;
            }
            LoopStep(statePath, interval, closeWhenIdle, rememberedMtime, lastDomainRefresh, watch);
        });
        if (!done) break;
    }

    watch.Remove();
    pool_->stop();
    // Recorded now if the database lets us; otherwise the journal lets the
    // next start finish them.
    try {
        ProcessResults();
        ClearQueue();
    } catch (const Core::Exception &e) {
        if (!Core::IsDatabaseError(e)) throw;
        Log(4, "Stopping with %d result(s) not recorded (%s); the next start records them",
            static_cast<int>(pending_.size()), e.Text().c_str());
    }
}

void MSGQueue::LoopStep(const std::string &statePath, int interval, bool closeWhenIdle, time_t &rememberedMtime,
                        time_t &lastDomainRefresh, StateWatch &watch) {
    pool_->shrink();

    if (moreDue_ && pool_->waitingJobs() <= kMaxWaitingJobs - 2 * pool_->maximum()) {
        bQueueUpdated = true;
        moreDue_ = false;
    }

    bool scan = bQueueUpdated;
    if (!scan) {
        time_t mtime = ModificationTime(statePath);
        scan = mtime > rememberedMtime || rememberedMtime < time(nullptr) - interval;
    }
    if (scan) {
        watch.Remove();
        utils->Touch(statePath.c_str());
        watch.Add();
        rememberedMtime = ModificationTime(statePath);
        bQueueUpdated = false;
        ProcessQueue();
    }

    ProcessResults();
    sessionPool_.cleanUp();

    if (time(nullptr) - lastDomainRefresh > 60) {
        Log(8, "Refreshing cached list of local domains");
        RefreshLocalDomains();
        DropOrphanedHolds();
        lastDomainRefresh = time(nullptr);
    }
    if (!bQueueUpdated && closeWhenIdle) db->TempClose();
}

void MSGQueue::ProcessQueue() {
    Log(8, "ProcessQueue() started");

    if (Core::ResultPtr purge = db->Select("SELECT `id` FROM `vq60_krv_queue` WHERE `deleted`=1 AND `active`=0")) {
        while (char **row = purge->FetchRow()) {
            int id = row[0] ? atoi(row[0]) : 0;
            if (id <= 0) continue;
            RemoveEntry(id);
            Log(1, "Deleted queue message %x (was marked for deletion)", static_cast<unsigned>(id));
        }
    }

    std::vector<std::unique_ptr<MSGQueueItem>> items;
    std::vector<int> ids;
    {
        QueueTableLock lock(*db);
        size_t waiting = pool_->waitingJobs();
        size_t limit = waiting >= kMaxWaitingJobs ? 0 : kMaxWaitingJobs - waiting;
        Core::ResultPtr due = db->Select(
            "SELECT `id`,`type`,`date`,`size`,LOWER(`to_domain`),`from`,`to`,`attempts`,`last_attempt`,"
            "`last_status`,`last_status_code`,`last_diagnostic_code`,`smtp_user`,`velquist_user`,"
            "`deliverystatusid` FROM `vq60_krv_queue` WHERE `deleted`=0 AND `active`=0 AND "
            "`last_attempt`<%l-`attempts`*%d ORDER BY `attempts` ASC,`last_attempt` ASC,`id` ASC LIMIT %u",
            static_cast<int64_t>(time(nullptr)), ConfigInt("queue_retry"), static_cast<uint64_t>(limit + 1));
        moreDue_ = due && due->NumRows() > limit;
        while (char **row = due ? due->FetchRow() : nullptr) {
            if (items.size() >= limit) break;
            auto text = [&](int i) { return std::string(row[i] ? row[i] : ""); };
            auto number = [&](int i) { return row[i] ? static_cast<int>(strtol(row[i], nullptr, 10)) : 0; };
            auto item = std::make_unique<MSGQueueItem>();
            item->id = number(0);
            item->type = number(1);
            item->date = number(2);
            item->size = number(3);
            item->to_domain = text(4);
            item->from = text(5);
            item->to = text(6);
            item->attempts = number(7);
            item->last_attempt = number(8);
            item->last_status = number(9);
            item->last_status_code = text(10);
            item->last_diagnostic_code = text(11);
            item->smtp_user = number(12);
            item->velquist_user = number(13);
            item->deliverystatusid = number(14);
            ids.push_back(item->id);
            items.push_back(std::move(item));
        }
        if (!items.empty()) {
            // Marked active before any worker can report on them; a failure
            // here hands out nothing.
            db->Query("UPDATE `vq60_krv_queue` SET `active`=1 WHERE `id` IN (%s)", JoinQueueIDs(ids).c_str());
            claimed_.insert(ids.begin(), ids.end());
            struct PoolLock {
                MSGQueue_ThreadPool &pool;
                explicit PoolLock(MSGQueue_ThreadPool &p) : pool(p) { pool.lockQueue(); }
                ~PoolLock() { pool.unlockQueue(); }
            } poolLock(*pool_);
            // A failed grow leaves its own job queued; the pool never gets
            // the rest, whose rows are made ready again at the next start.
            for (auto &item : items) pool_->addToQueue(item.release());
        }
    }
    Log(8, "ProcessQueue() finished");
}

void MSGQueue::ProcessResults() {
    {
        std::lock_guard<std::mutex> lock(resultMutex_);
        for (MSGQueueResult *result : results_) pending_.emplace_back(result);
        results_.clear();
        resultsAvailable_ = false;
    }
    {
        std::lock_guard<std::mutex> lock(greylistMutex_);
        pendingGreylist_.insert(pendingGreylist_.end(), greylist_.begin(), greylist_.end());
        greylist_.clear();
    }
    RecordPending();
}

void MSGQueue::RecordPending() {
    while (!pending_.empty()) {
        MSGQueueResult *result = pending_.front().get();
        ProcessResult(result);
        claimed_.erase(result->item->id);
        if (journal_) journal_->Forget(result->item->id);
        delete result->item;
        pending_.pop_front();
    }

    while (!pendingGreylist_.empty()) {
        std::string form = Core::IPAddress(pendingGreylist_.front()).dbString();
        Core::GreylistLock lock(*db, form, "");
        Core::ResultPtr res = db->Select(
            "SELECT `id` FROM `vq60_krv_greylist` WHERE `ip`='%s' AND `ip6`=''", form.c_str());
        std::string last;
        while (char **row = res ? res->FetchRow() : nullptr)
            if (row[0]) last = row[0];
        if (!last.empty())
            db->Query("UPDATE `vq60_krv_greylist` SET `time`=UNIX_TIMESTAMP(),`confirmed`=1 WHERE `id`='%d'",
                      atoi(last.c_str()));
        else
            db->Query("INSERT INTO `vq60_krv_greylist`(`ip`,`ip6`,`time`,`confirmed`) "
                      "VALUES('%s','',UNIX_TIMESTAMP(),1)",
                      form.c_str());
        pendingGreylist_.pop_front();
    }
}

void MSGQueue::RemoveEntry(int id) {
    db->Query("DELETE FROM `vq60_krv_queue` WHERE `id`='%d'", id);
    unlink(QueueFileNameStr(id).c_str());
}

void MSGQueue::LogDropped(const MSGQueueItem &item, const MSGQueueResult &result, const char *why) {
    Log(4, "Queue message %x %s and was removed without a bounce: sender <%s>, recipient <%s>, last status: %s",
        static_cast<unsigned>(item.id), why, item.from.c_str(), item.to.c_str(), result.status_info.c_str());
}

// Written so that it can run again for the same result after a database
// failure part of the way through: every statement sets absolute values.
void MSGQueue::ProcessResult(MSGQueueResult *result) {
    MSGQueueItem &item = *result->item;
    Log(8, "Processed queue item %d, status = %d", item.id, result->status);
    item.last_status = result->status;
    const unsigned hex = static_cast<unsigned>(item.id);
    if (FailedInOutage(*result)) {
        RecordOutageFailure(*result);
        return;
    }

    if (result->status == 0) {
        RemoveEntry(item.id);
        SetMailDeliveryStatus(item.deliverystatusid, MDSTATUS_DELIVERED, result->delivered_to.c_str());
        Log(1, "Queue message %x (%d; type: %d) processed successfuly: %s", hex, item.id, item.type,
            result->status_info.c_str());
    } else if (result->status == 3) {
        // The report names the attempt that just failed.
        item.last_attempt = static_cast<int>(time(nullptr));
        bool bounced = item.from.size() > 3 && BounceMessage(&item, result);
        RemoveEntry(item.id);
        SetMailDeliveryStatus(item.deliverystatusid, MDSTATUS_FAILED, nullptr);
        Log(1, "Fatal error while processing queue message %x (%d; type: %d; status: %d): %s; %s", hex, item.id,
            item.type, result->status, result->status_info.c_str(), bounced ? "bounced" : "deleted");
        if (!bounced) LogDropped(item, *result, "failed permanently");
    } else {
        const int attempts = item.attempts + 1;
        const int now = static_cast<int>(time(nullptr));
        const int lifetime = ConfigInt("queue_lifetime");
        // A message whose end of data went unanswered may have arrived: it
        // is tried again before it is reported as undelivered.
        const bool tryAgainFirst =
            NoReplyToEndOfData(result->diagnostic_code) && !NoReplyToEndOfData(item.last_diagnostic_code);
        if (static_cast<long>(item.date) + lifetime < static_cast<long>(now) && !tryAgainFirst) {
            item.last_attempt = now;
            bool bounced = item.from.size() > 3 && BounceMessage(&item, result);
            RemoveEntry(item.id);
            SetMailDeliveryStatus(item.deliverystatusid, MDSTATUS_FAILED, nullptr);
            Log(1, "Queue message %x (%d; type: %d; status: %d; %s) not processed after >= %d day(s) and %d "
                   "attempt(s); %s",
                hex, item.id, item.type, result->status, result->status_info.c_str(), lifetime / 86400, attempts,
                bounced ? "bounced" : "deleted");
            if (!bounced) LogDropped(item, *result, "expired");
        } else {
            db->Query("UPDATE `vq60_krv_queue` SET `active`=0,`attempts`='%d',`last_attempt`='%d',`last_status`='%d',"
                      "`last_status_info`='%q',`last_status_code`='%q',`last_diagnostic_code`='%q' WHERE `id`='%d'",
                      attempts, now, result->status, result->status_info.c_str(), result->status_code.c_str(),
                      result->diagnostic_code.c_str(), item.id);
            SetMailDeliveryStatus(item.deliverystatusid, MDSTATUS_DEFERRED, nullptr);
            Log(1, "(Temporarily) failed to deliver queue message %x (%d; type: %d; status: %d; %s); trying again later",
                hex, item.id, item.type, result->status, result->status_info.c_str());
        }
        item.attempts = attempts;
        item.last_attempt = now;
    }

    if (result->abuse_type > 0) {
        int user = item.velquist_user > 0 ? item.velquist_user : item.smtp_user > 0 ? item.smtp_user : 0;
        if (user > 0) utils->AddAbusePoint(user, result->abuse_type, "%s", result->abuse_text.c_str());
        result->abuse_type = 0;  // recorded once, also when a later statement fails
    }
}

void MSGQueue::ClearQueue() {
    if (!pool_) return;
    std::vector<void *> jobs = pool_->takeWaitingJobs();
    if (jobs.empty()) return;
    std::vector<int> ids;
    for (void *job : jobs) {
        std::unique_ptr<MSGQueueItem> item(static_cast<MSGQueueItem *>(job));
        ids.push_back(item->id);
        claimed_.erase(item->id);
    }
    db->Query("UPDATE `vq60_krv_queue` SET `active`=0 WHERE `id` IN (%s)", JoinQueueIDs(ids).c_str());
}

void MSGQueue::RefreshLocalDomains() {
    std::set<std::string> fresh;
    utils->GetLocalDomains(fresh);
    std::lock_guard<std::mutex> lock(domainMutex_);
    localDomains_.swap(fresh);
}

bool MSGQueue::IsLocalDomain(const std::string &domain) {
    std::lock_guard<std::mutex> lock(domainMutex_);
    return localDomains_.count(domain) > 0;
}

void MSGQueue::AddToGreylist(unsigned int ipv4) {
    std::lock_guard<std::mutex> lock(greylistMutex_);
    greylist_.push_back(ipv4);
}

// The queue daemon's main thread: start-up recovery, the wake-up on the
// state file (inotify), scans of due entries under the queue table lock,
// recording of results with retries and expiry, the greylist whitelist,
// the local-domain cache, and an orderly shutdown that loses no entry.
//
// Only this thread writes queue rows; workers hand back results through the
// result list.  Entries handed to workers are active=1 in the table: a
// daemon that dies meanwhile leaves them active, and the next start makes
// them ready again, so nothing is lost.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "core/config.h"
#include "core/globals.h"
#include "core/ipaddress.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "queue/delivery_rules.h"
#include "queue/inbound_process.h"
#include "queue/msgqueue.h"
#include "queue/thread_pool.h"

using Core::ConfigInt;
using Core::ConfigOn;

namespace {

constexpr int kComponent = 32;
constexpr size_t kMaxWaitingJobs = 1000;

void Log(int severity, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Log(int severity, const char *format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    db->Log(kComponent, severity, utils->PrintF("%s", text));
}

std::string JoinIds(const std::vector<int> &ids) {
    std::string list;
    for (int id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
    return list;
}

time_t ModificationTime(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// The inotify watch on the state file; the daemon drops it around its own
// touch so that it does not wake itself.
class StateWatch {
public:
    explicit StateWatch(const std::string &path) : path_(path), fd_(inotify_init1(IN_CLOEXEC)) { Add(); }
    ~StateWatch() {
        if (fd_ >= 0) close(fd_);
    }
    StateWatch(const StateWatch &) = delete;
    StateWatch &operator=(const StateWatch &) = delete;
    int fd() const { return fd_; }
    void Add() {
        if (fd_ >= 0) wd_ = inotify_add_watch(fd_, path_.c_str(), IN_ATTRIB);
    }
    void Remove() {
        if (fd_ >= 0 && wd_ >= 0) inotify_rm_watch(fd_, wd_);
        wd_ = -1;
    }
    // Reads pending events; true when one of them is IN_ATTRIB.
    bool Drain() {
        bool attrib = false;
        alignas(inotify_event) char buffer[32768];
        for (;;) {
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(fd_, &fds);
            timeval tv{0, 0};
            if (select(fd_ + 1, &fds, nullptr, nullptr, &tv) <= 0) break;
            ssize_t n = read(fd_, buffer, sizeof(buffer));
            if (n <= 0) break;
            for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                auto *ev = reinterpret_cast<inotify_event *>(buffer + off);
                if (ev->mask & IN_ATTRIB) attrib = true;
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
        return attrib;
    }

private:
    std::string path_;
    int fd_;
    int wd_ = -1;
};

}  // namespace

void MSGQueue_SignalHandler(int signal) {
    if (signal == SIGUSR1) return;
    if (cMSGQueue_Instance) cMSGQueue_Instance->RequestStop();
}

void MSGQueue::Run() {
    const std::string statePath = utils->GetQueueStateFilePath();
    const int interval = ConfigInt("queue_interval");
    stop_ = false;

    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = MSGQueue_SignalHandler;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaction(sig, &sa, nullptr);

    RefreshLocalDomains();
    rules_ = std::make_unique<DeliveryRules>(DeliveryRules::ReadFromDB(*db));

    db->Query("UPDATE `vq60_krv_queue` SET `active`=0,`attempts`=`attempts`+1,`last_attempt`=UNIX_TIMESTAMP(),"
              "`last_status`=1,`last_status_info`='Deferred after unexpected termination.',"
              "`last_status_code`='4.0.0',`last_diagnostic_code`='' WHERE `active`=1");

    if (ConfigInt("apns_enable") == 1)
        Log(2, "Failed to initialize APNS dispatcher (2): %s",
            "push notifications are not available in this build");

    inboundPool_ = std::make_unique<InboundProcessPool>();
    pool_ = std::make_unique<MSGQueue_ThreadPool>(static_cast<unsigned>(ConfigInt("queue_threads")),
                                                  static_cast<unsigned>(ConfigInt("queue_maxthreads")),
                                                  &MSGQueue::WorkProcessorEntry);
    pool_->start();

    utils->Touch(statePath.c_str());
    StateWatch watch(statePath);
    bQueueUpdated = true;
    time_t lastDomainRefresh = time(nullptr);
    const bool closeWhenIdle = ConfigInt("queue_mysqlclose") == 1;
    time_t rememberedMtime = 0;

    while (!stop_) {
        if (!bQueueUpdated) {
            time_t deadline = time(nullptr) + (moreDue_ ? 1 : 10);
            bool readable = false;
            while (!stop_ && !resultsAvailable_ && time(nullptr) < deadline) {
                fd_set fds;
                FD_ZERO(&fds);
                FD_SET(watch.fd(), &fds);
                timeval tv{0, 100000};
                int rc = select(watch.fd() + 1, &fds, nullptr, nullptr, &tv);
                if (rc != 0) {
                    readable = rc > 0;
                    break;
                }
            }
            if (stop_) break;
            if (readable && watch.Drain()) rememberedMtime = 0;
        }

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

        if (time(nullptr) - lastDomainRefresh > 60) {
            Log(8, "Refreshing cached list of local domains");
            RefreshLocalDomains();
            lastDomainRefresh = time(nullptr);
        }
        if (!bQueueUpdated && closeWhenIdle) db->TempClose();
    }

    watch.Remove();
    pool_->stop();
    ProcessResults();
    ClearQueue();
    pool_.reset();
    inboundPool_.reset();
    rules_.reset();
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

    std::vector<MSGQueueItem *> items;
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
            auto *item = new MSGQueueItem;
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
            items.push_back(item);
            ids.push_back(item->id);
        }
        if (!items.empty()) {
            // Marked active before any worker can report on them.
            db->Query("UPDATE `vq60_krv_queue` SET `active`=1 WHERE `id` IN (%s)", JoinIds(ids).c_str());
            struct PoolLock {
                MSGQueue_ThreadPool &pool;
                explicit PoolLock(MSGQueue_ThreadPool &p) : pool(p) { pool.lockQueue(); }
                ~PoolLock() { pool.unlockQueue(); }
            } poolLock(*pool_);
            size_t added = 0;
            try {
                for (; added < items.size(); ++added) pool_->addToQueue(items[added]);
            } catch (...) {
                // A failed grow leaves its own job queued; the pool never got
                // the rest, whose rows are made ready again at the next start.
                for (size_t i = added + 1; i < items.size(); ++i) delete items[i];
                throw;
            }
        }
    }
    Log(8, "ProcessQueue() finished");
}

void MSGQueue::ProcessResults() {
    std::deque<MSGQueueResult *> done;
    {
        std::lock_guard<std::mutex> lock(resultMutex_);
        done.swap(results_);
        resultsAvailable_ = false;
    }
    for (MSGQueueResult *result : done) {
        std::unique_ptr<MSGQueueItem> item(result->item);
        std::unique_ptr<MSGQueueResult> owned(result);
        ProcessResult(result);
    }

    std::deque<uint32_t> addresses;
    {
        std::lock_guard<std::mutex> lock(greylistMutex_);
        addresses.swap(greylist_);
    }
    for (uint32_t ipv4 : addresses) {
        std::string form = Core::IPAddress(ipv4).dbString();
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
    }
}

void MSGQueue::RemoveEntry(int id) {
    db->Query("DELETE FROM `vq60_krv_queue` WHERE `id`='%d'", id);
    unlink(QueueFileNameStr(id).c_str());
}

bool MSGQueue::Bounce(const MSGQueueItem &item, const MSGQueueResult &result) {
    (void)result;
    Log(2, "Cannot bounce queue message %x to %s: bounces are not available in this build",
        static_cast<unsigned>(item.id), item.from.c_str());
    return false;
}

void MSGQueue::ProcessResult(MSGQueueResult *result) {
    MSGQueueItem &item = *result->item;
    Log(8, "Processed queue item %d, status = %d", item.id, result->status);
    item.last_status = result->status;
    const unsigned hex = static_cast<unsigned>(item.id);

    if (result->status == 0) {
        RemoveEntry(item.id);
        SetMailDeliveryStatus(item.deliverystatusid, MDSTATUS_DELIVERED, result->delivered_to.c_str());
        Log(1, "Queue message %x (%d; type: %d) processed successfuly: %s", hex, item.id, item.type,
            result->status_info.c_str());
    } else if (result->status == 3) {
        bool bounced = item.from.size() > 3 && Bounce(item, *result);
        RemoveEntry(item.id);
        SetMailDeliveryStatus(item.deliverystatusid, MDSTATUS_FAILED, nullptr);
        Log(1, "Fatal error while processing queue message %x (%d; type: %d; status: %d): %s; %s", hex, item.id,
            item.type, result->status, result->status_info.c_str(), bounced ? "bounced" : "deleted");
    } else {
        ++item.attempts;
        item.last_attempt = static_cast<int>(time(nullptr));
        const int lifetime = ConfigInt("queue_lifetime");
        if (static_cast<long>(item.date) + lifetime < static_cast<long>(time(nullptr))) {
            bool bounced = item.from.size() > 3 && Bounce(item, *result);
            RemoveEntry(item.id);
            SetMailDeliveryStatus(item.deliverystatusid, MDSTATUS_FAILED, nullptr);
            Log(1, "Queue message %x (%d; type: %d; status: %d; %s) not processed after >= %d day(s) and %d "
                   "attempt(s); %s",
                hex, item.id, item.type, result->status, result->status_info.c_str(), lifetime / 86400,
                item.attempts, bounced ? "bounced" : "deleted");
        } else {
            db->Query("UPDATE `vq60_krv_queue` SET `active`=0,`attempts`='%d',`last_attempt`='%d',`last_status`='%d',"
                      "`last_status_info`='%q',`last_status_code`='%q',`last_diagnostic_code`='%q' WHERE `id`='%d'",
                      item.attempts, item.last_attempt, result->status, result->status_info.c_str(),
                      result->status_code.c_str(), result->diagnostic_code.c_str(), item.id);
            SetMailDeliveryStatus(item.deliverystatusid, MDSTATUS_DEFERRED, nullptr);
            Log(1, "(Temporarily) failed to deliver queue message %x (%d; type: %d; status: %d; %s); trying again later",
                hex, item.id, item.type, result->status, result->status_info.c_str());
        }
    }

    if (result->abuse_type > 0) {
        int user = item.velquist_user > 0 ? item.velquist_user : item.smtp_user > 0 ? item.smtp_user : 0;
        if (user > 0) utils->AddAbusePoint(user, result->abuse_type, "%s", result->abuse_text.c_str());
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
    }
    db->Query("UPDATE `vq60_krv_queue` SET `active`=0 WHERE `id` IN (%s)", JoinIds(ids).c_str());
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

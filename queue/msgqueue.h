// MSGQueue - the message queue: its store on disk and in vq60_krv_queue,
// and (later in this class) the queue daemon that delivers from it.
//
// Entry points of the store, usable in any process: EnqueueMessage writes
// one entry (a row plus the queue file <queue_dir>/<last hex digit>/<8 hex
// digits>), ReleaseMessages hands held entries to the daemon, DeleteMessages
// removes entries, QueueFileName/QueueFileNameStr name the files, and
// SetMailDeliveryStatus follows a message in the webmail's status table.
// Plugins reach the class through Core::Utils::CreateMSGQueueInstance and
// see only QueueFileName.
//
// An entry is complete or absent: its row is inserted held (active=1), the
// file is written under a temporary name, synced and renamed into place,
// and only then is the row updated; every failure on the way removes what
// was made and yields queue ID 0.  All statements go through the global
// connection `db`; the queue table lock is always taken through
// QueueTableLock, which releases it on every path.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plugin_api/msgqueue.h"
#include "queue/delivery_journal.h"
#include "queue/delivery_rules.h"
#include "queue/inbound_process.h"
#include "queue/queue_records.h"
#include "queue/smtp_session.h"
#include "queue/thread_pool.h"

namespace Core {
class MySQL_DB;
}
class StateWatch;

// The control port's listener as the daemon sees it.  The control layer
// provides it through MSGQueue::SetControlListenerFactory; a program that
// sets no factory runs its daemon without a control port.
class QueueControlListener {
public:
    virtual ~QueueControlListener() = default;
    // Serves the port until End() or a failure; throws Core::Exception.
    virtual void Run() = 0;
    // Makes Run return within a second; callable from any thread.
    virtual void End() = 0;
};
// The push notification dispatcher as the daemon sees it: run() on a
// thread of its own until quit().
class QueuePushDispatcher {
public:
    virtual ~QueuePushDispatcher() = default;
    virtual void run() = 0;
    virtual void quit() = 0;
};
using ControlListenerFactory = std::function<std::unique_ptr<QueueControlListener>(QueuePushDispatcher *)>;
// host, port, certificate PEM, private key PEM; throws std::runtime_error.
using PushDispatcherFactory = std::function<std::unique_ptr<QueuePushDispatcher>(
    const std::string &, int, const std::string &, const std::string &)>;

class MSGQueue : public Korvane::MSGQueue {
public:
    // The first queue object of the process becomes cMSGQueue_Instance.
    MSGQueue();
    ~MSGQueue() override;
    MSGQueue(const MSGQueue &) = delete;
    MSGQueue &operator=(const MSGQueue &) = delete;

    // --- Korvane::MSGQueue (fixed slot order) ----------------------------
    // The queue file of `id`; the text stays valid until the next call in
    // the same thread.  Throws Core::Exception("ID to hex conversion
    // failed") when the ID does not give eight hex digits.
    const char *QueueFileName(int id) override;

    // =====================================================================
    // Queue store and enqueueing (SMTP processes, bounces in the daemon)
    // =====================================================================

    // Writes one queue entry and returns its queue ID, or 0 on any failure
    // (logged; nothing of the entry is left behind).  `headers` are written
    // first, in order, after the trace headers added here when
    // `addTraceHeaders` is set (Message-ID and Date only together with it).
    // `heloName`, `peerAddress` and `peerHostName` may be null ("unknown").
    // With `release` false the entry stays held until ReleaseMessages or
    // DeleteMessages.  Envelope addresses holding CR, LF or NUL are refused.
    int EnqueueMessage(const std::vector<std::pair<std::string, std::string>> &headers,
                       const std::string &body, int type, const std::string &from,
                       const std::string &to, int smtpUser, bool addTraceHeaders,
                       bool addMessageID, bool addDate, const char *heloName,
                       const char *peerAddress, const char *peerHostName, int velquistUser,
                       bool release, bool tls, int deliveryStatusID);

    // Sets active=0 for all `ids` in one statement, then touches the state
    // file.  An empty list does nothing.
    void ReleaseMessages(const std::vector<int> &ids);
    // Removes the queue file of each ID, then all rows in one statement.
    // An empty list does nothing.
    void DeleteMessages(const std::vector<int> &ids);

    std::string QueueFileNameStr(int id);

    // An ID (> 0) that no row of vq60_krv_queue uses.  The caller holds the
    // queue table lock until its row with that ID is inserted.
    int GenerateRandomQueueID();

    // Updates vq60_maildeliverystatus row `deliveryStatusID` (status,
    // updated, and delivered_to when not null); does nothing unless the ID
    // is positive and enable_mdstatus is "1".
    void SetMailDeliveryStatus(int deliveryStatusID, eMDStatus status, const char *deliveredTo);

private:
    struct FileCloser {
        void operator()(FILE *file) const;
    };
    using TempFile = std::unique_ptr<FILE, FileCloser>;

    // Inserts the held row (random or auto-increment ID); returns the ID.
    // Throws Core::Exception on database errors, with the lock released.
    int InsertQueueRow(int type, const std::string &from, const std::string &to, int smtpUser,
                       int velquistUser, int deliveryStatusID, size_t bodyLength);
    // Replaces `message` by the signature filter's output when the filter
    // succeeded; otherwise leaves it as it is.  Logs, never throws.
    void ApplyOutboundSignature(TempFile &message, int smtpUser);

public:
    // =====================================================================
    // Queue daemon (--msgqueue): run loop, workers, delivery
    // =====================================================================

    // The daemon: recovers interrupted entries, then scans, hands due
    // entries to the worker pool and records their results until a stop
    // signal.  Returns after an orderly shutdown that loses no entry.
    void Run();
    void ProcessQueue();
    void ProcessResults();
    void ProcessResult(MSGQueueResult *result);
    // Releases the entries handed to the pool that no worker started.
    void ClearQueue();
    void RefreshLocalDomains();
    // Exact membership of a lower-case domain in the cached local domains.
    bool IsLocalDomain(const std::string &domain);
    // Queues a remote server's IPv4 address (network order) for the
    // greylist whitelist; called from worker threads.
    void AddToGreylist(unsigned int ipv4);
    void RequestStop() { stop_ = true; }
    // The worker pool's current number of threads (0 before it starts).
    unsigned WorkerThreadCount() const;

    // The control port's thread: it runs the listener until that ends,
    // then sets the stop flag, so the daemon shuts down with it.
    static void ControlThreadEntry(void *queue);
    void ControlThread();
    // Starts that thread; throws Core::Exception("Failed to create control
    // thread.").
    void StartControlThread();
    // Ends the listener (within a second) and joins its thread.
    void StopControlThread();
    // What the control thread runs; set once at program start.
    static void SetControlListenerFactory(ControlListenerFactory factory);

    // The push dispatcher's thread (apns_enable 1): runs it until quit().
    static void APNSDispatcherEntry(void *queue);
    void APNSDispatcherThread();
    // Creates the dispatcher and starts its thread; failures are logged and
    // the daemon goes on without push notifications.
    void StartPushDispatcher();
    void StopPushDispatcher();
    static void SetPushDispatcherFactory(PushDispatcherFactory factory);

    // Worker side: one delivery attempt per job.
    static void WorkProcessorEntry(void *item);
    void WorkProcessor(MSGQueueItem *item);
    void ProcessInbound(MSGQueueItem *item, MSGQueueResult *result);
    void ProcessOutbound(MSGQueueItem *item, MSGQueueResult *result);
    void ProcessRule(const DeliveryRule &rule, MSGQueueItem *item, MSGQueueResult *result);
    // The outbound routes; each fills the result on success and throws
    // DeliveryException otherwise.
    void DeliverOutbound(MSGQueueItem *item, MSGQueueResult *result);
    void DeliverOutboundToSMTPRelay(MSGQueueItem *item, MSGQueueResult *result, const RelayServerInfo &relay);
    void DeliverOutboundToSendmail(MSGQueueItem *item, MSGQueueResult *result, const std::string &program);

    // A delivery status notification to the sender of a failed entry,
    // queued with an empty sender; true when one was queued.
    bool BounceMessage(MSGQueueItem *item, MSGQueueResult *result);

private:
    void RemoveEntry(int id);
    // Logs an entry that leaves the queue undelivered and without a bounce,
    // at error level, so that no message disappears without a word.
    void LogDropped(const MSGQueueItem &item, const MSGQueueResult &result, const char *why);

    // One pass of the main loop after its wait (see Run).
    void LoopStep(const std::string &statePath, int interval, bool closeWhenIdle, time_t &rememberedMtime,
                  time_t &lastDomainRefresh, StateWatch &watch);
    // Start-up recovery of the entries an earlier run left active; after a
    // database outage the same for entries that are not `claimed_`.
    void RecoverEntries(bool atStart);
    // Notes that the database was away until now (a worker's check after a
    // failed local delivery, or the main thread's return from an outage).
    void NoteDatabaseAway();
    // True for a temporary failure of a local delivery that met an outage:
    // the check after it failed, or the attempt began before the database
    // was last seen away.
    bool FailedInOutage(const MSGQueueResult &result) const;
    // Records such a failure: ready again at once, its attempt not counted,
    // and a scan asked for.
    void RecordOutageFailure(const MSGQueueResult &result);
    // Drops the held entries of receiving processes that ended without
    // releasing them (their clients never got an answer and send again).
    void DropOrphanedHolds();
    // Records the results kept in pending_; each leaves the list only once
    // it is in the database.
    void RecordPending();

    // Members used by the worker threads come first: they are destroyed
    // after the pool (last member), which joins the workers.
    std::atomic<bool> stop_{false};
    std::unique_ptr<InboundProcessPool> inboundPool_;
    std::unique_ptr<DeliveryRules> rules_;
    std::unique_ptr<DeliveryJournal> journal_;
    SMTPSessionPool sessionPool_;  // idle outbound sessions; cleaned up by the main loop
    std::deque<MSGQueueResult *> results_;  // owned, with their items
    std::mutex resultMutex_;
    std::condition_variable resultCondition_;
    std::atomic<bool> resultsAvailable_{false};
    std::deque<uint32_t> greylist_;
    std::mutex greylistMutex_;
    std::set<std::string> localDomains_;
    std::mutex domainMutex_;
    // When the database was last seen away (steady clock ticks).
    std::atomic<std::chrono::steady_clock::rep> databaseAwaySeen_{std::chrono::steady_clock::rep(0)};
    // Main thread only.
    std::deque<std::unique_ptr<MSGQueueResult>> pending_;  // drained, not yet recorded
    std::deque<uint32_t> pendingGreylist_;
    std::set<int> claimed_;  // handed to the pool, result not yet recorded
    bool moreDue_ = false;
    std::unique_ptr<MSGQueue_ThreadPool> pool_;
    // The control listener while its thread runs; guarded by controlMutex_.
    QueueControlListener *control_ = nullptr;
    std::mutex controlMutex_;
    std::thread controlThread_;
    std::unique_ptr<QueuePushDispatcher> dispatcher_;
    std::thread dispatcherThread_;
};

void MSGQueue_SignalHandler(int signal);

// "1,2,3": queue IDs for an SQL "IN (...)" list (numbers formatted here,
// so the text is safe to insert with %s).
std::string JoinQueueIDs(const std::vector<int> &ids);

// A new queue object (the factory behind Core::Utils::CreateMSGQueueInstance).
Korvane::MSGQueue *NewMSGQueueInstance();

namespace Core {
// The --msgqueue run mode: one MSGQueue runs the daemon until stopped.
void RunMSGQueue();
}  // namespace Core

// Holds "LOCK TABLES vq60_krv_queue WRITE" on `connection` for its lifetime
// and runs "UNLOCK TABLES" when it ends, on every path.  Nothing but the
// queue table may be used on that connection meanwhile (logging included).
class QueueTableLock {
public:
    explicit QueueTableLock(Core::MySQL_DB &connection);
    ~QueueTableLock();
    QueueTableLock(const QueueTableLock &) = delete;
    QueueTableLock &operator=(const QueueTableLock &) = delete;

private:
    Core::MySQL_DB &connection_;
};

// The first MSGQueue constructed in this process, null once it is gone.
extern MSGQueue *cMSGQueue_Instance;
// Set when entries became ready; the daemon's loop scans at once.
extern std::atomic<bool> bQueueUpdated;

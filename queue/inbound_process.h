// Local delivery through the webmail's delivery script.
//
// The webmail files incoming mail itself: its script <selffolder>interface/
// pipe.php, run by the PHP interpreter `php_path`, takes one message and
// stores it in the recipient's mailbox.  InboundProcess drives that script
// in one of two modes, fixed when the object is made:
//   - per message: one script run per message, started as
//       php_path <script> --timeout=<queue_timeout> <sender> -- <recipient>
//     fed the queue file unchanged on its standard input; exit status 0 is
//     success.  Its standard output is read and discarded meanwhile, so a
//     talkative script never blocks (and is never killed after filing);
//   - keep-alive (`inbound_reuse_process` "1"): one script run
//       php_path <script> --timeout=<queue_timeout> --keep-alive
//     kept between messages and fed each one over a small line protocol:
//     "RCPT TO:<rcpt>" -> 250, "DATA" -> 354, the dot-stuffed message and
//     "\r\n.\r\n" -> 250.
// Both start the script from an argument vector (Core::Process), never
// through a shell, so no address can change what runs.
//
// InboundProcessPool keeps idle InboundProcess objects (and with them the
// running keep-alive scripts) for the worker threads; DeliverInbound is the
// worker's entry for one queue entry of local delivery.
//
// Ownership: the pool owns its idle objects; a worker owns the object it
// took until it puts it back.  An object owns its script process; destroying
// it ends the script (end of input, 5 s, SIGTERM, 5 s, SIGKILL).
//
// Failures: every failure of a delivery throws DeliveryException with source
// "Inbound pipe" (or "ProcessInbound" for an unreadable queue file), status
// 2 and code "4.3.0": local delivery is retried.  Only an envelope that can
// never be handed over (CR, LF or NUL in an address) fails permanently.  An
// object whose delivery failed is destroyed, never put back.  Missing
// settings throw Core::Exception from the configuration store.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "queue/queue_records.h"

namespace Core {
class Process;
}

class InboundProcess {
public:
    explicit InboundProcess(bool keepAlive);
    ~InboundProcess();
    InboundProcess(const InboundProcess &) = delete;
    InboundProcess &operator=(const InboundProcess &) = delete;

    // Makes the object ready for deliver(): a kept script that has died is
    // dropped; in keep-alive mode a script is started when none is running.
    // Throws DeliveryException when the script cannot be started.
    void beginSession();

    // Hands one message (the open queue file, read from its current
    // position to its end) to the script for `to`.  Throws
    // DeliveryException with the text of the step that failed.
    void deliver(const std::string &from, const std::string &to, FILE *message);

    // Ends the kept script, if any, and forgets it.
    void endSession();

    bool keepAlive() const { return keepAlive_; }
    // Construction time, then the time of the last successful delivery.
    time_t lastUse() const { return lastUse_; }
    // The kept script's process id, 0 when none is kept.
    pid_t scriptPid() const;

private:
    void deliverKeepAlive(const std::string &to, FILE *message);
    void deliverPerMessage(const std::string &from, const std::string &to, FILE *message);

    const bool keepAlive_;
    time_t lastUse_;
    std::unique_ptr<Core::Process> process_;  // keep-alive mode only
    bool sessionBegun_ = false;
};

// Idle InboundProcess objects for reuse by the worker threads, first in,
// first out.  Thread-safe.
class InboundProcessPool {
public:
    InboundProcessPool() = default;
    // Destroys the idle objects, ending their scripts.
    ~InboundProcessPool();
    InboundProcessPool(const InboundProcessPool &) = delete;
    InboundProcessPool &operator=(const InboundProcessPool &) = delete;

    // The oldest idle object, or a new one, in keep-alive mode exactly when
    // `inbound_reuse_process` is "1".
    std::unique_ptr<InboundProcess> getInboundProcess();
    // Appends `process` to the idle list (a null pointer is ignored).
    void putBackInboundProcess(std::unique_ptr<InboundProcess> process);

    size_t idleCount() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::unique_ptr<InboundProcess>> idle_;
};

// Delivers queue entry `item`, whose message is the file `queueFile`, to
// its local recipient through an InboundProcess of `pool`.  On success sets
// result->status 0, status_info "Delivered to Velquist pipe." and
// delivered_to "local user".  An envelope address holding CR, LF or NUL
// fails permanently before any script runs ("ProcessInbound", "Invalid
// character in envelope address.", 3, "5.1.7").  Throws DeliveryException
// otherwise (status 2, "4.3.0"); the object used is then destroyed, not
// returned to the pool.
void DeliverInbound(InboundProcessPool &pool, const std::string &queueFile, MSGQueueItem *item,
                    MSGQueueResult *result);

// In-memory records of the message queue.
//
// MSGQueueItem is one row of vq60_krv_queue as the daemon loads it,
// MSGQueueResult the outcome of one delivery attempt, DeliveryException
// what delivery code throws to end an attempt (the worker turns it into the
// result), and eMDStatus the values the queue writes to the webmail's
// delivery status table.
//
// Ownership: an item belongs to the job that carries it; the result points
// at that item without owning it, and the daemon frees both once the result
// is recorded.  Plain values otherwise; copying a record copies every field.
#pragma once

#include <chrono>
#include <string>
#include <utility>

// Delivery status values written to vq60_maildeliverystatus.status.  The
// webmail defines further values; the queue writes only these.
enum eMDStatus {
    MDSTATUS_QUEUED = 2,
    MDSTATUS_DELIVERED = 3,
    MDSTATUS_DEFERRED = 4,  // temporary failure, will be retried
    MDSTATUS_FAILED = 5,    // permanent failure or expiry
};

// One queue row.  Numeric columns are converted base 10, strings copied;
// to_domain is held in lower case.
struct MSGQueueItem {
    int id = 0;
    int type = 0;  // 0 inbound (local mailbox), 1 outbound (remote host)
    int date = 0;
    int size = 0;
    std::string to_domain;
    std::string from;
    std::string to;
    int attempts = 0;
    int last_attempt = 0;
    int last_status = 0;
    std::string last_status_code;
    std::string last_diagnostic_code;
    int smtp_user = 0;
    int velquist_user = 0;
    int deliverystatusid = 0;
};

// The outcome of one attempt.  A fresh result is a temporary failure with
// "Unknown error", so an attempt that ends unexpectedly is retried.
struct MSGQueueResult {
    explicit MSGQueueResult(MSGQueueItem *queueItem = nullptr) : item(queueItem) {}

    MSGQueueItem *item;  // not owned
    int status = 2;      // 0 delivered, 2 temporary, 3 permanent failure
    std::string status_info = "Unknown error";
    std::string status_code;
    std::string delivered_to;
    std::string diagnostic_code;
    int abuse_type = 0;  // > 0: record an abuse point of this type for the sender
    std::string abuse_text;
    // The entry of the bounce made for this result, 0 while none is queued.
    // Recording a result may run again after a database failure; the
    // sender gets one bounce all the same.
    int bounce_id = 0;
    // Local delivery only (its script files into the database): the
    // database did not answer right after the attempt failed, and when the
    // attempt began.  A temporary failure of an attempt that began before
    // the database was last seen away is the outage's, not the entry's: it
    // is due again as soon as the database is back, its attempt not counted.
    bool database_away = false;
    std::chrono::steady_clock::time_point local_started = std::chrono::steady_clock::time_point::max();
};

// The start of the diagnostic code of an attempt that sent the whole
// message but got no reply to its end (none in time, or the connection
// ended): the receiver may have taken the message.  Such an entry is tried
// again before it is ever bounced as undelivered.
inline constexpr char kNoReplyToEndOfData[] = "X-Korvane; no reply to the end of data";

inline bool NoReplyToEndOfData(const std::string &diagnostic) {
    return diagnostic.compare(0, sizeof kNoReplyToEndOfData - 1, kNoReplyToEndOfData) == 0;
}

// Ends a delivery attempt.  `diagnostic_code` starts empty; the thrower sets
// it where a remote reply is known.
class DeliveryException {
public:
    DeliveryException(std::string source_, std::string message_, int status_,
                      std::string status_code_)
        : source(std::move(source_)),
          message(std::move(message_)),
          status(status_),
          status_code(std::move(status_code_)) {}

    std::string source;  // component, e.g. "Inbound pipe"; may be empty
    std::string message;
    int status;          // 2 temporary, 3 permanent
    std::string status_code;
    std::string diagnostic_code;
};

// Entries held by a receiving process.
//
// A process that writes queue entries (an SMTP session) holds them
// (active=1) until the whole message is queued for every recipient.  The
// daemon must tell such entries from the ones it handed to its own workers:
// it may make its own ones ready again after a crash, but an entry held by
// a living session is not yet the daemon's, and the entries of a session
// that died before it released them were never accepted (its client got no
// reply and sends again).
//
// The holding process writes its mark into the row's last_status_info:
// "Being received by process <pid> (<start time>)", start time as in
// /proc/<pid>/stat, so that a reused process ID does not pass for the
// holder.  Releasing the entry clears the mark.
#pragma once

#include <string>

namespace SessionHold {

// The SQL LIKE pattern of every mark.
extern const char *const kLikePattern;

// The mark of this process.
std::string OwnMark();

// True when `statusInfo` is a mark.
bool IsMark(const std::string &statusInfo);

// True when `statusInfo` is a mark whose process still runs on this host.
bool HolderAlive(const std::string &statusInfo);

// Removes the temporary files a holder left while writing entry `id`'s
// queue file (".<8 hex digits>.<random>" beside it).
void RemoveStagedFiles(const std::string &queueFile);

}  // namespace SessionHold

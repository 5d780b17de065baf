// Change notices between the processes of one host: a session or the
// queue daemon that changed a user's mailbox tells the IMAP sessions of
// that user that wait for changes (IDLE), so that they look at once
// instead of on their next database poll.
//
// A waiting session holds a MailboxWatch: a Unix datagram socket bound in
// <queue_dir>/notice/<user id>/ under a name of its process ("<pid>.<n>"),
// removed again when the watch ends.  NotifyMailboxChange sends one byte to
// every socket in the user's folder; a socket whose session died (the
// send is refused) is removed by the sender.  The folders are made on
// first use, mode 0700, by whichever process of the configured `user` gets
// there first.  A notice says only "look": the generation counters in the
// database stay the truth, so a lost or doubled notice costs nothing but a
// later or an extra look.
//
// A process never notices itself: the sender skips the sockets named with
// its own process id (a session serves one client at a time, and its watch
// exists only while it waits).  Nothing here throws; a watch that cannot be
// set up has no descriptor, and its owner falls back to polling.
#pragma once

#include <string>
#include <vector>

#include "core/unique_fd.h"

namespace Core {

// Tells the waiting sessions of `userId` (> 0) that the user's mailbox
// changed, at once, or when the innermost MailboxNoticeBatch of this thread
// ends.
void NotifyMailboxChange(int userId);

// The notices of one command: while a batch lives on a thread, the notices
// of that thread are collected and sent when it ends, once per user, so
// that a command changing a thousand messages wakes each waiting session
// once, after the last change.  Batches nest; the outermost sends.
class MailboxNoticeBatch {
public:
    MailboxNoticeBatch();
    ~MailboxNoticeBatch();
    MailboxNoticeBatch(const MailboxNoticeBatch &) = delete;
    MailboxNoticeBatch &operator=(const MailboxNoticeBatch &) = delete;

    void Add(int userId);

private:
    MailboxNoticeBatch *outer_;
    std::vector<int> users_;
};

// One waiting session's socket for the notices of one user.
class MailboxWatch {
public:
    explicit MailboxWatch(int userId);
    // Removes the socket's name, then closes it.
    ~MailboxWatch();
    MailboxWatch(const MailboxWatch &) = delete;
    MailboxWatch &operator=(const MailboxWatch &) = delete;

    // Readable when a notice came; -1 when the watch could not be set up.
    int fd() const { return socket_.get(); }
    // Takes every notice waiting; true when there was at least one.
    bool Drain();

private:
    UniqueFd socket_;
    std::string path_;  // the socket's name, empty when none was bound
};

}  // namespace Core

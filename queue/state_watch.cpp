/*
 * Keeps one inotify watch for attribute changes on a path: Add and Remove switch the watch on and
 * off, and Drain empties pending events without blocking, reporting whether any attribute change
 * came in.
 */
#include "queue/state_watch.h"

#include <sys/inotify.h>
#include <sys/select.h>
#include <unistd.h>

StateWatch::StateWatch(std::string path) : path_(std::move(path)), fd_(inotify_init1(IN_CLOEXEC)) { Add(); }

StateWatch::~StateWatch() {
    if (fd_ >= 0) close(fd_);
}

void StateWatch::Add() {
    if (fd_ >= 0) wd_ = inotify_add_watch(fd_, path_.c_str(), IN_ATTRIB);
}

void StateWatch::Remove() {
    if (fd_ >= 0 && wd_ >= 0) inotify_rm_watch(fd_, wd_);
    wd_ = -1;
}

bool StateWatch::Drain() {
    bool attrib = false;
    alignas(inotify_event) char buffer[32768];
    for (;;) {
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(fd_, &fds);
        timeval tv{0, 0};
        // A zero timeout makes this a poll: the loop ends as soon as nothing is readable.
        if (select(fd_ + 1, &fds, nullptr, nullptr, &tv) <= 0) break;
        ssize_t n = read(fd_, buffer, sizeof(buffer));
        if (n <= 0) break;
        for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            auto *ev = reinterpret_cast<inotify_event *>(buffer + off);
            if (ev->mask & IN_ATTRIB) attrib = true;
            // Each event record is followed by ev->len name bytes, which the step skips.
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    return attrib;
}

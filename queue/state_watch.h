// StateWatch - the queue daemon's inotify watch on the queue's state file,
// which receiving processes touch when they have released new entries.
// The daemon drops the watch around its own touch so that it does not wake
// itself.  Without inotify (descriptor -1) the daemon still scans on its
// interval.
#pragma once

#include <string>

class StateWatch {
public:
    explicit StateWatch(std::string path);
    ~StateWatch();
    StateWatch(const StateWatch &) = delete;
    StateWatch &operator=(const StateWatch &) = delete;

    int fd() const { return fd_; }
    void Add();
    void Remove();
    // Reads pending events; true when one of them is IN_ATTRIB.
    bool Drain();

private:
    std::string path_;
    int fd_;
    int wd_ = -1;
};

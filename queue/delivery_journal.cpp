// DeliveryJournal: one small text file per attempt in progress.
//
//   started\n<date>\n<recipient>\n
//   delivered\n<date>\n<recipient>\n<delivered_to>\n<status_info>\n
//
// Written as "<name>.new" and renamed over "<name>": a kill in the middle
// of a write leaves the old record (or none) and a ".new" file that nothing
// reads and Clear removes.
#include "queue/delivery_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

// Journal lines never hold a line break of their own.
std::string OneLine(std::string text) {
    for (char &c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

// Writes all of `text`; false on any failure.
bool WriteAll(int fd, const std::string &text) {
    const char *data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool SyncFolder(const std::string &dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

}  // namespace

DeliveryJournal::DeliveryJournal(std::string queueDir) : dir_(queueDir + "/inflight") {
    // Without the folder no record is written; the daemon works on, only
    // without the journal's protection.  A new folder is made durable in
    // its parent, like the records in it.
    if (mkdir(dir_.c_str(), 0770) == 0) SyncFolder(queueDir);
}

std::string DeliveryJournal::PathOf(int id) const {
    char hex[16];
    snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(id));
    return dir_ + "/" + hex;
}

void DeliveryJournal::Write(const MSGQueueItem &item, const std::string &text, bool durable) const {
    const std::string path = PathOf(item.id);
    const std::string fresh = path + ".new";
    int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    if (fd < 0) return;
    bool written = WriteAll(fd, text);
    // The data reaches the disk before the name points at it.
    if (written && durable) written = fsync(fd) == 0;
    close(fd);
    if (!written || rename(fresh.c_str(), path.c_str()) != 0) {
        unlink(fresh.c_str());
        return;
    }
    if (durable) SyncFolder(dir_);
}

void DeliveryJournal::Started(const MSGQueueItem &item) const {
    Write(item, "started\n" + std::to_string(item.date) + "\n" + OneLine(item.to) + "\n", false);
}

void DeliveryJournal::Delivered(const MSGQueueItem &item, const MSGQueueResult &result) const {
    Write(item, "delivered\n" + std::to_string(item.date) + "\n" + OneLine(item.to) + "\n" +
                    OneLine(result.delivered_to) + "\n" + OneLine(result.status_info) + "\n",
          true);
}

void DeliveryJournal::Forget(int id) const { unlink(PathOf(id).c_str()); }

DeliveryJournal::Record DeliveryJournal::Read(const MSGQueueItem &item) const {
    Record record;
    std::ifstream in(PathOf(item.id));
    std::string state, date, to;
    if (!std::getline(in, state) || !std::getline(in, date) || !std::getline(in, to)) return record;
    if (date != std::to_string(item.date) || to != OneLine(item.to)) return record;
    if (state == "started") {
        record.state = State::Started;
    } else if (state == "delivered" && std::getline(in, record.deliveredTo) &&
               std::getline(in, record.statusInfo)) {
        record.state = State::Delivered;
    }
    return record;
}

void DeliveryJournal::Clear() const {
    DIR *dir = opendir(dir_.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (dirent *entry = readdir(dir))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    closedir(dir);
    for (const std::string &name : names) unlink((dir_ + "/" + name).c_str());
}

// DeliveryJournal: one small text file per attempt in progress.
//
//   started\n<date>\n<recipient>\n
//   delivered\n<date>\n<recipient>\n<delivered_to>\n<status_info>\n
//
// Written in place with O_TRUNC; a record cut by a kill in the middle of
// its write reads as another entry's and counts as none.
#include "queue/delivery_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <vector>

namespace {

// Journal lines never hold a line break of their own.
std::string OneLine(std::string text) {
    for (char &c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

}  // namespace

DeliveryJournal::DeliveryJournal(std::string queueDir) : dir_(std::move(queueDir) + "/inflight") {
    if (mkdir(dir_.c_str(), 0770) != 0 && errno != EEXIST) {
        // Without the folder no record is written; the daemon works on,
        // only without the journal's protection.
    }
}

std::string DeliveryJournal::PathOf(int id) const {
    char hex[16];
    snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(id));
    return dir_ + "/" + hex;
}

void DeliveryJournal::Write(const MSGQueueItem &item, const std::string &text) const {
    int fd = open(PathOf(item.id).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    if (fd < 0) return;
    const char *data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data += n;
        left -= static_cast<size_t>(n);
    }
    close(fd);
}

void DeliveryJournal::Started(const MSGQueueItem &item) const {
    Write(item, "started\n" + std::to_string(item.date) + "\n" + OneLine(item.to) + "\n");
}

void DeliveryJournal::Delivered(const MSGQueueItem &item, const MSGQueueResult &result) const {
    Write(item, "delivered\n" + std::to_string(item.date) + "\n" + OneLine(item.to) + "\n" +
                    OneLine(result.delivered_to) + "\n" + OneLine(result.status_info) + "\n");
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
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    closedir(dir);
    for (const std::string &name : names) unlink((dir_ + "/" + name).c_str());
}

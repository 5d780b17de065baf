// The delivery journal: a delivered record must survive a crash of the
// machine, so its file and the folder that names it reach the disk before
// Delivered() returns.
//
// This program defines fsync and fdatasync itself (the journal, linked in
// statically, calls these) and notes the path behind every descriptor
// synced before passing the call on to the kernel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "queue/delivery_journal.h"

namespace {

std::mutex g_syncedMutex;
std::vector<std::string> g_synced;

void NoteSync(int fd) {
    char path[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
    std::lock_guard<std::mutex> lock(g_syncedMutex);
    g_synced.push_back(n > 0 ? std::string(path, static_cast<size_t>(n)) : "?");
}

std::vector<std::string> TakeSynced() {
    std::lock_guard<std::mutex> lock(g_syncedMutex);
    return std::exchange(g_synced, {});
}

}  // namespace

extern "C" int fsync(int fd) {
    NoteSync(fd);
    return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
    NoteSync(fd);
    return static_cast<int>(syscall(SYS_fdatasync, fd));
}

namespace {

using krvtest::BaseDir;
using krvtest::Capture;

MSGQueueItem Entry(int id, int date, const std::string &to) {
    MSGQueueItem item;
    item.id = id;
    item.date = date;
    item.to = to;
    return item;
}

TEST(DeliveryJournalTest, DeliveredRecordIsOnDiskBeforeDeliveredReturns) {
    BaseDir base;
    // The folder as /proc names it (the base may sit behind a symlink).
    char real[PATH_MAX];
    ASSERT_NE(realpath(base.path().c_str(), real), nullptr);
    const std::string queue = real;
    DeliveryJournal journal(queue);
    const std::string inflight = queue + "/inflight";
    const MSGQueueItem item = Entry(0x1A2B, 1700000000, "user@example.test");

    TakeSynced();
    journal.Started(item);
    EXPECT_EQ(journal.Read(item).state, DeliveryJournal::State::Started);

    MSGQueueResult result(const_cast<MSGQueueItem *>(&item));
    result.status = 0;
    result.status_info = "Delivered to Velquist pipe.";
    result.delivered_to = "local user";
    TakeSynced();
    journal.Delivered(item, result);
    const std::vector<std::string> synced = TakeSynced();

    // The record's data (under whatever name it had then), and after it
    // the folder, so that the name survives too.
    size_t file = synced.size(), folder = synced.size();
    for (size_t i = 0; i < synced.size(); ++i) {
        if (synced[i].rfind(inflight + "/00001A2B", 0) == 0 && file == synced.size()) file = i;
        if (synced[i] == inflight) folder = i;
    }
    ASSERT_LT(file, synced.size()) << "the record's file was not synced";
    ASSERT_LT(folder, synced.size()) << "the journal folder was not synced";
    EXPECT_LT(file, folder);

    const DeliveryJournal::Record record = journal.Read(item);
    EXPECT_EQ(record.state, DeliveryJournal::State::Delivered);
    EXPECT_EQ(record.deliveredTo, "local user");
    EXPECT_EQ(record.statusInfo, "Delivered to Velquist pipe.");
    // Only the record itself is left in the folder.
    EXPECT_EQ(Capture("ls -A '" + inflight + "'"), "00001A2B\n");

    // A record names its entry: a later entry with the same ID sees none.
    EXPECT_EQ(journal.Read(Entry(0x1A2B, 1700000001, "user@example.test")).state, DeliveryJournal::State::None);
    EXPECT_EQ(journal.Read(Entry(0x1A2B, 1700000000, "other@example.test")).state, DeliveryJournal::State::None);
}

}  // namespace

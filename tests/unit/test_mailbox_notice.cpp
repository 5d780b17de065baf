// Change notices between processes: a notice reaches every watch of the
// user and no other, never the sender's own process; a batch tells each
// user once, when the outermost batch ends; a socket left by a process
// that died is removed by the next notice; a queue folder too long for a
// socket address works all the same.  Notices are sent from forked
// children, as from another session.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/globals.h"
#include "core/utils.h"
#include "harness.h"
#include "store/mailbox_notice.h"

using namespace krvtest;

namespace {

// Runs `body` in a child process and waits for its end.
template <class Body>
void InChild(Body body) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The notices waiting on a watch, taken.
int Take(const Core::MailboxWatch &watch) {
    int count = 0;
    char byte[16];
    while (recv(watch.fd(), byte, sizeof byte, MSG_DONTWAIT) >= 0) ++count;
    return count;
}

class MailboxNoticeTest : public ::testing::Test {
protected:
    void SetUp() override {
        config_.reset(Core::MakeEmptyConfig());
        config_->Add("queue_dir", dir_.path());
        cfg = config_.get();
        utils = &u_;
    }
    void TearDown() override {
        cfg = nullptr;
        utils = nullptr;
    }
    size_t Sockets(int userId) const {
        const std::filesystem::path folder = dir_.File("notice/" + std::to_string(userId));
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                 std::filesystem::directory_iterator()));
    }

    BaseDir dir_;
    Core::Utils u_;
    std::unique_ptr<Core::Config> config_;
};

}  // namespace

TEST_F(MailboxNoticeTest, ReachesEveryWatchOfTheUserAndNoOther) {
    Core::MailboxWatch first(7), second(7), other(8);
    ASSERT_GE(first.fd(), 0);
    ASSERT_GE(second.fd(), 0);
    ASSERT_GE(other.fd(), 0);
    InChild([] { Core::NotifyMailboxChange(7); });
    EXPECT_EQ(Take(first), 1);
    EXPECT_EQ(Take(second), 1);
    EXPECT_EQ(Take(other), 0);
    // A process never tells itself.
    Core::NotifyMailboxChange(7);
    EXPECT_EQ(Take(first), 0);
    // A watch that ended leaves nothing behind.
    {
        Core::MailboxWatch brief(8);
    }
    EXPECT_EQ(Sockets(8), 1u);
}

TEST_F(MailboxNoticeTest, QueueFolderLongerThanASocketAddressHolds) {
    const std::string deep = dir_.File(std::string(120, 'q'));
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    config_.reset(Core::MakeEmptyConfig());
    config_->Add("queue_dir", deep);
    cfg = config_.get();
    Core::MailboxWatch watch(7);
    ASSERT_GE(watch.fd(), 0);
    InChild([] { Core::NotifyMailboxChange(7); });
    EXPECT_EQ(Take(watch), 1);
}

TEST_F(MailboxNoticeTest, BatchTellsEachUserOnceWhenItEnds) {
    Core::MailboxWatch seven(7), eight(8);
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char byte = 0;
        {
            Core::MailboxNoticeBatch command;
            {
                Core::MailboxNoticeBatch inner;
                Core::NotifyMailboxChange(7);
                Core::NotifyMailboxChange(8);
            }
            for (int i = 0; i < 100; ++i) Core::NotifyMailboxChange(7);
            // Nothing has left yet: the parent looks, then lets the batch end.
            if (write(toParent[1], &byte, 1) != 1 || read(toChild[0], &byte, 1) != 1) _exit(1);
        }
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(toParent[0], &byte, 1), 1);
    EXPECT_EQ(Take(seven), 0);
    EXPECT_EQ(Take(eight), 0);
    ASSERT_EQ(write(toChild[1], &byte, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Take(seven), 1);
    EXPECT_EQ(Take(eight), 1);
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

TEST_F(MailboxNoticeTest, SocketOfADeadProcessIsRemovedByTheNextNotice) {
    // Killed while it waited: its watch never ended.
    InChild([] { new Core::MailboxWatch(7); });
    Core::MailboxWatch live(7);
    EXPECT_EQ(Sockets(7), 2u);
    InChild([] { Core::NotifyMailboxChange(7); });
    EXPECT_EQ(Take(live), 1);
    EXPECT_EQ(Sockets(7), 1u);
}

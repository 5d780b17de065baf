// The group and user switch: supplementary groups are replaced, the user's
// primary group is taken when no group is configured, and unknown names
// are fatal.  Runs each switch in a child process (it cannot be undone).
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "core/exception.h"
#include "core/privileges.h"

namespace {

// Runs `body` in a child; returns its exit status (0 = all checks held).
int InChild(const std::function<int()> &body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

bool OnlyGroup(gid_t gid) {
    gid_t groups[64];
    int n = getgroups(64, groups);
    for (int i = 0; i < n; ++i)
        if (groups[i] != gid) return false;
    return getgid() == gid && getegid() == gid;
}

}  // namespace

TEST(Privileges, SwitchReplacesRootsGroups) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    struct passwd *nobody = getpwnam("nobody");
    struct group *daemonGroup = getgrnam("daemon");
    ASSERT_TRUE(nobody && daemonGroup);
    uid_t uid = nobody->pw_uid;
    gid_t primary = nobody->pw_gid, daemonGid = daemonGroup->gr_gid;

    // Only a user: its primary group, no supplementary group of root's.
    EXPECT_EQ(InChild([&] {
                  setgroups(0, nullptr);
                  gid_t rootish[] = {0, 4};
                  setgroups(2, rootish);
                  Core::DropPrivileges("nobody", nullptr);
                  return (getuid() == uid && geteuid() == uid && OnlyGroup(primary)) ? 0 : 1;
              }),
              0);
    // User and group: the configured group wins.
    EXPECT_EQ(InChild([&] {
                  Core::DropPrivileges("nobody", "daemon");
                  return (getuid() == uid && getgid() == daemonGid) ? 0 : 1;
              }),
              0);
    // Only a group: the ids of the user stay, the groups are replaced.
    EXPECT_EQ(InChild([&] {
                  Core::DropPrivileges(nullptr, "daemon");
                  return (getuid() == 0 && OnlyGroup(daemonGid)) ? 0 : 1;
              }),
              0);
}

TEST(Privileges, UnknownNamesAreFatal) {
    struct Case {
        const char *user, *group, *title;
    } cases[] = {
        {"no-such-user-krv", nullptr, "User not found"},
        {nullptr, "no-such-group-krv", "Group not found"},
        {"nobody", "no-such-group-krv", "Group not found"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(InChild([&] {
                      try {
                          Core::DropPrivileges(c.user, c.group);
                      } catch (const Core::Exception &e) {
                          return e.Title() == c.title ? 0 : 2;
                      }
                      return 1;
                  }),
                  0)
            << c.title;
    }
}

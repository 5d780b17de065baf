// Group and user switch of the start sequence.
#include "privileges.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "exception.h"

namespace Core {

void DropPrivileges(const char *user, const char *group) {
    if (!user && !group) return;

    bool haveGroup = false;
    gid_t gid = 0;
    if (group) {
        struct group *gr = getgrnam(group);
        if (!gr) throw Exception("Group not found", group);
        gid = gr->gr_gid;
        haveGroup = true;
    }

    uid_t uid = 0;
    std::string userName;
    if (user) {
        struct passwd *pw = getpwnam(user);
        if (!pw) throw Exception("User not found", user);
        uid = pw->pw_uid;
        userName = pw->pw_name;
        if (!haveGroup) {
            gid = pw->pw_gid;
            haveGroup = true;
        }
    }

    const char *groupLabel = group ? group : user;
    // Supplementary groups first: only root can change them, and only
    // while the ids are still root's.
    if (geteuid() == 0) {
        int rc = user ? initgroups(userName.c_str(), gid) : setgroups(1, &gid);
        if (rc != 0) throw Exception("Failed to switch group", groupLabel);
    }
    if (haveGroup && gid != getgid() && setgid(gid) != 0)
        throw Exception("Failed to switch group", groupLabel);
    if (user && uid != getuid() && setuid(uid) != 0) throw Exception("Failed to switch user", user);
}

}  // namespace Core

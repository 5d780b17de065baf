// Switching the process to the configured group and user.
#pragma once

namespace Core {

// Switches to `group` (or, when only `user` is given, that user's primary
// group) and then to `user`; either may be null.  Supplementary groups are
// replaced before the ids change, so root's groups are never kept.
// Throws Core::Exception("Group not found" / "User not found" /
// "Failed to switch group" / "Failed to switch user", name).
void DropPrivileges(const char *user, const char *group);

}  // namespace Core

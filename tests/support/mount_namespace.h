// RunInMountNamespace: runs a piece of test code in a child process with a
// private mount namespace in which files are bind-mounted over others (a
// test's own /etc/hosts or /etc/resolv.conf), so that code resolving names
// through the system sees the test's names.  Nothing outside the child
// sees the mounts.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace krvtest {

// `binds`: (file of the test, path it is mounted over).  Returns what
// `body` returned, or a text starting with "namespace set-up failed".
std::string RunInMountNamespace(const std::vector<std::pair<std::string, std::string>> &binds,
                                const std::function<std::string()> &body);

}  // namespace krvtest

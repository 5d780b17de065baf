#include "queue/session_hold.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace SessionHold {

namespace {

const char kPrefix[] = "Being received by process ";

// Field 22 of /proc/<pid>/stat (clock ticks after boot), "" when the
// process does not exist.  The command name in field 2 may hold spaces, so
// fields are counted after its closing parenthesis.
std::string StartTime(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return "";
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        if (!(fields >> field)) return "";
    return field;
}

}  // namespace

const char *const kLikePattern = "Being received by process %";

std::string OwnMark() {
    const long pid = static_cast<long>(getpid());
    return kPrefix + std::to_string(pid) + " (" + StartTime(pid) + ")";
}

bool IsMark(const std::string &statusInfo) { return statusInfo.rfind(kPrefix, 0) == 0; }

bool HolderAlive(const std::string &statusInfo) {
    if (!IsMark(statusInfo)) return false;
    long pid = 0;
    char start[64] = "";
    if (sscanf(statusInfo.c_str() + strlen(kPrefix), "%ld (%63[0-9])", &pid, start) != 2 || pid <= 0)
        return false;
    return StartTime(pid) == start;
}

void RemoveStagedFiles(const std::string &queueFile) {
    const size_t slash = queueFile.rfind('/');
    const std::string dir = queueFile.substr(0, slash + 1);
    const std::string prefix = "." + queueFile.substr(slash + 1) + ".";
    DIR *handle = opendir(dir.c_str());
    if (!handle) return;
    std::vector<std::string> staged;
    while (dirent *entry = readdir(handle))
        if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) staged.emplace_back(entry->d_name);
    closedir(handle);
    for (const std::string &name : staged) unlink((dir + name).c_str());
}

}  // namespace SessionHold

#include "queue/session_hold.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace SessionHold {

namespace {

const char kPrefix[] = "Being received by process ";

// Field 22 of /proc/<pid>/stat (clock ticks after boot), "" when the
// process does not exist.  The command name in field 2 may hold spaces, so
// fields are counted after its closing parenthesis.
std::string StartTime(long pid) {
    // Read with plain system calls: this runs in every receiving session,
    // where the first use of a stream would set up the C++ locale first.
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buffer[1024];
    ssize_t n;
    do n = read(fd, buffer, sizeof(buffer) - 1);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return "";
    const std::string_view text(buffer, static_cast<size_t>(n));
    size_t at = text.rfind(')');
    if (at == std::string_view::npos) return "";
    ++at;
    // Fields 3 to 22, separated by single spaces after the command name.
    std::string_view field;
    for (int i = 3; i <= 22; ++i) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\n')) ++at;
        const size_t end = text.find_first_of(" \n", at);
        field = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (field.empty()) return "";
        at = end == std::string_view::npos ? text.size() : end;
    }
    return std::string(field);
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

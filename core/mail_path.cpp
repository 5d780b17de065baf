// Paths of message-related files below the data folder.
//
// Flat form: <datafolder><id>.<ext>.  Structured form: the decimal id split
// into two-digit groups from the left, each full group a directory, e.g.
// 12345 -> <datafolder>12/34/5.<ext>.  Existing files are found in either
// layout; new ones go to the structured layout when `structstorage` is
// "yes".  Directories are created group-writable (0770) for the group the
// server shares with the webmail, never world-writable.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "core/utils.h"

namespace Core {

namespace {

constexpr mode_t kStoreDirMode = 0770;

// "12345" -> "12/34/5.<ext>"; `dirs` receives "12" and "12/34".
std::string StructuredRelative(const std::string &digits, const std::string &extension,
                               std::vector<std::string> &dirs) {
    std::vector<std::string> groups;
    for (size_t i = 0; i < digits.size(); i += 2) groups.push_back(digits.substr(i, 2));
    std::string rel;
    for (size_t g = 0; g + 1 < groups.size(); ++g) {
        rel += groups[g];
        dirs.push_back(rel);
        rel += "/";
    }
    return rel + groups.back() + "." + extension;
}

bool Exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

char *Copy(const std::string &s) {
    char *out = static_cast<char *>(Utils::SafeMalloc(s.size() + 1));
    memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

}  // namespace

char *Utils::MailPath(int id, const char *extension, bool create) {
    const std::string folder = cfg->Get("datafolder");
    const std::string digits = std::to_string(id);
    const std::string ext = extension ? extension : "";

    std::string flat = folder + digits + "." + ext;
    if (Exists(flat)) return Copy(flat);

    std::vector<std::string> dirs;
    std::string structured = folder + StructuredRelative(digits, ext, dirs);
    const char *structStorage = cfg->Get("structstorage");
    bool useStructured = create && structStorage && strcmp(structStorage, "yes") == 0;
    if (useStructured) {
        for (const std::string &d : dirs) {
            std::string dir = folder + d;
            if (mkdir(dir.c_str(), kStoreDirMode) == 0) chmod(dir.c_str(), kStoreDirMode);
        }
    }
    if (Exists(structured)) return Copy(structured);
    return Copy(useStructured ? structured : flat);
}

}  // namespace Core

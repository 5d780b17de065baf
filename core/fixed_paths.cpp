// Fixed places outside the mail store: the queue directory (configured, or
// <base>/queue), its state file, which SMTP processes touch to wake the
// queue daemon, and the signature filter program <base>/bin/altermime.
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/globals.h"
#include "core/paths.h"
#include "core/utils.h"

namespace Core {

const char *Utils::GetQueueDir() {
    static const std::string fallback = BasePath("queue");
    const char *configured = cfg ? cfg->Get("queue_dir") : nullptr;
    return configured ? configured : fallback.c_str();
}

const char *Utils::GetQueueStateFilePath() {
    static thread_local std::string path;
    path = std::string(GetQueueDir()) + "/state";
    return path.c_str();
}

char *Utils::GetAlterMimePath() {
    std::string path = BasePath("bin/altermime");
    char *result = static_cast<char *>(SafeMalloc(path.size() + 1));
    memcpy(result, path.c_str(), path.size() + 1);
    return result;
}

}  // namespace Core

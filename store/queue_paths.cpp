// Where the queue lives: the configured queue directory (default
// <base>/queue) and its state file, which SMTP processes touch to wake the
// queue daemon.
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

}  // namespace Core

#include "store/mailbox_notice.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "core/globals.h"
#include "core/utils.h"

namespace Core {

namespace {

thread_local MailboxNoticeBatch *tCurrentBatch = nullptr;

// <queue_dir>/notice, or empty before the configuration is there.
std::string NoticeRoot() {
    const char *queue = utils ? utils->GetQueueDir() : nullptr;
    return queue ? std::string(queue) + "/notice" : std::string();
}

std::string UserFolder(const std::string &root, int userId) { return root + "/" + std::to_string(userId); }

// The address of socket `name` in `folder`: its path, or, when that is
// longer than a socket address holds, the same place reached through the
// folder's descriptor `folderFd`.
bool SocketAddress(const std::string &folder, int folderFd, const char *name, sockaddr_un &address,
                   socklen_t &length) {
    std::string path = folder + "/" + name;
    if (path.size() >= sizeof address.sun_path) {
        if (folderFd < 0) return false;
        path = "/proc/self/fd/" + std::to_string(folderFd) + "/" + name;
        if (path.size() >= sizeof address.sun_path) return false;
    }
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

void SendNotice(int userId) {
    const std::string root = NoticeRoot();
    if (root.empty()) return;
    const std::string folder = UserFolder(root, userId);
    DIR *listing = opendir(folder.c_str());
    // No folder: no session of this user ever waited here.
    if (!listing) return;
    UniqueFd sender(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const std::string own = std::to_string(getpid()) + ".";
    while (sender) {
        const dirent *entry = readdir(listing);
        if (!entry) break;
        const char *name = entry->d_name;
        if (name[0] == '.' || strncmp(name, own.c_str(), own.size()) == 0) continue;
        sockaddr_un address;
        socklen_t length = 0;
        if (!SocketAddress(folder, dirfd(listing), name, address, length)) continue;
        const char notice = '!';
        if (sendto(sender.get(), &notice, 1, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&address),
                   length) < 0 &&
            errno == ECONNREFUSED) {
            // Nobody reads there any more: its session ended without
            // removing it.  (A full socket answers EAGAIN and is left: its
            // session has a notice waiting already.)
            unlinkat(dirfd(listing), name, 0);
        }
    }
    closedir(listing);
}

// Makes `path` as a folder of this user's own unless it is there.
bool EnsureFolder(const std::string &path) { return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST; }

}  // namespace

void NotifyMailboxChange(int userId) {
    if (userId <= 0) return;
    if (tCurrentBatch) {
        tCurrentBatch->Add(userId);
        return;
    }
    SendNotice(userId);
}

MailboxNoticeBatch::MailboxNoticeBatch() : outer_(tCurrentBatch) { tCurrentBatch = this; }

MailboxNoticeBatch::~MailboxNoticeBatch() {
    tCurrentBatch = outer_;
    for (int userId : users_) NotifyMailboxChange(userId);
}

void MailboxNoticeBatch::Add(int userId) {
    if (std::find(users_.begin(), users_.end(), userId) == users_.end()) users_.push_back(userId);
}

MailboxWatch::MailboxWatch(int userId) {
    const std::string root = NoticeRoot();
    if (userId <= 0 || root.empty()) return;
    const std::string folder = UserFolder(root, userId);
    if (!EnsureFolder(root) || !EnsureFolder(folder)) return;
    UniqueFd folderFd(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) return;

    // The name is unique among the live processes, and within this one.
    static std::atomic<unsigned> serial{0};
    const std::string name = std::to_string(getpid()) + "." + std::to_string(++serial);
    sockaddr_un address;
    socklen_t length = 0;
    if (!SocketAddress(folder, folderFd.get(), name.c_str(), address, length)) return;
    const std::string path = folder + "/" + name;
    int bound = bind(socket.get(), reinterpret_cast<sockaddr *>(&address), length);
    if (bound < 0 && errno == EADDRINUSE) {
        // Left by an earlier process with this process id, which died
        // before it could remove it.
        unlink(path.c_str());
        bound = bind(socket.get(), reinterpret_cast<sockaddr *>(&address), length);
    }
    if (bound < 0) return;
    socket_ = std::move(socket);
    path_ = path;
}

MailboxWatch::~MailboxWatch() {
    if (!path_.empty()) unlink(path_.c_str());
}

bool MailboxWatch::Drain() {
    bool any = false;
    char buffer[16];
    while (socket_ && recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT) >= 0) any = true;
    return any;
}

}  // namespace Core

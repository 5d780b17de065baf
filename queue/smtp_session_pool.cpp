// SMTPSessionPool: the idle outbound sessions kept between messages, so
// that the next message to the same destination reuses the connection.
// The list is guarded by the pool's mutex; sessions are closed (QUIT)
// outside it, so a slow peer never holds up the workers.
#include <ctime>

#include "queue/smtp_session.h"

SMTPSessionPool::~SMTPSessionPool() {
    std::list<std::unique_ptr<SMTPSession>> closing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing.swap(idle_);
    }
}

SMTPSession *SMTPSessionPool::getSMTPSession(const std::string &key, const std::string &host, int port) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = idle_.begin(); it != idle_.end(); ++it)
            if ((*it)->key() == key) {
                SMTPSession *session = it->release();
                idle_.erase(it);
                return session;
            }
    }
    return createSMTPSession(key, host, port);
}

void SMTPSessionPool::putBackSMTPSession(SMTPSession *session) {
    if (!session) return;
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.emplace_back(session);
}

void SMTPSessionPool::cleanUp(int idleSeconds) {
    std::list<std::unique_ptr<SMTPSession>> closing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const time_t now = time(nullptr);
        for (auto it = idle_.begin(); it != idle_.end();) {
            auto next = std::next(it);
            if (now - (*it)->lastUse() > idleSeconds) closing.splice(closing.end(), idle_, it);
            it = next;
        }
    }
    // Leaving scope destroys them: each sends QUIT.
}

SMTPSession *SMTPSessionPool::createSMTPSession(const std::string &key, const std::string &host, int port) {
    return new SMTPSession(key, host, port);
}

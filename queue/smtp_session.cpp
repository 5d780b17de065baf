// Placeholder until the outbound SMTP client lands: every session fails
// temporarily, so outbound entries stay queued.
#include "queue/smtp_session.h"

#include "queue/queue_records.h"

SMTPSession::SMTPSession(std::string key, std::string host, int port)
    : key_(std::move(key)), host_(std::move(host)), port_(port), lastUse_(time(nullptr)) {}
SMTPSession::~SMTPSession() { endSession(); }
void SMTPSession::beginSession(bool) {
    throw DeliveryException(host_, "Outbound delivery is not available in this build.", 2, "4.3.2");
}
void SMTPSession::endSession() { socket_.reset(); connected_ = false; }

SMTPSessionPool::~SMTPSessionPool() = default;
SMTPSession *SMTPSessionPool::getSMTPSession(const std::string &key, const std::string &host, int port) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it)
        if ((*it)->key() == key) {
            SMTPSession *session = it->release();
            idle_.erase(it);
            return session;
        }
    return createSMTPSession(key, host, port);
}
void SMTPSessionPool::putBackSMTPSession(SMTPSession *session) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.emplace_back(session);
}
void SMTPSessionPool::cleanUp() {}
SMTPSession *SMTPSessionPool::createSMTPSession(const std::string &key, const std::string &host, int port) {
    return new SMTPSession(key, host, port);
}

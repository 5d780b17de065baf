// Core::Stream: the input buffer and its bounded readers, the corked
// output, the TLS server handshake, and the raw reads and writes over a
// descriptor, a TLS session or memory.
#include "stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace Core {

namespace {

// Sets (or, with 0, clears) the receive timeout of a socket.
void SetRecvTimeout(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

// The receive timeout of the handshake, cleared whatever its outcome.
class HandshakeTimeout {
public:
    HandshakeTimeout(int fd, int seconds) : fd_(seconds >= 1 ? fd : -1) {
        if (fd_ >= 0) SetRecvTimeout(fd_, seconds);
    }
    ~HandshakeTimeout() {
        if (fd_ >= 0) SetRecvTimeout(fd_, 0);
    }
    HandshakeTimeout(const HandshakeTimeout &) = delete;
    HandshakeTimeout &operator=(const HandshakeTimeout &) = delete;

private:
    int fd_;
};

int ClampToInt(size_t n) { return static_cast<int>(std::min<size_t>(n, INT_MAX)); }

// Milliseconds from now to `at`, rounded up so that a wait does not end
// just before it; 0 when it has passed.
template <typename TimePoint>
int MillisecondsUntil(TimePoint at, TimePoint now) {
    if (at <= now) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

void SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

void Stream::SSLFree::operator()(SSL *s) const { SSL_free(s); }

Stream::Stream(int inFd, int outFd) : inFd_(inFd), outFd_(outFd) {}

Stream::Stream(UniqueFd socket) : inFd_(socket.get()), outFd_(socket.get()), owned_(std::move(socket)) {}

Stream::Stream(MemoryInput input)
    : memory_(true), memoryIn_(std::move(input.data)), memoryPiece_(std::max<size_t>(input.piece, 1)) {}

Stream::~Stream() { Flush(); }

// ---- Input

bool Stream::Fill() {
    if (ended_) return false;
    // Whatever was answered so far leaves before the stream waits.
    if (!out_.empty()) Flush();
    BeforeWait();
    if (inPos_ > 0) {
        in_.erase(0, inPos_);
        inPos_ = 0;
    }
    // Plain input is waited for here; under TLS the read waits itself,
    // for as many records as it takes.
    if (!memory_ && !tls_ && !Await(inFd_, POLLIN)) return false;
    const size_t old = in_.size();
    in_.resize(old + kReadChunk);
    const ssize_t n = RawRead(in_.data() + old, kReadChunk);
    in_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0) {
        EndInput(StreamEnd::Closed);
        return false;
    }
    moved_ += static_cast<uint64_t>(n);
    return true;
}

void Stream::EndInput(StreamEnd why) {
    if (ended_) return;
    ended_ = true;
    end_ = why;
}

void Stream::Consume(size_t n) {
    inPos_ += n;
    counters_.bytesIn += n;
    if (trafficIn_) *trafficIn_ += n;
    if (inPos_ == in_.size()) {
        in_.clear();
        inPos_ = 0;
    }
}

size_t Stream::ReadUpToLF(std::string &out, size_t limit) {
    size_t taken = 0;
    while (taken < limit && (Buffered() > 0 || Fill())) {
        const char *start = in_.data() + inPos_;
        const size_t span = std::min(Buffered(), limit - taken);
        const void *lf = memchr(start, '\n', span);
        const size_t n = lf ? static_cast<size_t>(static_cast<const char *>(lf) - start) + 1 : span;
        out.append(start, n);
        Consume(n);
        taken += n;
        if (lf) break;
    }
    return taken;
}

bool Stream::ReadLinePiece(std::string &piece, size_t limit) {
    piece.clear();
    const size_t n = ReadUpToLF(piece, limit);
    if (n < limit && (n == 0 || piece.back() != '\n')) {
        piece.clear();  // cut off by the end of input
        return false;
    }
    return n > 0;
}

LineRead Stream::ReadLine(std::string &line, size_t limit) {
    if (!ReadLinePiece(line, limit)) return LineRead::Closed;
    if (line.back() == '\n') return LineRead::Complete;
    line.clear();
    return SkipRestOfLine() ? LineRead::TooLong : LineRead::Closed;
}

bool Stream::SkipRestOfLine() {
    for (;;) {
        if (Buffered() == 0 && !Fill()) return false;
        const char *start = in_.data() + inPos_;
        const void *lf = memchr(start, '\n', Buffered());
        if (lf) {
            Consume(static_cast<size_t>(static_cast<const char *>(lf) - start) + 1);
            return true;
        }
        Consume(Buffered());
    }
}

size_t Stream::ReadExact(void *buffer, size_t size) {
    char *to = static_cast<char *>(buffer);
    size_t got = 0;
    while (got < size && (Buffered() > 0 || Fill())) {
        const size_t n = std::min(Buffered(), size - got);
        memcpy(to + got, in_.data() + inPos_, n);
        Consume(n);
        got += n;
    }
    return got;
}

size_t Stream::ReadExact(std::string &out, size_t size) {
    out.clear();
    while (out.size() < size && (Buffered() > 0 || Fill())) {
        const size_t n = std::min(Buffered(), size - out.size());
        out.append(in_.data() + inPos_, n);
        Consume(n);
    }
    return out.size();
}

size_t Stream::ReadSome(void *buffer, size_t size) {
    if (size == 0 || (Buffered() == 0 && !Fill())) return 0;
    const size_t n = std::min(Buffered(), size);
    memcpy(buffer, in_.data() + inPos_, n);
    Consume(n);
    return n;
}

bool Stream::InputPending() const { return Buffered() > 0 || (tls_ && SSL_has_pending(tls_.get()) == 1); }

bool Stream::WaitReadable(int timeoutMs) {
    bool other = false;
    return WaitReadable(timeoutMs, -1, other);
}

bool Stream::WaitReadable(int timeoutMs, int other, bool &otherReady) {
    otherReady = false;
    if (InputPending() || ended_ || memory_) return true;
    if (timeoutMs != 0) {
        if (!out_.empty()) Flush();
        BeforeWait();
    }
    // Readable, at its end, failed or closed: a read returns at once.
    const Clock::time_point until =
        timeoutMs < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
    const Wait w = WaitFor(inFd_, POLLIN, &until, other);
    otherReady = w == Wait::Other;
    return w != Wait::Until;
}

void Stream::SetDeadline(int ms, bool renewWhileMoving) {
    deadlineMs_ = ms > 0 ? ms : 0;
    deadlineRenews_ = renewWhileMoving;
    if (deadlineMs_ == 0) return;
    deadline_ = Clock::now() + std::chrono::milliseconds(ms);
    movedAtDeadline_ = moved_;
}

Stream::Wait Stream::WaitFor(int fd, short events, const Clock::time_point *until, int other) {
    const bool input = events & POLLIN;
    if (input && ended_) return Wait::Ended;
    // The goodbye after a timeout or a stop has the grace time, no more.
    const bool goodbye = !input && (end_ == StreamEnd::TimedOut || end_ == StreamEnd::Stopped);
    for (;;) {
        const Clock::time_point now = Clock::now();
        int budget = -1;  // poll's: no limit
        bool idleFirst = false;
        if (until) budget = MillisecondsUntil(*until, now);
        if (!until && idleLimitMs_ > 0) {
            budget = idleLimitMs_;
            idleFirst = true;
        }
        if (deadlineMs_ > 0) {
            const Clock::time_point at = deadline_ + std::chrono::milliseconds(input ? 0 : writeGraceMs_);
            if (at <= now) {
                if (deadlineRenews_ && moved_ != movedAtDeadline_) {
                    // Slow, not stalled: another period from now.
                    deadline_ = now + std::chrono::milliseconds(deadlineMs_);
                    movedAtDeadline_ = moved_;
                    continue;
                }
                EndInput(StreamEnd::TimedOut);
                return Wait::Ended;
            }
            const int left = MillisecondsUntil(at, now);
            if (budget < 0 || left < budget) {
                budget = left;
                idleFirst = false;
            }
        }
        if (goodbye && (budget < 0 || writeGraceMs_ < budget)) {
            budget = writeGraceMs_;
            idleFirst = true;
        }
        pollfd p[3] = {{fd, events, 0}, {stopFd_, POLLIN, 0}, {other, POLLIN, 0}};
        nfds_t count = input && stopFd_ >= 0 ? 2 : 1;
        if (other >= 0) p[count++] = {other, POLLIN, 0};
        const int ready = poll(p, count, budget);
        if (ready < 0) {
            if (errno == EINTR) continue;
            EndInput(StreamEnd::Closed);
            return Wait::Ended;
        }
        if (input && stopFd_ >= 0 && p[1].revents != 0) {
            EndInput(StreamEnd::Stopped);
            return Wait::Ended;
        }
        if (p[0].revents != 0) return Wait::Ready;
        if (other >= 0 && p[count - 1].revents != 0) return Wait::Other;
        // Readable, writable, at its end, failed or closed: the read or
        // write that follows finds out which without waiting.
        if (ready > 0) return Wait::Ready;
        if (until && *until <= Clock::now()) return Wait::Until;
        if (idleFirst) {
            EndInput(StreamEnd::TimedOut);
            return Wait::Ended;
        }
        // The deadline: passed, or to be renewed, at the top.
    }
}

void Stream::BeforeWait() {
    if (!beforeWait_ || !beforeWaitPending_ || !beforeWaitPending_()) return;
    // A peer that sends on at once (pipelining, or answering within the
    // grace time) is not waited for: the hook keeps its work for a wait.
    if (!memory_ && !(tls_ && SSL_has_pending(tls_.get()) == 1)) {
        pollfd p{inFd_, POLLIN, 0};
        if (poll(&p, 1, kBeforeWaitGraceMs) > 0) return;
    }
    beforeWait_();
}

// ---- Output

void Stream::Write(const void *data, size_t size) {
    if (size == 0 || broken_) return;
    const char *bytes = static_cast<const char *>(data);
    if (out_.size() + size < kOutputFlushSize) {
        out_.append(bytes, size);
        return;
    }
    // A large block goes out behind what is corked, without a copy.
    if (size >= kOutputFlushSize) {
        if (Flush()) WriteOut(bytes, size);
        return;
    }
    out_.append(bytes, size);
    Flush();
}

int Stream::Printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int n = VPrintf(format, args);
    va_end(args);
    return n;
}

int Stream::VPrintf(const char *format, va_list args) {
    char small[512];
    va_list copy;
    va_copy(copy, args);
    const int needed = vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if (needed < 0) return needed;
    if (static_cast<size_t>(needed) < sizeof(small)) {
        Write(small, static_cast<size_t>(needed));
        return needed;
    }
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    vsnprintf(text.data(), text.size(), format, args);
    Write(text.data(), static_cast<size_t>(needed));
    return needed;
}

bool Stream::Flush() {
    if (!out_.empty()) {
        WriteOut(out_.data(), out_.size());
        out_.clear();
        if (out_.capacity() > 4 * kOutputFlushSize) out_.shrink_to_fit();
    }
    return !broken_;
}

bool Stream::WriteOut(const char *data, size_t size) {
    while (size > 0 && !broken_) {
        const ssize_t n = RawWrite(data, size);
        if (n <= 0) {
            broken_ = true;
            break;
        }
        moved_ += static_cast<uint64_t>(n);
        counters_.bytesOut += static_cast<uint64_t>(n);
        if (trafficOut_) *trafficOut_ += static_cast<uint64_t>(n);
        data += n;
        size -= static_cast<size_t>(n);
    }
    return !broken_;
}

// ---- TLS

int Stream::AcceptTLS(SSL_CTX *context, int timeoutSeconds) {
    if (memory_ || tls_ || Buffered() > 0 || !context) return -1;
    if (!Flush()) return -1;
    std::unique_ptr<SSL, SSLFree> session(SSL_new(context));
    if (!session) {
        ERR_clear_error();
        return -1;
    }
    // Records are written into a buffer that Flush empties in one write,
    // so that a reply of several records (a message is cut into records of
    // 16 KiB) still leaves in one write; the handshake flushes each flight.
    BIO *socket = BIO_new_socket(outFd_, BIO_NOCLOSE);
    BIO *buffer = socket ? BIO_new(BIO_f_buffer()) : nullptr;
    if (!buffer || BIO_set_write_buffer_size(buffer, kTLSWriteBuffer) != 1) {
        BIO_free(buffer);
        BIO_free(socket);
        ERR_clear_error();
        return -1;
    }
    SSL_set_rfd(session.get(), inFd_);
    SSL_set0_wbio(session.get(), BIO_push(buffer, socket));
    SSL_set_accept_state(session.get());
    // Records are read as whole as the socket has them, not header and body
    // in two reads; what is read ahead shows in InputPending().
    SSL_set_read_ahead(session.get(), 1);
    HandshakeTimeout timeout(inFd_, timeoutSeconds);
    const int rc = SSL_accept(session.get());
    if (rc != 1) {
        const int code = SSL_get_error(session.get(), rc);
        ERR_clear_error();
        return code > 0 ? code : SSL_ERROR_SSL;
    }
    SSL_set_mode(session.get(), SSL_MODE_AUTO_RETRY);
    // From here on every read and write waits in poll(), under the limits.
    SetNonBlocking(inFd_);
    if (outFd_ != inFd_) SetNonBlocking(outFd_);
    tls_ = std::move(session);
    return 0;
}

// ---- Below the buffers

ssize_t Stream::RawRead(char *buffer, size_t size) {
    ++counters_.reads;
    if (memory_) {
        const size_t n = std::min({size, memoryPiece_, memoryIn_.size() - memoryPos_});
        memcpy(buffer, memoryIn_.data() + memoryPos_, n);
        memoryPos_ += n;
        return static_cast<ssize_t>(n);
    }
    if (tls_) {
        // Nothing written to the session around the stream (through `ssl`)
        // stays in the record buffer while the peer is waited for.
        if (!FlushTLS()) return -1;
        for (;;) {
            const int n = SSL_read(tls_.get(), buffer, ClampToInt(size));
            if (n > 0) return n;
            const int code = SSL_get_error(tls_.get(), n);
            ERR_clear_error();
            // The socket is non-blocking: a record not yet whole is waited
            // for under the time limits.
            if (code == SSL_ERROR_WANT_READ && Await(inFd_, POLLIN)) continue;
            if (code == SSL_ERROR_WANT_WRITE && Await(outFd_, POLLOUT)) continue;
            return n < 0 ? n : 0;
        }
    }
    for (;;) {
        // The descriptor was readable (Fill waited): this does not block.
        const ssize_t n = read(inFd_, buffer, size);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            if (errno == EAGAIN && !Await(inFd_, POLLIN)) return -1;
            continue;
        }
        return n;
    }
}

bool Stream::FlushTLS() {
    BIO *out = SSL_get_wbio(tls_.get());
    for (;;) {
        if (BIO_flush(out) == 1) return true;
        const bool retry = BIO_should_retry(out);
        ERR_clear_error();
        if (!retry || !Await(outFd_, POLLOUT)) return false;
    }
}

ssize_t Stream::RawWrite(const char *data, size_t size) {
    ++counters_.writes;
    if (memory_) {
        memoryOut_.append(data, size);
        return static_cast<ssize_t>(size);
    }
    if (tls_) {
        // At most one flush's worth per call, so that the bytes a long
        // write moves count as progress while it goes on.
        const int part = ClampToInt(std::min(size, kOutputFlushSize));
        for (;;) {
            const int n = SSL_write(tls_.get(), data, part);
            if (n > 0) return FlushTLS() ? n : -1;
            const int code = SSL_get_error(tls_.get(), n);
            ERR_clear_error();
            // Called again with the same bytes, as the library wants it.
            if (code == SSL_ERROR_WANT_WRITE && Await(outFd_, POLLOUT)) continue;
            if (code == SSL_ERROR_WANT_READ && Await(inFd_, POLLIN)) continue;
            return -1;
        }
    }
    for (;;) {
        // A peer that went away fails the write instead of raising SIGPIPE;
        // a peer that reads nothing is waited for under the time limits.
        ssize_t n = sendWorks_ ? send(outFd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT) : write(outFd_, data, size);
        if (n < 0 && sendWorks_ && errno == ENOTSOCK) {
            sendWorks_ = false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (Await(outFd_, POLLOUT)) continue;
            return -1;
        }
        return n;
    }
}

}  // namespace Core

// Core::Stream - the one buffered connection stream of the program.
//
// A stream reads from one descriptor and writes to another (the same one
// for a socket), in plain text or, after AcceptTLS, through a TLS session
// the stream owns.  For tests it runs over memory instead: a parser can be
// driven from a string, in pieces as small as one byte per read, without a
// process or a socket.  The stream knows nothing of sessions and uses no
// globals; the session I/O layer (session_io.h) keeps the one stream of a
// protocol process on standard input/output.
//
// Input is read in chunks of up to kReadChunk bytes into the stream's own
// buffer, so a line costs no system call of its own.  Every reader takes
// an explicit bound.  NUL bytes are data like any other byte.
//
// Output is corked: Write and Printf append to the output buffer, which
// leaves in one write (under TLS one SSL_write, whose records are gathered
// and leave in one write too) when
//   - Flush() is called (the end of a reply that must go out now),
//   - it has grown to kOutputFlushSize (a long message in several large
//     writes rather than one huge buffer),
//   - a read must wait for the peer, or WaitReadable is about to wait:
//     whatever was answered so far leaves before the stream waits for the
//     next command, so replies to pipelined commands go out together and
//     no peer waits for a reply still held here.
// After that flush, when no input arrives within a short grace time, the
// owner's before-wait hook runs (the session writes its held log lines
// there).
//
// Waits have time limits.  A stream over descriptors never blocks in a
// read or a write: it waits in poll() for the descriptor, under
//   - the idle limit: no single wait for the peer lasts longer (the
//     protocol's timeout setting),
//   - the deadline: the point in time by which the current command line or
//     command must be through; optionally renewed while bytes move, so that
//     a slow transfer that makes progress is not cut, while a stalled one
//     is; writes may go on for the write grace past it,
//   - the stop descriptor (the process's stop pipe): readable, it ends
//     every wait for input at once.
// Under TLS the socket is non-blocking once the handshake is done, so that
// a record that arrives in parts cannot hold a read past its limit either.
//
// Failures never throw.  End of input, a broken connection, a time limit
// and a stop all read as the end of input, which is final; EndReason()
// tells them apart.  A failed or timed-out write marks the stream broken;
// later output is dropped.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "unique_fd.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace Core {

// The outcome of reading one bounded line.
enum class LineRead {
    Complete,  // a whole line, its line end included
    TooLong,   // a longer line: read to its end and dropped
    Closed,    // the input ended (a line it cut off is dropped)
};

// Why the input of a stream ended.
enum class StreamEnd {
    Open,      // it has not
    Closed,    // the peer closed it, or the connection failed
    TimedOut,  // the idle limit or the deadline passed
    Stopped,   // the stop descriptor became readable
};

class Stream {
public:
    static constexpr size_t kReadChunk = 16 * 1024;
    static constexpr size_t kOutputFlushSize = 64 * 1024;
    // Room for the TLS records of one flush (kOutputFlushSize of text and
    // the records' own bytes).
    static constexpr int kTLSWriteBuffer = 80 * 1024;

    // Input for a stream over memory: `data` is handed out in pieces of at
    // most `piece` bytes, one piece per read, then the input ends.
    struct MemoryInput {
        std::string data;
        size_t piece = kReadChunk;
    };

    // System calls (or memory pieces) and bytes moved so far.  Bytes in
    // are the bytes handed to readers (dropped over-long lines included),
    // bytes out those that left the stream.
    struct Counters {
        uint64_t reads = 0, writes = 0;
        uint64_t bytesIn = 0, bytesOut = 0;
    };

    // Over descriptors the caller keeps open (standard input/output).
    Stream(int inFd, int outFd);
    // Over a connected socket the stream owns.
    explicit Stream(UniqueFd socket);
    // Over memory; what is written collects in MemoryOutput().
    explicit Stream(MemoryInput input);
    // Flushes what is still corked; frees the TLS session, closes an owned
    // socket.
    ~Stream();
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    // ---- Input

    // One whole line of at most `limit` bytes (limit >= 1), its line end
    // included.  A longer line is read on to its end and dropped (TooLong,
    // `line` empty): no part of it is ever taken for a line of its own.
    LineRead ReadLine(std::string &line, size_t limit);
    // The next piece of a line: the bytes up to and including the next LF,
    // at most `limit` of them, so that a longer line arrives in several
    // pieces.  False at the end of input; a piece that had not reached its
    // LF or the limit by then is dropped.
    bool ReadLinePiece(std::string &piece, size_t limit);
    // Reads on to the end of the current line and drops the rest of it, its
    // LF included (after a piece that stopped at its limit); false when the
    // input ended first.
    bool SkipRestOfLine();
    // Appends the bytes through the next LF, at most `limit`, to `out` and
    // returns their number; fewer without an LF only at the end of input.
    size_t ReadUpToLF(std::string &out, size_t limit);
    // Exactly `size` bytes (for literals and message data); fewer only at
    // the end of input.  Returns the number read.
    size_t ReadExact(void *buffer, size_t size);
    // Replaces `out` with exactly `size` bytes, fewer only at the end.
    size_t ReadExact(std::string &out, size_t size);
    // Up to `size` bytes of what is there: the buffered bytes, or else one
    // read.  0 at the end of input.  For relays that pass data through.
    size_t ReadSome(void *buffer, size_t size);

    // Bytes received and not yet consumed, in the stream's own buffer.
    size_t Buffered() const { return in_.size() - inPos_; }
    // True when input is held above the descriptor, so that a poll on the
    // descriptor alone would miss it: bytes in the stream's buffer, or
    // bytes the TLS layer holds (decrypted, or records it read ahead; a
    // read may still wait for the rest of a record).
    bool InputPending() const;
    // True when a read would not block: InputPending(), the end of input,
    // or the descriptor readable within `timeoutMs` (0 only looks, -1
    // waits without limit).  Before waiting, pending output is flushed.
    // The deadline and the stop descriptor end the input (true, with its
    // EndReason()); the idle limit does not apply.  False when the time
    // ran out.
    bool WaitReadable(int timeoutMs);
    // The same, and also true, with `otherReady` set, as soon as `other`
    // (a descriptor of the caller's, -1: none) is readable.
    bool WaitReadable(int timeoutMs, int other, bool &otherReady);
    // The descriptor input comes from, for a caller that waits on it
    // together with others (after asking InputPending()); -1 over memory.
    int InputFd() const { return memory_ ? -1 : inFd_; }

    // Why the input ended (Open while it has not).
    StreamEnd EndReason() const { return end_; }

    // ---- Time limits (a stream over memory never waits)

    // No single wait for the peer, reading or writing, lasts longer than
    // `ms` (0: no limit).
    void SetIdleLimit(int ms) { idleLimitMs_ = ms > 0 ? ms : 0; }
    // Reads and writes must be through within `ms` from now (0 or less
    // clears it).  With `renewWhileMoving`, a deadline that passes after
    // bytes moved since it was set (or last renewed) is set `ms` further.
    void SetDeadline(int ms, bool renewWhileMoving = false);
    void ClearDeadline() { deadlineMs_ = 0; }
    // Writes may go on this long past the deadline, and after the input
    // timed out or was stopped each write wait lasts at most this long, so
    // that a goodbye cannot hold the session.
    void SetWriteGrace(int ms) { writeGraceMs_ = ms > 0 ? ms : 0; }
    static constexpr int kDefaultWriteGraceMs = 2000;
    // Input waits end (Stopped) as soon as `fd` is readable; -1: none.
    void WatchStop(int fd) { stopFd_ = fd; }

    // ---- Output

    void Write(const void *data, size_t size);
    void Write(std::string_view text) { Write(text.data(), text.size()); }
    // printf formatting into the output buffer; returns the length of the
    // formatted text, negative on a formatting error.
    int Printf(const char *format, ...) __attribute__((format(printf, 2, 3)));
    int VPrintf(const char *format, va_list args);
    // Sends everything corked; false when the connection is broken.
    bool Flush();
    size_t Unflushed() const { return out_.size(); }
    bool Broken() const { return broken_; }

    // `hook` runs after the output is flushed and before the stream waits
    // for input (a blocking read or WaitReadable with a time), when
    // `pending` says it has work and no input arrives within
    // kBeforeWaitGraceMs; null: nothing.
    void SetBeforeWait(bool (*pending)(), void (*hook)()) {
        beforeWaitPending_ = pending;
        beforeWait_ = hook;
    }
    static constexpr int kBeforeWaitGraceMs = 10;

    // ---- TLS

    // Makes this a TLS server stream: a session from `context` on the
    // stream's descriptors, and its handshake under a receive timeout of
    // `timeoutSeconds` on the input socket (0: none; cleared again in every
    // outcome).  Corked output is flushed first.  Returns 0 on success; a
    // failed handshake returns the library's SSL_get_error() code (> 0) and
    // leaves the stream plain.  -1: no session was made, because the stream
    // is over memory, already in TLS, input is buffered (it would be plain
    // text taken for protected), or the library failed.
    int AcceptTLS(SSL_CTX *context, int timeoutSeconds);
    bool IsTLS() const { return tls_ != nullptr; }
    // The TLS session (owned by the stream), or null.
    SSL *TLS() const { return tls_.get(); }

    // ---- Accounting

    const Counters &counters() const { return counters_; }
    // Also adds the bytes in and out to these counters (either may be
    // null), for the owner's statistics.
    void CountTrafficInto(uint64_t *in, uint64_t *out) {
        trafficIn_ = in;
        trafficOut_ = out;
    }
    // Everything written to a stream over memory.
    const std::string &MemoryOutput() const { return memoryOut_; }

private:
    struct SSLFree {
        void operator()(SSL *s) const;
    };

    using Clock = std::chrono::steady_clock;
    enum class Wait { Ready, Until, Ended, Other };

    // Reads more into the input buffer; false at the end of input.
    bool Fill();
    // Waits until `fd` has `events` (POLLIN or POLLOUT) under the time
    // limits, and for input the stop descriptor; Until when `until` (if
    // given) came first.  Ended: the input ended, EndReason() says why.
    // `other`: another descriptor whose readability ends the wait (Other).
    Wait WaitFor(int fd, short events, const Clock::time_point *until, int other = -1);
    // WaitFor without a time of its own: true when `fd` is ready.
    bool Await(int fd, short events) { return WaitFor(fd, events, nullptr) == Wait::Ready; }
    // Ends the input (final) for `why`, unless it ended already.
    void EndInput(StreamEnd why);
    // Sends what the TLS layer holds in its record buffer.
    bool FlushTLS();
    // Marks `n` buffered bytes as consumed.
    void Consume(size_t n);
    // One read or write below the buffers: TLS, memory or descriptor.
    ssize_t RawRead(char *buffer, size_t size);
    ssize_t RawWrite(const char *data, size_t size);
    bool WriteOut(const char *data, size_t size);
    // The before-wait hook, if input does not arrive within the grace time.
    void BeforeWait();

    int inFd_ = -1, outFd_ = -1;
    UniqueFd owned_;
    bool memory_ = false;
    std::string memoryIn_;
    size_t memoryPos_ = 0, memoryPiece_ = 0;
    std::string memoryOut_;
    std::unique_ptr<SSL, SSLFree> tls_;
    bool sendWorks_ = true;  // the output is a socket: send without SIGPIPE

    std::string in_;     // received bytes; those before inPos_ are consumed
    size_t inPos_ = 0;
    bool ended_ = false;  // the input ended; final
    StreamEnd end_ = StreamEnd::Open;
    std::string out_;    // corked output
    bool broken_ = false;
    bool (*beforeWaitPending_)() = nullptr;
    void (*beforeWait_)() = nullptr;

    int idleLimitMs_ = 0;
    int deadlineMs_ = 0;  // 0: no deadline
    bool deadlineRenews_ = false;
    Clock::time_point deadline_;
    uint64_t movedAtDeadline_ = 0;
    int writeGraceMs_ = kDefaultWriteGraceMs;
    int stopFd_ = -1;
    uint64_t moved_ = 0;  // bytes read or written below the buffers

    Counters counters_;
    uint64_t *trafficIn_ = nullptr, *trafficOut_ = nullptr;
};

}  // namespace Core

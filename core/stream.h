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
// Failures never throw.  End of input, a broken connection and a read
// interrupted by a signal (the protocol sessions' handlers close standard
// input to end a pending read) all read as the end of input, which is
// final.  A failed write marks the stream broken; later output is dropped.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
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
    // False when the time ran out or the wait was interrupted.
    bool WaitReadable(int timeoutMs);
    // The descriptor input comes from, for a caller that waits on it
    // together with others (after asking InputPending()); -1 over memory.
    int InputFd() const { return memory_ ? -1 : inFd_; }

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

    // Reads more into the input buffer; false at the end of input.
    bool Fill();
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
    std::string out_;    // corked output
    bool broken_ = false;
    bool (*beforeWaitPending_)() = nullptr;
    void (*beforeWait_)() = nullptr;

    Counters counters_;
    uint64_t *trafficIn_ = nullptr, *trafficOut_ = nullptr;
};

}  // namespace Core

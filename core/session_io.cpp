// Session I/O over the current session's stream.
#include "session_io.h"

#include <unistd.h>

#include <cstring>
#include <limits>
#include <string>

#include "session.h"

namespace {

// size * count, or 0 when it does not fit.
size_t Total(size_t size, size_t count) {
    // For example, size 2 and count SIZE_MAX give 0, so callers move no bytes.
    return count > std::numeric_limits<size_t>::max() / size ? 0 : size * count;
}

}  // namespace

// The current session is looked up on every call, so I/O follows the innermost Session still
// alive.
Core::Stream &ServerStream() { return Core::Session::Current().stream(); }

int my_vprintf(const char *format, va_list args) { return ServerStream().VPrintf(format, args); }

int my_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int written = my_vprintf(format, args);
    va_end(args);
    return written;
}

// Reports whole items only, total/size, or 0 once the stream is broken.
size_t my_fwrite(const void *data, size_t size, size_t count, FILE *file) {
    if (size == 0 || count == 0) return 0;
    if (file != stdout) return fwrite(data, size, count, file);
    Core::Stream &stream = ServerStream();
    const size_t total = Total(size, count);
    stream.Write(data, total);
    return stream.Broken() ? 0 : total / size;
}

size_t my_fread(void *buffer, size_t size, size_t count, FILE *file) {
    if (size == 0 || count == 0) return 0;
    if (file != stdin) return fread(buffer, size, count, file);
    // A short read counts only whole items: 10 bytes with size 4 give 2.
    return ServerStream().ReadExact(buffer, Total(size, count)) / size;
}

char *my_fgets(char *buffer, int length, FILE *file) {
    if (!buffer || length <= 0) return nullptr;
    if (file != stdin) return fgets(buffer, length, file);
    Core::Stream &stream = ServerStream();
    // One byte is kept for the NUL, so length 1 gives an empty string, not null, as fgets does.
    const size_t limit = static_cast<size_t>(length) - 1;
    if (limit == 0) {
        buffer[0] = '\0';
        return buffer;
    }
    std::string piece;
    stream.ReadUpToLF(piece, limit);
    // At the end of input fgets returns what it had; under TLS a line cut
    // off by the end is lost.
    const bool cutOff = piece.size() < limit && (piece.empty() || piece.back() != '\n');
    if (piece.empty() || (cutOff && stream.IsTLS())) return nullptr;
    memcpy(buffer, piece.data(), piece.size());
    buffer[piece.size()] = '\0';
    return buffer;
}

int my_fflush(FILE *file) {
    if (file != stdout) return fflush(file);
    // Flush reports success as true, which maps to fflush's 0.
    return ServerStream().Flush() ? 0 : EOF;
}

bool ReadLinePiece(std::string &piece, size_t limit) { return ServerStream().ReadLinePiece(piece, limit); }

LineRead ReadBoundedLine(std::string &line, size_t limit) { return ServerStream().ReadLine(line, limit); }

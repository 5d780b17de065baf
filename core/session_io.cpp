// Session I/O over plain stdio or the server TLS session.
#include "session_io.h"

#include <openssl/ssl.h>

#include <cstring>
#include <string>

#include "globals.h"

int my_vprintf(const char *format, va_list args) {
    int written;
    if (bIO_SSL) {
        // Format into a buffer sized to the output, then one TLS write.
        va_list copy;
        va_copy(copy, args);
        int needed = vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        if (needed < 0) return needed;
        std::string buffer(static_cast<size_t>(needed) + 1, '\0');
        vsnprintf(buffer.data(), buffer.size(), format, args);
        written = needed > 0 ? SSL_write(ssl, buffer.data(), needed) : 0;
    } else {
        written = vfprintf(stdout, format, args);
        size_t len = strlen(format);
        if (len > 0 && format[len - 1] == '\n') fflush(stdout);
    }
    if (written > 0) iTrafficOut += static_cast<uint64_t>(written);
    return written;
}

int my_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    int written = my_vprintf(format, args);
    va_end(args);
    return written;
}

size_t my_fwrite(const void *data, size_t size, size_t count, FILE *file) {
    if (size == 0 || count == 0) return 0;
    size_t result;
    if (bIO_SSL && file == stdout) {
        size_t total = size * count;
        int written = SSL_write(ssl, data, static_cast<int>(total));
        if (written <= 0) return 0;
        iTrafficOut += static_cast<uint64_t>(written);
        return static_cast<size_t>(written) / size;
    }
    result = fwrite(data, size, count, file);
    if (file == stdout) iTrafficOut += result * size;
    return result;
}

size_t my_fread(void *buffer, size_t size, size_t count, FILE *file) {
    if (size == 0 || count == 0) return 0;
    if (bIO_SSL && file == stdin) {
        size_t total = size * count, got = 0;
        char *out = static_cast<char *>(buffer);
        while (got < total) {
            int n = SSL_read(ssl, out + got, static_cast<int>(total - got));
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        iTrafficIn += got;
        return got / size;
    }
    size_t result = fread(buffer, size, count, file);
    if (file == stdin) iTrafficIn += result * size;
    return result;
}

char *my_fgets(char *buffer, int length, FILE *file) {
    if (!buffer || length <= 0) return nullptr;
    if (bIO_SSL && file == stdin) {
        memset(buffer, 0, static_cast<size_t>(length));
        int pos = 0;
        while (pos < length - 1) {
            char c;
            if (SSL_read(ssl, &c, 1) <= 0) return nullptr;
            buffer[pos++] = c;
            if (c == '\n') break;
        }
        iTrafficIn += static_cast<uint64_t>(pos);
        return buffer;
    }
    char *result = fgets(buffer, length, file);
    if (result && file == stdin) iTrafficIn += strlen(result);
    return result;
}

namespace {

// The next byte from the client, or -1 at the end of input or on an error.
// Plain input goes through stdin's buffer, which my_fgets and my_fread
// share, so the readers can be mixed.
int NextByte() {
    if (bIO_SSL) {
        unsigned char c;
        return SSL_read(ssl, &c, 1) == 1 ? c : -1;
    }
    const int c = getc_unlocked(stdin);
    return c == EOF ? -1 : c;
}

// Reads and drops the rest of a line; false when the input ended first.
bool SkipRestOfLine() {
    for (;;) {
        const int c = NextByte();
        if (c < 0) return false;
        ++iTrafficIn;
        if (c == '\n') return true;
    }
}

}  // namespace

bool ReadLinePiece(std::string &piece, size_t limit) {
    piece.clear();
    while (piece.size() < limit) {
        const int c = NextByte();
        if (c < 0) {
            iTrafficIn += piece.size();
            piece.clear();
            return false;
        }
        piece.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    iTrafficIn += piece.size();
    return !piece.empty();
}

LineRead ReadBoundedLine(std::string &line, size_t limit) {
    if (!ReadLinePiece(line, limit)) return LineRead::Closed;
    if (line.back() == '\n') return LineRead::Complete;
    line.clear();
    return SkipRestOfLine() ? LineRead::TooLong : LineRead::Closed;
}

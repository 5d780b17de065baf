// Literals sent straight from a message's source: the bytes go from the
// open source to the client in chunks, so a large message never has to be
// held in memory, let alone copied into a response text.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/session_io.h"
#include "imap_fetch.h"

namespace IMAPFetch {

namespace {
constexpr size_t kChunk = 64 * 1024;
}

int64_t SourceLength(FILE *source) {
    struct stat st;
    if (fstat(fileno(source), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

std::string ReadFromSource(FILE *source, int64_t count) {
    std::string text(static_cast<size_t>(std::max<int64_t>(count, 0)), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const size_t n = fread(text.data() + got, 1, text.size() - got, source);
        if (n == 0) break;
        got += n;
    }
    text.resize(got);
    return text;
}

bool SendFromSource(FILE *source, int64_t offset, int64_t count) {
    std::vector<char> chunk(kChunk);
    int64_t left = count;
    if (fseeko(source, offset, SEEK_SET) == 0) {
        while (left > 0) {
            const size_t n = fread(chunk.data(), 1, static_cast<size_t>(std::min<int64_t>(left, kChunk)), source);
            if (n == 0) break;
            my_fwrite(chunk.data(), 1, n, stdout);
            left -= static_cast<int64_t>(n);
        }
    }
    if (left <= 0) return true;
    memset(chunk.data(), ' ', chunk.size());
    while (left > 0) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(left, kChunk));
        my_fwrite(chunk.data(), 1, n, stdout);
        left -= static_cast<int64_t>(n);
    }
    return false;
}

}  // namespace IMAPFetch

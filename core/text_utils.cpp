// Small shared helpers of Core::Utils: MD5 text, trimming, splitting outside
// quotation marks, regular-expression helpers, the loose domain comparison,
// random keys, the guarded allocator and the one-line file and string
// helpers of the plugin interface.
#define PCRE2_CODE_UNIT_WIDTH 8

#include <fcntl.h>
#include <pcre2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include "exception.h"
#include "utils.h"

namespace Core {

namespace {

// Lets a unique_ptr free a compiled pattern on every return path of Match, failed match-data
// creation included.
struct PCRE2CodeDeleter {
    void operator()(pcre2_code *code) const { pcre2_code_free(code); }
};
// Frees the match data the same way when Match returns early or normally.
struct PCRE2MatchDataDeleter {
    void operator()(pcre2_match_data *data) const { pcre2_match_data_free(data); }
};

// Closes a descriptor on scope exit.
class FileDescriptor {
public:
    // Takes ownership of `fd`; a negative value, such as a failed open() result wrapped directly,
    // is never closed.
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Fills `buffer` from the kernel's generator; OpenSSL's as a fallback.
void FillRandom(unsigned char *buffer, size_t size) {
    // getrandom may deliver fewer bytes than asked, so the loop keeps going from `done`; a return
    // of 0 or an EINTR just retries, while any other error leaves the loop with the buffer partly
    // filled.
    size_t done = 0;
    while (done < size) {
        const ssize_t got = getrandom(buffer + done, size - done, 0);
        if (got > 0) {
            done += static_cast<size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            break;
        }
    }
    // The OpenSSL fallback fills only the bytes still missing; when it fails too, the caller gets
    // an exception rather than a partly random buffer.
    if (done == size) return;
    if (RAND_bytes(buffer + done, static_cast<int>(size - done)) != 1)
        throw Exception("Random numbers", "No cryptographic random source available");
}

}  // namespace

// Byte-by-byte comparison after tolower in the current C locale; names of different lengths are
// never equal, so no byte is read past the shorter one.
bool Utils::EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// A request for 0 bytes allocates 1, so a caller always gets a non-null pointer; on failure the
// process exits, so callers never check for null.
void *Utils::SafeMalloc(size_t size) {
    void *memory = malloc(size > 0 ? size : 1);
    if (memory == nullptr) {
        fprintf(stderr, "Out of memory (tried to allocate %zu bytes)\n", size);
        exit(1);
    }
    return memory;
}

// Lowercase hex, two characters per digest byte: MD5's 16 bytes become 32 characters.
std::string Utils::MD5(const std::string &data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &digestLength, EVP_md5(), nullptr) != 1)
        throw Exception("MD5", "EVP_Digest failed");

    static const char hex[] = "0123456789abcdef";
    std::string result;
    result.reserve(digestLength * 2);
    for (unsigned int i = 0; i < digestLength; ++i) {
        result += hex[digest[i] >> 4];
        result += hex[digest[i] & 0x0f];
    }
    return result;
}

// Edits `text` in place and also returns a copy; when every character is in `characters`, the
// search gives npos and the whole string is erased.
std::string Utils::RTrim(std::string &text, const std::string &characters) {
    const size_t last = text.find_last_not_of(characters);
    text.erase(last == std::string::npos ? 0 : last + 1);
    return text;
}

// Trimming the right side first leaves the left search to find a character unless everything was
// trimmed.
std::string Utils::Trim(std::string &text, const std::string &characters) {
    RTrim(text, characters);
    text.erase(0, text.find_first_not_of(characters));  // npos only when already empty
    return text;
}

// Example with ',': `a, "b,c" ,,d` gives "a", "b,c" and "d"; the quoted comma does not split, the
// quotes are dropped unless keepQuotes, blanks are trimmed and empty pieces are skipped. A
// backslash is dropped and the next character is taken literally, so \" adds a quote without
// toggling.
void Utils::ExplodeOutsideOfQuotation(std::string text, std::vector<std::string> &parts,
                                      char separator, bool keepQuotes) {
    static const std::string blanks = "\t ";
    parts.clear();

    std::string piece;
    bool inQuotes = false;
    bool escaped = false;
    auto endPiece = [&] {
        Trim(piece, blanks);
        if (!piece.empty()) parts.push_back(piece);
        piece.clear();
    };

    for (const char c : text) {
        if (c == separator && !inQuotes) {
            endPiece();  // a pending escape carries over to the next character
        } else if (escaped) {
            piece += c;
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '"') {
            inQuotes = !inQuotes;
            if (keepQuotes) piece += c;
        } else {
            piece += c;
        }
    }
    endPiece();
}

// Puts a backslash before each listed character: "a.b" becomes "a\.b".
std::string Utils::PCREEscape(const std::string &text) {
    static constexpr std::string_view special = "!$()*+./:<=>?[\\]^{|}";
    std::string result;
    result.reserve(text.size() * 2);
    for (const char c : text) {
        if (special.find(c) != std::string_view::npos) result += '\\';
        result += c;
    }
    return result;
}

// The pattern is compiled on every call; a pattern that fails to compile or data that cannot be
// allocated reads as no match. The match is unanchored, so a hit anywhere in `subject` counts.
bool Utils::Match(std::string pattern, const std::string &subject, bool caseless) {
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    std::unique_ptr<pcre2_code, PCRE2CodeDeleter> code(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      caseless ? PCRE2_CASELESS : 0, &errorCode, &errorOffset, nullptr));
    if (!code) return false;

    std::unique_ptr<pcre2_match_data, PCRE2MatchDataDeleter> matchData(
        pcre2_match_data_create_from_pattern(code.get(), nullptr));
    if (!matchData) return false;

    const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                               subject.size(), 0, 0, matchData.get(), nullptr);
    return rc >= 0;
}

// Example: "mail.example.org" and "Example.org" are not equal; the longer one's last two labels
// are "example.org" (11 bytes), both names end in those 11 bytes ignoring case, so they match. A
// name with fewer than two dots uses its whole length.
bool Utils::DomainMatches(const std::string &a, const std::string &b) {
    if (EqualsIgnoringCase(a, b)) return true;

    // The last two labels of the longer name (b on a tie), or all of it.
    const std::string &longer = a.size() > b.size() ? a : b;
    size_t tailLength = longer.size();
    const size_t lastDot = longer.rfind('.');
    if (lastDot != std::string::npos && lastDot > 0) {
        const size_t secondDot = longer.rfind('.', lastDot - 1);
        if (secondDot != std::string::npos) tailLength = longer.size() - secondDot - 1;
    }

    if (a.size() < tailLength || b.size() < tailLength) return false;
    return EqualsIgnoringCase(std::string_view(a).substr(a.size() - tailLength),
                              std::string_view(b).substr(b.size() - tailLength));
}

// An optional leading minus is skipped; the empty string and a lone "-" also return true.
bool Utils::IsNumeric(const std::string &text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == 0 && text[i] == '-') continue;
        if (!isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// Only a leading '1' is true; "true", "yes" and null are false.
bool Utils::StrToBool(const char *text) { return text != nullptr && text[0] == '1'; }

char *Utils::StrToLower(char *text) {
    for (char *p = text; p && *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return text;
}

char *Utils::StrToUpper(char *text) {
    for (char *p = text; p && *p; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    return text;
}

// stat follows symbolic links; any existing entry, a directory included, counts.
bool Utils::FileExists(const char *path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0;
}

// A missing file and an empty file both give 0.
int64_t Utils::FileSize(const char *path) {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) return 0;
    return static_cast<int64_t>(st.st_size);
}

// Example: 1500 ms is 1 s and 500000000 ns; nanosleep writes the unslept time back, so a wait cut
// short by a signal resumes only for the rest.
void Utils::MilliSleep(unsigned int milliseconds) {
    timespec remaining{static_cast<time_t>(milliseconds / 1000),
                       static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

// Creates a missing file; O_NONBLOCK keeps the open from waiting on a FIFO. futimens with null
// sets both times to now, and the descriptor closes on return.
bool Utils::Touch(const char *path) {
    if (path == nullptr) return false;
    const FileDescriptor fd(open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
    if (fd.get() < 0) return false;
    return futimens(fd.get(), nullptr) == 0;
}

void Utils::MakeRandomKey(char *buffer, int length) {
    static constexpr char alphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static constexpr unsigned alphabetSize = sizeof(alphabet) - 1;              // 62
    static constexpr unsigned acceptBelow = 256 - 256 % alphabetSize;           // 248
    static_assert(alphabetSize == 62 && acceptBelow == 248);

    if (buffer == nullptr) return;
    int written = 0;
    unsigned char pool[64];
    // Each pool of 64 bytes yields about 62 characters (64 × 248 / 256), so the loop refills until
    // `length` are written; 248 is 4 × 62, so each character has exactly four byte values. A
    // length of 0 or less writes only the terminator.
    while (written < length) {
        FillRandom(pool, sizeof(pool));
        for (const unsigned char byte : pool) {
            if (written == length) break;
            if (byte >= acceptBelow) continue;  // keeps every character equally likely
            buffer[written++] = alphabet[byte % alphabetSize];
        }
    }
    // The buffer must hold length + 1 bytes for this terminator.
    buffer[written] = '\0';
}

}  // namespace Core

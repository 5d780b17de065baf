// Base64 encoding and decoding for Core::Utils, in the standard alphabet and
// in the IMAP mailbox-name alphabet (where "," takes the place of "/" and no
// "=" padding is written).  Results are malloc'd and freed by the caller.
#include <array>
#include <cstring>

#include "utils.h"

namespace Core {

// Values 0..63; the 65th byte is the terminator.  External linkage: the
// IMAP mailbox-name encoder uses the modified table directly.
extern constexpr char base64_table[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
extern constexpr char base64_table_m[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

namespace {

constexpr signed char kNotInAlphabet = -1;

// Reverse lookup: byte -> 6-bit value, or kNotInAlphabet.
constexpr std::array<signed char, 256> MakeReverseTable(const char *table) {
    std::array<signed char, 256> reverse{};
    for (auto &entry : reverse) entry = kNotInAlphabet;
    for (int value = 0; value < 64; ++value)
        reverse[static_cast<unsigned char>(table[value])] = static_cast<signed char>(value);
    return reverse;
}

constexpr auto kReverseStandard = MakeReverseTable(base64_table);
constexpr auto kReverseModified = MakeReverseTable(base64_table_m);

}  // namespace

char *Utils::Base64Encode(const char *data, bool modified, int length) {
    const char *table = modified ? base64_table_m : base64_table;
    const auto *in = reinterpret_cast<const unsigned char *>(data ? data : "");
    const size_t inLength = length < 0 ? strlen(reinterpret_cast<const char *>(in))
                                       : static_cast<size_t>(length);

    // Room for twice the input plus a margin; the encoding needs 4/3.
    char *result = static_cast<char *>(SafeMalloc(inLength * 2 + 100));
    char *out = result;

    size_t pos = 0;
    for (; inLength - pos >= 3; pos += 3) {
        const unsigned char a = in[pos], b = in[pos + 1], c = in[pos + 2];
        *out++ = table[a >> 2];
        *out++ = table[((a & 0x03) << 4) | (b >> 4)];
        *out++ = table[((b & 0x0f) << 2) | (c >> 6)];
        *out++ = table[c & 0x3f];
    }

    const size_t rest = inLength - pos;
    if (rest > 0) {
        const unsigned char a = in[pos];
        const unsigned char b = rest > 1 ? in[pos + 1] : 0;
        *out++ = table[a >> 2];
        *out++ = table[((a & 0x03) << 4) | (b >> 4)];
        if (rest > 1)
            *out++ = table[(b & 0x0f) << 2];
        else if (!modified)
            *out++ = '=';
        if (!modified) *out++ = '=';
    }

    *out = '\0';
    return result;
}

char *Utils::Base64Decode(const char *text, bool modified, int *length) {
    const auto &reverse = modified ? kReverseModified : kReverseStandard;
    const auto *in = reinterpret_cast<const unsigned char *>(text ? text : "");
    const size_t inLength = strlen(reinterpret_cast<const char *>(in));

    // Every group of up to four characters yields three bytes, plus the two
    // terminating zero bytes: never more than the text length plus 4.
    auto *result = static_cast<unsigned char *>(SafeMalloc(inLength + 4));
    unsigned char *out = result;

    unsigned char group[4] = {};
    size_t filled = 0;
    auto flush = [&] {
        *out++ = static_cast<unsigned char>((group[0] << 2) | (group[1] >> 4));
        *out++ = static_cast<unsigned char>((group[1] << 4) | (group[2] >> 2));
        *out++ = static_cast<unsigned char>((group[2] << 6) | group[3]);
        group[0] = group[1] = group[2] = group[3] = 0;
        filled = 0;
    };

    for (size_t pos = 0; pos < inLength; ++pos) {
        const signed char value = reverse[in[pos]];
        if (value == kNotInAlphabet) continue;
        group[filled++] = static_cast<unsigned char>(value);
        if (filled == 4) flush();
    }
    if (filled > 0) flush();  // the missing values are already zero

    *out++ = 0;
    *out++ = 0;
    if (length) *length = static_cast<int>(out - result);
    return reinterpret_cast<char *>(result);
}

}  // namespace Core

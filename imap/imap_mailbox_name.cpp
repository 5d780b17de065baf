// Mailbox names on the wire: modified UTF-7 (RFC 3501 section 5.1.3) over
// the stored 8-bit names, one byte per character.
//
// Printable ASCII stands for itself, "&" is written "&-", and every run of
// other bytes is written "&" + Base64 of its UTF-16 code units (alphabet
// with "+" and ",", no padding) + "-".  Decoding turns code units up to
// 0xFF back into their byte; a character beyond that has no 8-bit form
// and becomes "?" (a surrogate pair counts as one character).  A run
// without its closing "-" at the end of a name is dropped.
#include <string>

#include "core/utils.h"
#include "imap.h"

namespace {

int ModifiedBase64Value(char c) {
    for (int value = 0; value < 64; ++value)
        if (Core::base64_table_m[value] == c) return value;
    return -1;
}

void EncodeRun(const std::string &run, std::string &out) {
    // Each byte is one UTF-16 code unit: a zero high byte, then the byte.
    std::string units;
    units.reserve(run.size() * 2);
    for (const char c : run) {
        units += '\0';
        units += c;
    }
    out += '&';
    unsigned bits = 0;
    int count = 0;
    for (const char c : units) {
        bits = (bits << 8) | static_cast<unsigned char>(c);
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += Core::base64_table_m[(bits >> count) & 0x3f];
        }
    }
    if (count > 0) out += Core::base64_table_m[(bits << (6 - count)) & 0x3f];
    out += '-';
}

void DecodeRun(const std::string &run, std::string &out) {
    unsigned bits = 0;
    int count = 0;
    bool afterHighSurrogate = false;
    for (const char c : run) {
        const int value = ModifiedBase64Value(c);
        if (value < 0) continue;
        bits = ((bits << 6) | static_cast<unsigned>(value)) & 0xffffff;
        count += 6;
        if (count < 16) continue;
        count -= 16;
        const unsigned unit = (bits >> count) & 0xffff;
        if (unit <= 0xff) {
            out += static_cast<char>(unit);
        } else if (unit >= 0xdc00 && unit <= 0xdfff && afterHighSurrogate) {
            // The second half of a pair already written as "?".
        } else {
            out += '?';
        }
        afterHighSurrogate = unit >= 0xd800 && unit <= 0xdbff;
    }
}

}  // namespace

namespace IMAPHelper {

bool UTF7MustEncode(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return !(u == 0 || u == '\t' || u == '\n' || u == '\r' || (u >= 0x20 && u <= 0x7e));
}

std::string StrEncode(const std::string &name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        if (name[i] == '&') {
            out += "&-";
            ++i;
        } else if (!UTF7MustEncode(name[i])) {
            out += name[i++];
        } else {
            size_t end = i;
            while (end < name.size() && UTF7MustEncode(name[end])) ++end;
            EncodeRun(name.substr(i, end - i), out);
            i = end;
        }
    }
    return out;
}

std::string StrDecode(const std::string &name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        if (name[i] != '&') {
            out += name[i++];
            continue;
        }
        const size_t end = name.find('-', i + 1);
        if (end == std::string::npos) break;  // unterminated run
        if (end == i + 1)
            out += '&';
        else
            DecodeRun(name.substr(i + 1, end - i - 1), out);
        i = end + 1;
    }
    return out;
}

std::string MailboxArgument(const std::string &token) {
    std::string name = StrDecode(token);
    if (!name.empty() && name.back() == '/') name.pop_back();
    return name;
}

}  // namespace IMAPHelper

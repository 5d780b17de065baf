// AppendIMAPString: a value as an IMAP string inside a response line.
//
// A quoted string carries only 7-bit text without CR, LF and NUL; anything
// else goes as a literal, which a server may send in the middle of a line.
#include <string>
#include <string_view>

#include "mail_parser.h"

void AppendIMAPString(std::string_view text, std::string &out) {
    bool literal = false;
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u == '\r' || u == '\n' || u == 0 || u >= 0x80) {
            literal = true;
            break;
        }
    }
    if (literal) {
        out += '{';
        out += std::to_string(text.size());
        out += "}\r\n";
        out.append(text);
        return;
    }
    out += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

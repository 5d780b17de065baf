// MailParser::FindPart: the node a section's part path ("1.2") names.
//
// Each dot-separated number n moves to child n when the current node has at
// least n children; anything else (0, a number beyond the children, a piece
// that is no number) stays at the current node.  So BODY[1] of a message
// that is not multipart is the message's own body.
#include <string_view>

#include "mail_parser.h"

const MailStructItem *MailParser::FindPart(const MailStructItem &root, std::string_view path) {
    const MailStructItem *node = &root;
    while (!path.empty()) {
        const size_t dot = path.find('.');
        const std::string_view piece = path.substr(0, dot);
        path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);

        size_t n = 0;
        bool number = !piece.empty();
        for (const char c : piece) {
            if (c < '0' || c > '9' || n > node->children.size()) {
                number = false;
                break;
            }
            n = n * 10 + static_cast<size_t>(c - '0');
        }
        if (number && n >= 1 && n <= node->children.size()) node = node->children[n - 1].get();
    }
    return node;
}

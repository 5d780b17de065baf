// MailParser::BodyStructure and ParseKeyVal: the IMAP BODY and BODYSTRUCTURE
// forms of a parsed tree.
//
// Field values are used as written (no case change, no trimming) and go out
// through AppendIMAPString, so any byte a header can hold is either escaped
// in a quoted string or sent as a literal.  A parameter list that yields no
// "key=value" pair is written as NIL, since IMAP has no empty list.
#include <optional>
#include <string>
#include <string_view>

#include "mail_parser.h"

namespace {

using Value = std::optional<std::string_view>;
constexpr size_t npos = std::string_view::npos;

Value Field(const MailStructItem &node, const char *name) {
    if (!node.mail) return std::nullopt;
    const char *value = node.mail->GetRawHeader(name);
    return value ? Value(value) : std::nullopt;
}

std::string_view TrimBlanks(std::string_view text) {
    const size_t start = text.find_first_not_of(" \t\r\n");
    if (start == npos) return {};
    return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

// A MIME quoted-string's content: the quotes dropped and "\x" read as "x".
std::string Unquote(std::string_view value) {
    value.remove_prefix(1);
    if (!value.empty() && value.back() == '"') value.remove_suffix(1);
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
    }
    return out;
}

// " (" + the parameter list + ")", or " NIL" when there is none.
void AppendParameters(const Value &params, std::string &out) {
    std::string list;
    if (params) MailParser::ParseKeyVal(*params, list);
    if (list.empty()) {
        out += " NIL";
        return;
    }
    out += " (";
    out += list;
    out += ')';
}

// " " + the value as a string, or " NIL".
void AppendNString(const Value &value, std::string &out) {
    out += ' ';
    if (value) {
        AppendIMAPString(*value, out);
    } else {
        out += "NIL";
    }
}

// The disposition: " (" + type + parameters + ")", or " NIL" without one.
void AppendDisposition(const Value &disposition, std::string &out) {
    if (!disposition) {
        out += " NIL";
        return;
    }
    const size_t semicolon = disposition->find(';');
    const std::string_view type = disposition->substr(0, semicolon);
    const Value params = semicolon == npos ? Value() : Value(disposition->substr(semicolon + 1));
    if (type.empty() && !params) {
        out += " NIL";
        return;
    }
    out += " (";
    if (type.empty()) {
        out += "NIL";
    } else {
        AppendIMAPString(type, out);
    }
    AppendParameters(params, out);
    out += ')';
}

// 1 plus the number of non-empty LF-separated lines.
size_t LineCount(std::string_view body) {
    size_t lines = 1, start = 0;
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        if (end == npos) end = body.size();
        if (end > start) ++lines;
        start = end + 1;
    }
    return lines;
}

bool IsText(std::string_view type) {
    return type.size() == 4 && (type[0] | 0x20) == 't' && (type[1] | 0x20) == 'e' && (type[2] | 0x20) == 'x' &&
           (type[3] | 0x20) == 't';
}

}  // namespace

void MailParser::ParseKeyVal(std::string_view params, std::string &out) {
    std::string list;
    size_t start = 0;
    while (start <= params.size()) {
        size_t end = params.find(';', start);
        if (end == npos) end = params.size();
        const std::string_view piece = params.substr(start, end - start);
        start = end + 1;

        const size_t equals = piece.find('=');
        if (equals == npos) continue;  // also skips empty pieces
        const std::string_view key = TrimBlanks(piece.substr(0, equals));
        const std::string_view value = TrimBlanks(piece.substr(equals + 1));
        AppendIMAPString(key, list);
        list += ' ';
        if (!value.empty() && value.front() == '"') {
            AppendIMAPString(Unquote(value), list);
        } else {
            AppendIMAPString(value, list);
        }
        list += ' ';
    }
    if (!list.empty()) list.pop_back();
    out += list;
}

void MailParser::BodyStructure(bool extended, const MailStructItem &node, std::string &out) {
    out += '(';

    // "type/subtype; parameters"
    const Value contentType = Field(node, "content-type");
    Value type, subtype, params;
    if (contentType) {
        const size_t semicolon = contentType->find(';');
        const std::string_view typeText = contentType->substr(0, semicolon);
        if (semicolon != npos) params = contentType->substr(semicolon + 1);
        const size_t slash = typeText.find('/');
        type = typeText.substr(0, slash);
        if (slash != npos) subtype = typeText.substr(slash + 1);
    }
    const Value disposition = Field(node, "content-disposition");

    if (!node.children.empty()) {
        for (const auto &child : node.children) BodyStructure(extended, *child, out);
        AppendNString(subtype, out);
        if (extended) {
            AppendParameters(params, out);
            AppendDisposition(disposition, out);
            out += " NIL NIL";  // language, location
        }
        out += ')';
        return;
    }

    if (type) {
        AppendIMAPString(*type, out);
    } else {
        out += "\"TEXT\"";
    }
    out += ' ';
    if (subtype) {
        AppendIMAPString(*subtype, out);
    } else {
        out += "\"PLAIN\"";
    }
    if (params) {
        AppendParameters(params, out);
    } else {
        out += " (\"CHARSET\" \"us-ascii\")";
    }
    AppendNString(Field(node, "content-id"), out);
    AppendNString(Field(node, "content-description"), out);
    AppendNString(Field(node, "content-transfer-encoding"), out);
    out += ' ';
    out += std::to_string(node.body.size());
    if (!type || IsText(*type)) {
        out += ' ';
        out += std::to_string(LineCount(node.body));
    }
    if (extended) {
        AppendNString(Field(node, "content-md5"), out);
        AppendDisposition(disposition, out);
        AppendNString(Field(node, "content-language"), out);
        AppendNString(Field(node, "content-location"), out);
    }
    out += ')';
}

// FolderMessageCondition - the SQL condition that selects a folder's
// messages, placed by the message list and search code inside "WHERE (...)".
//
// A plain folder selects its own id.  An intelligent folder is a stored
// search over all of the user's messages: one term per usable row of
// `vq60_folder_conditions`, joined with AND (link 1) or OR (link 2).
// Columns are quoted for the database (backquotes) or for the storage node
// (square brackets); values are always escaped for the dialect they go to.
// A condition that names no column (fields 5 and 13, and the colour where
// the schema has no such column) matches nothing, and a folder without
// any usable condition selects nothing ("0"), so the text is always valid
// SQL.  Database failures throw Core::Exception.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/mysql_db.h"
#include "core/utils.h"
#include "mail_folders.h"

namespace Core {

namespace {

constexpr int kLogComponent = 4;
// A term that selects nothing, valid in both dialects.
constexpr const char *kNothing = "0";

// The flag fields: the bit tested and whether a plain value ("yes")
// means the bit is clear (field 6 is "read", the bit is "unread").
struct FlagField {
    int field;
    const char *expression;
    bool setMeansNo;
};
constexpr FlagField kFlagFields[] = {
    {6, "(flags&1)", true},   {7, "(flags&2)", false},  {8, "(flags&4)", false},
    {10, "(flags&64)", false}, {11, "(flags&16)", false}, {15, "(flags&4096)", false},
};

// The text fields and their columns.
const char *TextColumn(int field) {
    switch (field) {
    case 1: return "betreff";
    case 2: return "von";
    case 3: return "an";
    case 4: return "cc";
    case 9: return "priority";
    case 12: return "folder";
    case 14: return "color";
    default: return nullptr;
    }
}

// The colour column is the webmail's own addition to the message index;
// where the schema lacks it, a colour condition names no column.  Looked
// up once per process.
bool HaveColorColumn(MySQL_DB &conn) {
    static int have = -1;
    if (have < 0) {
        ResultPtr res = conn.Select(
            "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() "
            "AND TABLE_NAME='vq60_mails' AND COLUMN_NAME='color'");
        char **row = res ? res->FetchRow() : nullptr;
        have = row && row[0] && atoi(row[0]) > 0 ? 1 : 0;
    }
    return have == 1;
}

// The storage node binds its statement parameters itself and takes string
// literals in standard SQL form: a quote is written twice, a backslash is
// an ordinary character.
std::string EscapeForNode(const std::string &value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out;
}

// One condition row as a term; kNothing for a field without a column.
std::string Term(MySQL_DB &conn, bool node, int field, int op, const std::string &value) {
    for (const FlagField &f : kFlagFields) {
        if (f.field != field) continue;
        const bool no = value == "no";
        const bool clear = f.setMeansNo != no;
        return std::string(f.expression) + (clear ? "=0" : "!=0");
    }

    const char *column = TextColumn(field);
    if (!column || (field == 14 && !HaveColorColumn(conn))) return kNothing;

    const std::string escaped = node ? EscapeForNode(value) : conn.Escape(value);
    std::string compare, form;
    switch (op) {
    case 1: compare = "="; form = escaped; break;
    case 2: compare = "!="; form = escaped; break;
    case 3: compare = " LIKE "; form = "%" + escaped + "%"; break;
    case 4: compare = " NOT LIKE "; form = "%" + escaped + "%"; break;
    case 5: compare = " LIKE "; form = escaped + "%"; break;
    default: compare = " LIKE "; form = "%" + escaped; break;  // 6
    }
    const std::string quoted = node ? "[" + std::string(column) + "]" : "`" + std::string(column) + "`";
    return quoted + compare + "'" + form + "'";
}

}  // namespace

std::string FolderMessageCondition(MySQL_DB &conn, int folderId, MessageDialect dialect) {
    const std::string own = "folder='" + std::to_string(folderId) + "'";
    if (folderId < 1) return own;

    ResultPtr folder =
        conn.Select("SELECT `intelligent`,`intelligent_link` FROM `vq60_folders` WHERE `id`='%d'", folderId);
    char **row = folder ? folder->FetchRow() : nullptr;
    if (!row || !row[0] || std::string(row[0]) != "1") return own;
    const int link = row[1] && atoi(row[1]) == 2 ? 2 : 1;
    folder.reset();

    ResultPtr conditions = conn.Select(
        "SELECT `field`,`op`,`val` FROM `vq60_folder_conditions` WHERE `folder`='%d' ORDER BY `id` ASC",
        folderId);
    std::vector<std::string> terms;
    while (char **c = conditions ? conditions->FetchRow() : nullptr) {
        const int field = c[0] ? atoi(c[0]) : 0;
        const int op = c[1] ? atoi(c[1]) : 0;
        if (field < 1 || field > 15 || op < 1 || op > 6) continue;
        terms.push_back(Term(conn, dialect == MessageDialect::Node, field, op, c[2] ? c[2] : ""));
    }

    std::string condition;
    for (const std::string &term : terms) {
        if (!condition.empty()) condition += link == 2 ? " OR " : " AND ";
        condition += term;
    }
    if (condition.empty()) condition = kNothing;

    conn.Log(kLogComponent, 8,
             utils->PrintF("[HELPER] Folder query WHERE clause for folder %d: %s", folderId, condition.c_str()));
    return condition;
}

}  // namespace Core

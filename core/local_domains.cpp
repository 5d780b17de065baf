// GetLocalDomains: the set of domains the server accepts mail for.  Without
// per-user alias domains the list comes from the `domains` setting,
// otherwise from vq60_domains; the alias domains of groups (and, with the
// column, of users) are added in both modes.
#include <cctype>
#include <cstring>

#include "config.h"
#include "globals.h"
#include "mysql_db.h"
#include "utils.h"

namespace Core {

namespace {

std::string Lower(std::string text) {
    for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// Inserts the non-empty pieces of a ":"-separated list.
void InsertPieces(const std::string &list, std::set<std::string> &domains) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) domains.insert(list.substr(start, end - start));
        start = end + 1;
    }
}

// Inserts the lower-cased pieces of the first column of every row.
void InsertPiecesOfRows(MySQL_DB &conn, const char *query, std::set<std::string> &domains) {
    ResultPtr res = conn.Select("%s", query);
    if (!res) return;
    while (char **row = res->FetchRow())
        if (row[0]) InsertPieces(Lower(row[0]), domains);
}

}  // namespace

void Utils::GetLocalDomains(std::set<std::string> &domains) {
    domains.clear();
    const bool userAliasDomains = strcmp(cfg->Get("user_alias_domains"), "1") == 0;

    if (!userAliasDomains) {
        InsertPieces(cfg->Get("domains"), domains);
    } else if (ResultPtr res = Conn()->Select("SELECT `domain` FROM `vq60_domains`")) {
        while (char **row = res->FetchRow())
            if (row[0] && *row[0]) domains.insert(Lower(row[0]));
    }

    InsertPiecesOfRows(*Conn(), "SELECT `saliase` FROM `vq60_gruppen` WHERE `saliase`!=''", domains);
    if (userAliasDomains)
        InsertPiecesOfRows(*Conn(), "SELECT `saliase` FROM `vq60_users` WHERE `saliase`!=''", domains);
}

}  // namespace Core

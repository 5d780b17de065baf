// Core::MailFolders - the folder side of one user's mail store: the folder
// tree of `vq60_folders` (read, create, rename, subscribe) and the message
// condition of a folder, which for an intelligent folder is the stored
// search of `vq60_folder_conditions`.
//
// Folders live in the database for every user; only the message rows move
// to a storage node.  So the tree has one implementation, and the folder's
// message condition comes in two dialects: the database's (backquoted
// columns, its own escaping) and the node's (bracketed columns, quotes
// doubled).  The dialect is chosen once, when the store is opened
// (MailStore::Folders of the user's store); the protocol code
// never asks.
//
// Names and titles are 8-bit text as stored.  Database failures throw
// Core::Exception.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Core {

class MySQL_DB;

// The SQL dialect of the message rows a condition is placed in.
enum class MessageDialect { Database, Node };

// One of the user's own folders, placed in the tree.
struct FolderEntry {
    std::string title;       // as stored, "/" replaced by "-"
    std::string path;        // titles from the top level down, joined by "/"
    std::string parentPath;  // the parent's path, empty at top level
    int id = 0;
    bool subscribed = false;
    bool intelligent = false;  // a stored search, read-only
};

class MailFolders {
public:
    MailFolders(MySQL_DB &conn, int userId, MessageDialect dialect);

    // The user's own folders depth first, each level by title ascending;
    // intelligent folders only when `withIntelligent`.  A parent chain
    // deeper than 32 levels is cut with a log line, so a corrupt tree can
    // neither loop nor exhaust the stack.
    std::vector<FolderEntry> Tree(bool withIntelligent) const;

    // A new folder below `parent` (-1: top level), not subscribed; its id.
    int Create(const std::string &title, int parent);
    // Gives folder `id` a new title and parent; its subfolders move with it.
    void Rename(int id, const std::string &title, int parent);
    void SetSubscribed(int id, bool subscribed);
    // True when `folderId` is `ancestorId` or lies below it, following the
    // stored parent links (each folder visited once, so a loop ends).
    bool InSubtree(int folderId, int ancestorId) const;

    // The condition selecting folder `folderId`'s messages in this store's
    // dialect (see FolderMessageCondition).
    std::string MessageCondition(int folderId) const;

    MessageDialect Dialect() const { return dialect_; }

private:
    MySQL_DB &conn_;
    int userId_;
    MessageDialect dialect_;
};

// The SQL condition selecting a folder's message rows, placed by the
// callers inside "WHERE (...)".  A plain folder (and INBOX and the system
// folders) selects its own id: "folder='<id>'".  An intelligent folder is
// a stored search over all of the user's messages: one term per usable
// row of `vq60_folder_conditions`, joined with AND (link 1) or OR (link
// 2).  A term that names no column, and a folder without any usable
// term, select nothing ("0"), so the text is always valid SQL.  Values are
// escaped for `dialect`.
std::string FolderMessageCondition(MySQL_DB &conn, int folderId, MessageDialect dialect);

}  // namespace Core

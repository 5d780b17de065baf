// Core::ReadRowSources - the database store's batch read of message
// sources for a caller that reads each once (IMAP SEARCH over bodies);
// MailStore::ReadSources is its interface.
//
// One statement fetches the rows of a whole batch, and a source held in
// its row is read where it lies instead of through a temporary file
// (unless plugins are loaded, which get such a file as before); a source
// in a file the row names is opened from there.  Every stream is offered
// to the plugins (FilterMessageFP) first.  The sources held in rows are in
// memory together while the batch is read.
#pragma once

#include <cstdio>
#include <functional>
#include <vector>

namespace Core {

class MySQL_DB;

// An anonymous temporary file holding `length` bytes at `data`, rewound;
// null if it cannot be made.
FILE *TempFileWith(const char *data, unsigned long length);

// Calls `each` for every id of `mailIds` (messages of user `userId` whose
// sources are not in blob storage), in order, with a stream of its source
// positioned at its start, or null when it cannot be opened.  The stream
// is closed when `each` returns.  Database errors throw Core::Exception.
void ReadRowSources(MySQL_DB &conn, int userId, const std::vector<int> &mailIds,
                    const std::function<void(int mailId, FILE *source)> &each);

}  // namespace Core

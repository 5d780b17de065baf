// Core::ReadMessageSources - the sources of several messages of one user,
// opened one after the other for a caller that reads each once (IMAP
// SEARCH over bodies).
//
// Where the sources lie in the index rows (or in files the rows name), one
// statement fetches a whole batch, and a source in a row is read where it
// lies instead of through a temporary file (unless plugins are loaded,
// which get such a file as before); otherwise (storage node, blob
// store) each message is opened as Utils::GetMessageFP opens it.  Either
// way every stream is offered to the plugins (FilterMessageFP) first.  The
// caller keeps a batch small: the sources held in rows are in memory
// together while the batch is read.
#pragma once

#include <cstdio>
#include <functional>
#include <vector>

namespace Core {

class LodestoreClient;

// Calls `each` for every id of `mailIds`, in order, with a stream of its
// source positioned at its start, or null when it cannot be opened.  The
// stream is closed when `each` returns.  Database errors throw
// Core::Exception.
void ReadMessageSources(const std::vector<int> &mailIds, int userId, LodestoreClient *node,
                        const std::function<void(int mailId, FILE *source)> &each);

}  // namespace Core

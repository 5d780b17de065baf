// Core::LodestoreClient - the connection to a user's storage node, which
// keeps that user's message index ([mailindex]) and sources ([maildata])
// in a database of its own.  Commands are lines ("DB_OPEN 5 0\n", answers
// "200 ..."); a query travels as its statement text with "?" placeholders
// followed by typed parameters, and its result comes back as typed values
// with row markers.  Results offer the same row interface as database
// results.
//
// Ownership: the client owns its socket and closes it (after "QUIT") when
// destroyed; results are owned by the caller of Query.  One thread at a
// time.  Every failure throws Core::Exception (titles "LodestoreClient"
// and "LodestoreClient_Result"); after a failure in the middle of an
// exchange the connection is closed, so later commands fail with "Not
// connected" instead of reading a stale answer.  The authentication token
// is never logged or written to a transcript.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../plugin_api/mysql.h"

namespace Core {

class Socket;

class LodestoreClient_Result : public Korvane::MySQL_Result {
public:
    ~LodestoreClient_Result() override;
    char **FetchRow() override;
    uint64_t NumRows() override;
    unsigned int NumFields();
    // The lengths of the row FetchRow returned last.
    unsigned long *FetchLengths();
    // Not available for node results: throws.
    void FetchFields();

    // Reading a result from the node (used by LodestoreClient::Query).
    // The field-name row first, then rows of values; each value either
    // text (`null` false) or a NULL.
    struct Value {
        std::string bytes;
        bool null = false;
    };
    void AddFieldNames(std::vector<Value> &&row);
    void AddRow(std::vector<Value> &&row);

private:
    std::vector<std::string> fields_;
    std::vector<std::vector<std::unique_ptr<std::string>>> values_;
    std::vector<std::vector<char *>> rows_;
    std::vector<std::vector<unsigned long>> lengths_;
    size_t position_ = 0;
};

class LodestoreClient {
public:
    static constexpr int kTimeout = 10;  // seconds, connect and every read/write
    // The largest single value a result may carry; a longer announced
    // length is a protocol error.
    static constexpr int32_t kMaxValueLength = 256 * 1024 * 1024;

    LodestoreClient(const std::string &host, int port, const std::string &token);
    ~LodestoreClient();
    LodestoreClient(const LodestoreClient &) = delete;
    LodestoreClient &operator=(const LodestoreClient &) = delete;

    // The connected client of the user's storage node with the user's
    // database open, or null for a user whose mailbox is in the database.
    // Throws Core::Exception when the node cannot be reached or refuses
    // the user.
    static std::unique_ptr<LodestoreClient> ConnectToUserStorageNode(int userId);

    // Greeting and AUTH; nothing when already connected.
    void Connect();
    // "QUIT" and close; nothing when not connected.
    void Disconnect();
    bool Connected() const { return socket_ != nullptr; }

    bool UserExists(int userId);
    bool UserCreate(int userId);
    bool DBOpen(int userId, int flag);
    void DBClose();

    // A new result the caller deletes.  Conversions: %d int, %f double,
    // %l int64_t, %u uint64_t, %s and %q NUL-terminated text, %r binary
    // data as a `const std::string *`; each becomes a bound parameter, so
    // values are never spliced into the statement.  Statement text the
    // program builds itself (conditions) goes into the format through
    // StatementText().
    LodestoreClient_Result *Query(const char *format, ...);
    unsigned int AffectedRows();
    // The id of the row the last INSERT made.
    unsigned int InsertId();
    unsigned int DBStructVer();

    // `sql` made safe to splice into a Query format as statement text:
    // "%" doubled.
    static std::string StatementText(const std::string &sql);

    const std::string &LastError() const { return lastError_; }

private:
    std::string ReadAnswer();
    std::string Command(const char *operation, const std::string &line);
    unsigned int Number(const char *operation, const char *command, const char *parseError);
    void RequireConnection(const char *operation) const;
    void Drop();
    void ReadResult(LodestoreClient_Result &result);
    void ReadExactly(char *buffer, size_t length, const char *error);

    std::string host_, token_;
    int port_;
    std::unique_ptr<Socket> socket_;
    std::string lastError_;
};

}  // namespace Core

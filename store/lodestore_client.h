// Core::LodestoreClient - the connection to a user's storage node, which
// keeps that user's message index ([mailindex]) and sources ([maildata]).
// Results offer the same row interface as database results.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../plugin_api/mysql.h"

namespace Core {

class LodestoreClient_Result : public Korvane::MySQL_Result {
public:
    ~LodestoreClient_Result() override;
    char **FetchRow() override;
    uint64_t NumRows() override;
    unsigned int NumFields();
    unsigned long *FetchLengths();

private:
    std::vector<std::string> fields_;
    std::vector<std::vector<std::string>> values_;
    std::vector<std::vector<char *>> rows_;
    std::vector<std::vector<unsigned long>> lengths_;
    size_t position_ = 0;
};

class LodestoreClient {
public:
    LodestoreClient(const std::string &host, int port, const std::string &token);
    ~LodestoreClient();
    LodestoreClient(const LodestoreClient &) = delete;
    LodestoreClient &operator=(const LodestoreClient &) = delete;

    // The connected client of the user's storage node, or null for a user
    // whose mailbox is in the database.  Throws Core::Exception when the
    // node cannot be reached.
    static std::unique_ptr<LodestoreClient> ConnectToUserStorageNode(int userId);

    // A new result the caller deletes.  Conversions: %d int, %f double,
    // %l int64_t, %u uint64_t, %s and %q NUL-terminated text, %r binary
    // data as a `const std::string *`; each becomes a bound parameter.
    LodestoreClient_Result *Query(const char *format, ...);
    unsigned int AffectedRows();
    // The id of the row the last INSERT made.
    unsigned int InsertId();

private:
    std::string host_, token_;
    int port_;
};

}  // namespace Core

// Korvane::MySQL_DB and Korvane::MySQL_Result - the database connection
// as plugins see it.
//
// Binary contract with plugins: the virtual slots below (after the two
// destructor slots) are fixed and must never be reordered.
#pragma once

#include <cstdint>

namespace Korvane {

class MySQL_Result {
public:
    virtual ~MySQL_Result();

    // Next row as an array of NUL-terminated strings (a SQL NULL is a
    // null pointer); null once the rows are exhausted.
    virtual char **FetchRow() = 0;
    virtual uint64_t NumRows() = 0;
};

class MySQL_DB {
public:
    virtual ~MySQL_DB();

    // Formats and runs one statement.  Conversions: %d int, %u uint64_t,
    // %l int64_t, %f double, %s trusted text (verbatim), %q untrusted text
    // (escaped, no quotes added), %% a percent sign.  Returns a result the
    // caller deletes, or null for statements without a result set.
    virtual MySQL_Result *Query(const char *format, ...) = 0;
    virtual uint64_t InsertId() = 0;
    // Takes ownership of `text` (made by Utils::PrintF) and frees it.
    virtual void Log(int component, int severity, char *text) = 0;
};

}  // namespace Korvane

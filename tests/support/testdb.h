// A throw-away database on the private test MariaDB server
// (scripts/testdb.sh): created with the schema and seed for one test suite,
// dropped again when the object goes away.
#pragma once

#include <string>

namespace krvtest {

struct TestDatabase {
    // Creates "krvt_<suite>_<pid>" (characters outside [A-Za-z0-9_] of the
    // suite become '_'), starting the server first if needed.  Throws
    // std::runtime_error with the script's output on failure.
    explicit TestDatabase(const std::string &suite);
    // Drops the database (kept when KRV_TESTDB_KEEP is set in the
    // environment, for post-mortem inspection).  Never throws.
    ~TestDatabase();
    TestDatabase(const TestDatabase &) = delete;
    TestDatabase &operator=(const TestDatabase &) = delete;

    // Connection data for the code under test: `user`/`password` have all
    // privileges on `name`, over `socket` and over 127.0.0.1:`port`.
    std::string name, socket, user = "korvane", password = "korvane-test";
    int port = 0;

    // Runs SQL (one or more statements) as root through the mariadb client
    // (latin1 connection); throws std::runtime_error with the client's
    // stderr on failure.
    void Exec(const std::string &sql) const;
    // First column of the first row, "" when there is no row.  A SQL NULL
    // reads as "NULL".  Throws like Exec.
    std::string Scalar(const std::string &sql) const;
};

}  // namespace krvtest

// A fresh database plus a base directory whose korvane.cfg points at it:
// what a process test of the binary needs.
#pragma once

#include <string>
#include <vector>

#include "harness.h"
#include "testdb.h"

namespace krvtest {

struct ServerEnv {
    explicit ServerEnv(const std::string &suite, const std::vector<std::string> &extraConfig = {});

    // The database credentials as configuration lines.
    std::vector<std::string> DatabaseLines() const;
    // Rewrites korvane.cfg: database lines, then `extra`.
    void WriteConfig(const std::vector<std::string> &extra = {}) const;

    TestDatabase db;
    BaseDir base;
};

}  // namespace krvtest

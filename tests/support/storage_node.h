// StorageNode: the storage node stand-in (storage_node.py) on a loopback
// address of the test's own, with its users' databases in a private
// directory; stopped when the object goes.  SetFault switches the node's
// misbehaviour ("refuse-open", "bad-length", "drop"; "" for none).
#pragma once

#include <sys/types.h>

#include <string>

#include "harness.h"

namespace krvtest {

class StorageNode {
public:
    StorageNode(const std::string &address, const std::string &token);
    ~StorageNode();
    StorageNode(const StorageNode &) = delete;
    StorageNode &operator=(const StorageNode &) = delete;

    const std::string &address() const { return address_; }
    int port() const { return port_; }
    void SetFault(const std::string &fault) const;
    // SQL on a user's database on the node: what the sqlite3 shell prints
    // (values "|"-separated, one row a line, last line break removed).
    std::string Scalar(int userId, const std::string &sql) const;
    // The SQL that registers this node as `nodeId` in vq60_storage_nodes.
    std::string Registration(int nodeId) const;

private:
    BaseDir dir_;
    std::string address_, token_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace krvtest

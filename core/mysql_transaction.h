// Core::Transaction - one database transaction on a connection, for the
// length of a scope: START TRANSACTION when made, COMMIT by Commit(),
// ROLLBACK when it goes without a commit (also while an exception
// leaves).  While it is open the connection does not re-connect on its
// own: a lost connection fails the change instead of letting its second
// half run in autocommit.
#pragma once

#include "mysql_db.h"

namespace Core {

class Transaction {
public:
    explicit Transaction(MySQL_DB &conn) : conn_(conn) { conn_.Begin(); }
    ~Transaction() {
        if (!done_) conn_.Rollback();
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    // Throws Core::Exception when the commit fails; the transaction is
    // over either way.
    void Commit() {
        done_ = true;
        conn_.Commit();
    }
    void Rollback() noexcept {
        done_ = true;
        conn_.Rollback();
    }

private:
    MySQL_DB &conn_;
    bool done_ = false;
};

}  // namespace Core
